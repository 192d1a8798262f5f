// The device-transfer workspace between two real applications: Alpha hosts a group in one
// network namespace, Beta joins from another; a file dropped onto Alpha's workspace and a file
// picked in its chooser reach Beta, the second through a pause and a resume, and stopping the
// group takes a drop left unfinished. A file Beta copies and pastes with Ctrl+V reaches Alpha,
// which lists and marks it; a file on its way to Beta shows on Beta's sync button. Root only;
// the namespaces are the test's own and the host's network is never touched.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "lan_sync/netns_fixture.h"
#include "lan_sync/device/sending_rule.h"
#include "lan_sync/wire/records.h"
#include "support/text.h"
#include "support/hash.h"
#include "testing/app_page_test.h"
#include "testing/printable.h"
#include "testing/screen_reading.h"
#include "testing/running_app.h"
#include "testing/window_pointer.h"

using tessmark::testing::printable;

namespace tessmark {
namespace {

using namespace std::chrono_literals;
using lan_sync::netns::Namespaces;

constexpr std::size_t kDropBytes = 3 * 524'288 + 17;  // four chunks, the last one short
constexpr std::uintmax_t kPickBytes = 256ull << 20;

constexpr const char* kTransferHelpers = R"(
  const until = async (probe, ms) => {
    const end = Date.now() + Math.max(ms, 60000);
    for (;;) {
      if (await probe()) return true;
      if (Date.now() > end) throw new Error('timed out: ' + probe);
      await new Promise((r) => setTimeout(r, 200));
    }
  };
  const body = () => document.querySelector('.device-transfer-dialog .transfer-dialog-body');
  const phase = () => body()?.dataset.phase;
  const done = () => Number(document.querySelector('.device-transfer-dialog .transfer-progress')?.dataset.done ?? -1);
  // Controls outside the window, and texts that only restate a message key.
  const faults = (root) => [...root.querySelectorAll('button, input, textarea, .ant-checkbox, .ant-progress, .ant-tag')]
    .filter((e) => e.offsetParent !== null)
    .filter((e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.top < 0 || r.right > window.innerWidth + 1 || r.bottom > window.innerHeight + 1; })
    .map((e) => e.outerHTML.slice(0, 80));
  const openWorkspace = async () => {
    (await wait(() => document.querySelector('[data-workspace-option=transfer]'))).click();
    await wait(() => document.querySelector('.device-transfer[data-connected=true]'), 60000);
  };
  const dialogAtRest = async () => {
    await wait(() => { const m = document.querySelector('.device-transfer-dialog .ant-modal');
                       return m && !/zoom|motion/.test(m.className) && m.getBoundingClientRect().width > 0; }, 60000);
    return document.querySelector('.device-transfer-dialog .ant-modal');
  };
)";

// Runs `fn` on a thread inside namespace `ns` (a namespace belongs to a thread).
Json in_namespace(const std::string& ns, const std::function<Json()>& fn) {
  Json out;
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    out = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0 ? fn() : Json("setns failed");
    if (fd >= 0) ::close(fd);
  }).join();
  return out;
}

std::string find_received(const std::string& home, const std::string& name, std::uintmax_t size) {
  const auto root = std::filesystem::path(home) / ".pix_hub/assets/files/lan-transfer";
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return "";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
    if (e.is_regular_file(ec) && e.path().filename() == name && e.file_size(ec) == size) return e.path();
  return "";
}

class DeviceTransferWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = lan_sync::netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Namespaces>("10.72.0", 2);
    ASSERT_TRUE(net_->ok());
    const int fd = ::open(("/var/run/netns/" + net_->a()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << "the application started from here lives in namespace a";
    ::close(fd);
  }
  void TearDown() override {
    if (beta_) in_namespace(net_->b(), [&] { beta_.reset(); return Json(); });
    alpha_.reset();
  }
  // Both applications up, Alpha hosting and Beta joined with the link. Beta's display is
  // written down for the X tools a test runs there.
  // `beta_settings` and `alpha_settings`: settings.json of each, when given; `scope`: what the
  // group Alpha hosts shares, when not the default.
  // With `form_group` false both only start, on the network but in no group.
  void group_up(const std::string& beta_settings = "", const std::string& alpha_settings = "", const Json& scope = nullptr,
                bool form_group = true) {
    for (auto [home, name] : {std::pair{&alpha_home_, "Alpha"}, std::pair{&beta_home_, "Beta"}}) {
      std::filesystem::create_directories(*home / ".pix_hub");
      std::ofstream(*home / ".pix_hub/lan-network-settings.json") << R"({"version":1,"enabled":true})";
      std::ofstream(*home / ".pix_hub/lan-device-name.txt") << name;
    }
    if (!beta_settings.empty()) std::ofstream(beta_home_ / ".pix_hub/settings.json") << beta_settings;
    if (!alpha_settings.empty()) std::ofstream(alpha_home_ / ".pix_hub/settings.json") << alpha_settings;
    alpha_ = std::make_unique<RunningApp>(alpha_home_);
    ASSERT_TRUE(alpha_->connect()) << alpha_->log();
    AppDisplay beta_display;
    // A window manager there, so that the window can be given the keyboard as a user does.
    beta_display.prepare = "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > '" + beta_home_ / "display" + "'" + kWithOpenbox;
    ASSERT_EQ(in_namespace(net_->b(), [&] {
                beta_ = std::make_unique<RunningApp>(beta_home_, beta_display);
                return Json(beta_->connect() && beta_->wait_for([&] { return beta_->window("main")["ready"] == true; }, 120s));
              }),
              true);
    ASSERT_TRUE(alpha_->wait_for([&] { return alpha_->window("main")["ready"] == true; }, 120s)) << alpha_->log();
    if (!form_group) return;
    Json hosted = on_alpha("return (await ipc('start_lan_sync', { deviceName: 'Alpha', intervalSeconds: 3" +
                           (scope.is_null() ? std::string() : ", scope: " + scope.dump()) + " })).invitation;");
    ASSERT_TRUE(hosted["ok"].is_string()) << printable(hosted) << alpha_->log();
    Json joined = on_beta("await ipc('join_lan_sync', { invitation: " + hosted["ok"].dump() + R"(, deviceName: 'Beta' });
      await until(async () => (await ipc('get_lan_sync_status')).state === 'connected', 60000);
      return true;)");
    ASSERT_EQ(joined["ok"], true) << printable(joined);
  }
  // A shell command on Beta's display, from Beta's namespace.
  std::vector<std::string> beta_env() {
    const std::string vars = slurp(beta_home_ / "display");
    return {vars.substr(0, vars.find(' ')), vars.substr(vars.find(' ') + 1, vars.find('\n') - vars.find(' ') - 1)};
  }
  int on_beta_display(const std::string& command) {
    return in_namespace(net_->b(), [&] { return Json(testing::run_process({"/bin/sh", "-c", command}, "", beta_env()).exit_code); })
        .get<int>();
  }
  // Ctrl+V as the user presses it, once the copy is on the clipboard (`copied`, a page condition
  // on what the back end reads there: xclip serves it a moment after it returns): Beta's window
  // active, no input of the page focused.
  void paste_on_beta(const std::string& copied) {
    Json ready = on_beta("await until(async () => " + copied + R"(, 60000);
      document.activeElement?.blur();
      // What the page gets of each press, for the failure message.
      window.__pressTrace ??= (() => {
        const seen = [];
        const note = (e) => seen.push(`${e.type} ${e.key ?? ''}${e.ctrlKey ? '+ctrl' : ''} on ${e.target?.tagName}`);
        document.addEventListener('keydown', note, true);
        document.addEventListener('paste', note, true);
        new MutationObserver(() => {
          for (const n of document.querySelectorAll('.ant-message-notice'))
            if (!seen.includes('notice ' + n.innerText)) seen.push('notice ' + n.innerText);
        }).observe(document.body, { childList: true, subtree: true });
        return seen;
      })();
      window.__pressTrace.length = 0;
      return true;)");
    ASSERT_EQ(ready["ok"], true) << "the copy never reached the clipboard: " << printable(ready);
    ASSERT_TRUE(alpha_->wait_for([&] {
      on_beta_display("xdotool windowactivate --sync $(xdotool search --onlyvisible --name '^Tessmark$' | head -n 1)");
      return on_beta("return document.hasFocus();")["ok"] == true;
    }, 60s)) << "Beta's window never got the keyboard";
    // A press the page never got (the X server gave it to no window of ours) is pressed again,
    // as a user would; one the page got and left unanswered fails the test with what it showed.
    const auto seen = [&] { return on_beta("return window.__pressTrace.some((e) => e.startsWith('keydown v+ctrl'));")["ok"] == true; };
    for (int press = 0; press < 2; ++press) {
      ASSERT_EQ(on_beta_display("xdotool key --clearmodifiers ctrl+v"), 0);
      if (alpha_->wait_for(seen, 60s)) return;
    }
    FAIL() << "Beta's page never got the Ctrl+V: " << printable(on_beta("return window.__pressTrace;"));
  }
  Json on_alpha(const std::string& script) { return alpha_->eval("main", std::string(kPageHelpers) + kTransferHelpers + script); }
  // Waits for the transfer dialog's phase, a short script at a time (a page script has its own
  // time limit); on a miss the dialog's text and a screenshot tell where it stopped.
  bool wait_phase(const std::string& wanted, std::chrono::seconds limit) {
    return wait_dialog("phase() === " + Json(wanted).dump(), limit);
  }
  bool wait_dialog(const std::string& condition, std::chrono::seconds limit, bool on_member = false) {
    Json last;
    const std::string probe = "return { met: !!(" + condition + "), phase: phase() ?? null, text: body()?.innerText ?? document.body.innerText.slice(0, 400),"
                              " pressed: window.__pressTrace ?? null, active: document.activeElement?.tagName ?? null, focus: document.hasFocus() };";
    if (alpha_->wait_for([&] {
          last = on_member ? on_beta(probe) : on_alpha(probe);
          if (last.contains("ok") && last["ok"]["met"] == true) return true;
          std::this_thread::sleep_for(200ms);
          return false;
        }, limit))
      return true;
    if (on_member)
      in_namespace(net_->b(), [&] { shot(*beta_, beta_home_, "missed_member"); return Json(); });
    else
      shot(*alpha_, alpha_home_, "missed");
    const std::string log = on_member ? beta_->log() : alpha_->log();
    ADD_FAILURE() << condition << " not reached: " << printable(last) << "\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    return false;
  }
  Json on_beta(const std::string& script) {
    return in_namespace(net_->b(), [&] { return beta_->eval("main", std::string(kPageHelpers) + kTransferHelpers + script); });
  }
  void shot(RunningApp& app, const testing::TempDir& home, const std::string& name) {
    EXPECT_TRUE(app.snapshot("main", home / (name + ".png")).contains("ok")) << name;
    std::error_code ec;
    std::filesystem::copy_file(home / (name + ".png"), "/tmp/device_transfer_" + name + ".png",
                               std::filesystem::copy_options::overwrite_existing, ec);
  }

  std::unique_ptr<Namespaces> net_;
  testing::TempDir alpha_home_, beta_home_;
  std::unique_ptr<RunningApp> alpha_, beta_;
};

TEST_F(DeviceTransferWindow, ADroppedAndAPickedFileReachTheOtherDeviceAndAStopTakesTheDropsLeft) {
  // Alpha hosts, Beta joins with the link, and Alpha's workspace shows Beta as the receiver.
  ASSERT_NO_FATAL_FAILURE(group_up());
  Json ready = on_alpha(R"(
    await until(async () => (await ipc('get_lan_sync_status')).peers.length === 2, 60000);
    await openWorkspace();
    const peer = await wait(() => document.querySelector('.device-transfer-peer'));
    return { peer: peer.innerText, faults: faults(document.body), raw: rawKeys(document.querySelector('.device-transfer')) };)");
  ASSERT_TRUE(ready.contains("ok")) << printable(ready);
  EXPECT_EQ(ready["ok"]["peer"], "Beta");
  EXPECT_EQ(ready["ok"]["faults"], Json::array());
  EXPECT_EQ(ready["ok"]["raw"], Json::array());
  shot(*alpha_, alpha_home_, "workspace");

  // A file object dropped onto the workspace: copied into Alpha's drop area chunk by chunk,
  // then sent; the dialog ends complete with Beta's receipt.
  Json dropped = on_alpha(R"(
    const bytes = new Uint8Array()" + std::to_string(kDropBytes) + R"();
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + 7) & 255;
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'dropped-notes.bin'));
    const zone = document.querySelector('.device-transfer-drop');
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    return true;)");
  ASSERT_TRUE(dropped.contains("ok")) << printable(dropped);
  ASSERT_TRUE(wait_phase("complete", 180s));
  dropped = on_alpha(R"(
    const modal = await dialogAtRest();
    return { text: body().innerText, faults: faults(document.body), raw: rawKeys(modal) };)");
  ASSERT_TRUE(dropped.contains("ok")) << printable(dropped) << alpha_->log();
  const std::string drop_text = dropped["ok"]["text"];
  EXPECT_NE(drop_text.find("已完成"), std::string::npos) << drop_text;
  EXPECT_NE(drop_text.find("已收到"), std::string::npos) << drop_text;
  EXPECT_NE(drop_text.find("已提交 1 / 1 条内容"), std::string::npos) << drop_text;
  EXPECT_EQ(dropped["ok"]["faults"], Json::array());
  EXPECT_EQ(dropped["ok"]["raw"], Json::array());
  shot(*alpha_, alpha_home_, "drop_complete");
  std::string drop_copy;
  ASSERT_TRUE(alpha_->wait_for([&] { return !(drop_copy = find_received(beta_home_.path(), "dropped-notes.bin", kDropBytes)).empty(); }, 120s));
  std::string expected(kDropBytes, '\0');
  for (std::size_t i = 0; i < kDropBytes; ++i) expected[i] = static_cast<char>((i * 31 + 7) & 255);
  EXPECT_EQ(slurp(drop_copy), expected);
  // Nothing of the drop stays in Alpha's drop area once it was sent.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(alpha_home_ / "cache", ec))
    EXPECT_EQ(e.path().string().find("-drops-"), std::string::npos) << e.path();

  // A file picked in the chooser, in English this time: paused while it is on its way, held,
  // resumed, complete.
  const std::string picked = alpha_home_ / "picked-archive.bin";
  std::ofstream(picked).close();
  std::filesystem::resize_file(picked, kPickBytes);
  // Alpha's link slowed until the pause holds: the file is still on its way when the page asks
  // for the pause, however fast or loaded the machine is.
  ASSERT_TRUE(lan_sync::netns::run("tc -n " + net_->a() + " qdisc add dev eth0 root tbf rate 40mbit burst 64kb latency 500ms"));
  ASSERT_TRUE(alpha_->post("/__test/choose_files", {{"paths", Json::array({picked})}}).contains("ok"));
  Json sending = on_alpha(R"(
    document.querySelector('.device-transfer-dialog .ant-modal-footer button')?.click();
    await chooseLanguage('English');
    document.querySelector('.dialog-settings .ant-modal-close')?.click();
    await wait(() => !document.querySelector('.dialog-settings .settings-nav') || document.querySelector('.dialog-settings').offsetParent === null);
    await openWorkspace();
    const part = new Blob([new Uint8Array(1 << 20)]);
    const file = new File(Array()" + std::to_string(kPickBytes >> 20) + R"().fill(part), 'picked-archive.bin');
    const transfer = new DataTransfer();
    transfer.items.add(file);
    const input = document.querySelector('.device-transfer-chooser');
    input.files = transfer.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return true;)");
  ASSERT_TRUE(sending.contains("ok")) << printable(sending);
  // Paused as soon as bytes flow (a page loop sees it at once; the test's polls may not).
  Json caught;
  ASSERT_TRUE(alpha_->wait_for([&] {
    caught = on_alpha(R"(
      const end = Date.now() + 20000;
      while (Date.now() < end) {
        const button = document.querySelector('.transfer-pause');
        // Once bytes reach Beta: the speed is known, and Beta has the file on its way.
        if (button && ['sending', 'receiving'].includes(phase()) && done() > 0) { button.click(); return phase(); }
        if (phase() === 'complete') return 'complete';
        await new Promise((r) => setTimeout(r, 20));
      }
      return null;)");
    return caught.contains("ok") && !caught["ok"].is_null();
  }, 180s)) << printable(caught);
  ASSERT_NE(caught["ok"], "complete") << "the transfer ended before it could be paused";
  Json paused = on_alpha(R"(
    await wait(() => phase() === 'paused' && document.querySelector('.transfer-resume'), 60000);
    // Held: what the receivers count stops growing (a chunk under way may still land).
    await new Promise((r) => setTimeout(r, 1500));
    const first = done();
    await new Promise((r) => setTimeout(r, 2000));
    const modal = await dialogAtRest();
    return { first, second: done(), total: Number(document.querySelector('.transfer-progress').dataset.total),
             text: body().innerText, figures: document.querySelector('.transfer-figures').innerText,
             faults: faults(document.body), raw: rawKeys(modal) };)");
  ASSERT_TRUE(paused.contains("ok")) << printable(paused) << alpha_->log();
  EXPECT_LE(paused["ok"]["second"].get<double>() - paused["ok"]["first"].get<double>(), 2 * 524'288.0) << printable(paused);
  EXPECT_LT(paused["ok"]["second"].get<double>(), paused["ok"]["total"].get<double>()) << printable(paused);
  const std::string paused_text = paused["ok"]["text"];
  EXPECT_NE(paused_text.find("Paused"), std::string::npos) << paused_text;
  EXPECT_NE(paused_text.find("picked-archive.bin"), std::string::npos) << paused_text;
  // Paused for seconds, it still says the speed it had and the time left at that speed.
  const std::string figures = paused["ok"]["figures"];
  EXPECT_NE(figures.find("Speed"), std::string::npos) << figures;
  EXPECT_EQ(figures.find("Speed 0 B/s"), std::string::npos) << figures;
  EXPECT_EQ(figures.find("remaining 00:00"), std::string::npos) << figures;
  // Beta, meanwhile, shows the file on its way to it.
  Json arriving = on_beta(R"(
    await openWorkspace();
    const row = await wait(() => [...document.querySelectorAll('[data-testid=lan-incoming-files] .lan-incoming-file')]
                                   .find((r) => r.innerText.includes('picked-archive.bin')), 60000);
    return { phase: row.dataset.phase, text: row.innerText, faults: faults(document.body),
             raw: rawKeys(document.querySelector('.device-transfer')) };)");
  ASSERT_TRUE(arriving.contains("ok")) << printable(arriving);
  EXPECT_TRUE(arriving["ok"]["phase"] == "paused" || arriving["ok"]["phase"] == "receiving") << printable(arriving);
  EXPECT_NE(arriving["ok"]["text"].get<std::string>().find("来自 Alpha"), std::string::npos) << printable(arriving);
  EXPECT_EQ(arriving["ok"]["faults"], Json::array());
  EXPECT_EQ(arriving["ok"]["raw"], Json::array());
  in_namespace(net_->b(), [&] {
    shot(*beta_, beta_home_, "arriving");
    return Json();
  });
  EXPECT_EQ(paused["ok"]["faults"], Json::array());
  EXPECT_EQ(paused["ok"]["raw"], Json::array());
  shot(*alpha_, alpha_home_, "paused_en");
  ASSERT_TRUE(lan_sync::netns::run("tc -n " + net_->a() + " qdisc del dev eth0 root"));
  // While it runs again, the progress shows its figures.
  Json again = on_alpha(R"(
    document.querySelector('.transfer-resume').click();
    await wait(() => ['preparing', 'sending', 'receiving', 'complete'].includes(phase()), 60000);
    return phase();)");
  ASSERT_TRUE(again.contains("ok")) << printable(again);
  if (again["ok"] != "complete") shot(*alpha_, alpha_home_, "progress_en");
  ASSERT_TRUE(wait_phase("complete", 300s));
  Json resumed = on_alpha(R"(
    const modal = await dialogAtRest();
    return { text: body().innerText, faults: faults(document.body), raw: rawKeys(modal) };)");
  ASSERT_TRUE(resumed.contains("ok")) << printable(resumed) << alpha_->log();
  EXPECT_NE(resumed["ok"]["text"].get<std::string>().find("Complete"), std::string::npos) << printable(resumed);
  EXPECT_EQ(resumed["ok"]["faults"], Json::array());
  EXPECT_EQ(resumed["ok"]["raw"], Json::array());
  shot(*alpha_, alpha_home_, "pick_complete_en");
  std::string pick_copy;
  ASSERT_TRUE(alpha_->wait_for([&] { return !(pick_copy = find_received(beta_home_.path(), "picked-archive.bin", kPickBytes)).empty(); }, 120s));
  EXPECT_EQ(sha256_file(pick_copy).value().sha256_hex, sha256_file(picked).value().sha256_hex);

  // What Beta shows of the received files: in its transfer workspace, each saved, with the
  // way to its folder; then among its file references.
  Json saved = on_beta(R"(
    await openWorkspace();
    const rows = await wait(() => {
      const r = [...document.querySelectorAll('[data-testid=lan-incoming-files] .lan-incoming-file[data-phase=received]')];
      return r.some((x) => x.innerText.includes('picked-archive.bin')) && r.some((x) => x.innerText.includes('dropped-notes.bin')) && r;
    }, 60000);
    return { texts: rows.map((r) => r.innerText), reveal: rows.every((r) => !!r.querySelector('.lan-incoming-reveal')),
             faults: faults(document.body), raw: rawKeys(document.querySelector('.device-transfer')) };)");
  ASSERT_TRUE(saved.contains("ok")) << printable(saved);
  for (const Json& text : saved["ok"]["texts"]) {
    EXPECT_NE(text.get<std::string>().find("已接收"), std::string::npos) << printable(saved);
    EXPECT_NE(text.get<std::string>().find("在文件夹中显示"), std::string::npos) << printable(saved);
  }
  EXPECT_TRUE(saved["ok"]["reveal"].get<bool>());
  EXPECT_EQ(saved["ok"]["faults"], Json::array());
  EXPECT_EQ(saved["ok"]["raw"], Json::array());
  in_namespace(net_->b(), [&] {
    shot(*beta_, beta_home_, "saved");
    return Json();
  });
  Json received = on_beta(R"(
    (await wait(() => document.querySelector('[data-workspace-option=path]'))).click();
    await wait(() => document.body.innerText.includes('dropped-notes.bin') && document.body.innerText.includes('picked-archive.bin'), 60000);
    return { faults: faults(document.body), raw: rawKeys(document.querySelector('.main-content')) };)");
  EXPECT_TRUE(received.contains("ok")) << printable(received);
  in_namespace(net_->b(), [&] {
    shot(*beta_, beta_home_, "received");
    return Json();
  });

  // A drop left unfinished goes with its session when the group stops.
  const auto drop_roots = [&] {
    int roots = 0;
    std::error_code walk;
    for (const auto& e : std::filesystem::recursive_directory_iterator(alpha_home_ / "cache", walk))
      if (e.path().filename().string().find("tessmark-lan-v1-drops-") == 0) ++roots;
    return roots;
  };
  Json left = on_alpha(R"(
    const { localPeerId } = await ipc('get_lan_sync_status');
    const { id } = await ipc('begin_lan_dropped_file', { localPeerId, name: 'left-behind.bin', size: 10 });
    return { localPeerId, id };)");
  ASSERT_TRUE(left.contains("ok")) << printable(left);
  EXPECT_EQ(drop_roots(), 1);
  Json stopped = on_alpha("await ipc('stop_lan_sync'); return (await ipc('get_lan_sync_status')).state;");
  EXPECT_EQ(stopped["ok"], "stopped") << printable(stopped);
  EXPECT_EQ(drop_roots(), 0);
}

// Runs the published MCP client library as an agent in namespace `ns`, where Alpha's automation
// server listens on loopback; its report.
Json run_agent(const std::string& ns, const std::string& token, const std::string& plan_file, const Json& plan) {
  std::ofstream(plan_file) << plan.dump();
  const auto out = testing::run_process({"/usr/sbin/ip", "netns", "exec", ns, "node", testing::source_dir() + "/tests/automation/tools/transfer_agent.mjs",
                                         "http://127.0.0.1:19422/mcp", token, plan_file}, "", {});
  return Json::parse(out.out, nullptr, false);
}

TEST_F(DeviceTransferWindow, AnAgentsTextAppearsInTheEditorIsSentByTheUserAndWhatArrivesIsCopiedWithANotice) {
  // Beta copies what arrives: received text, and the paths of synced images.
  // Alpha collects its clipboard, and the group shares what collection keeps.
  lan_sync::SyncScope scope = lan_sync::default_sync_scope();
  scope.flag("clipboardCollected") = true;
  ASSERT_NO_FATAL_FAILURE(group_up(R"({"language":"zh_CN","lan_transfer_copy_received_text":true,"lan_sync_copy_received_image_paths":true})",
                                   R"({"clipboard_collection_enabled":true})", lan_sync::sync_scope_json(scope)));
  // Alpha: text is sent only on demand, and an agent may use the transfer tools.
  Json access = on_alpha(R"(
    await until(async () => (await ipc('get_lan_sync_status')).peers.length === 2, 60000);
    await ipc('set_device_transfer_realtime', { enabled: false });
    const view = await ipc('configure_device_transfer_ai', { enabled: true, port: 19422, permissions: { transfer: true }, allowedFolders: [] });
    const bearer = (await ipc('get_device_transfer_ai_config')).mcpServers.tessmark.headers.Authorization;
    await openWorkspace();
    await wait(() => document.querySelector('.device-transfer-peer'));
    return { running: view.running, token: bearer.slice(7), draft: document.querySelector('.device-transfer-draft').value };)");
  ASSERT_TRUE(access.contains("ok")) << printable(access) << alpha_->log();
  ASSERT_EQ(access["ok"]["running"], true) << printable(access);
  EXPECT_EQ(access["ok"]["draft"], "");
  // What Beta's window tells, as it shows it.
  ASSERT_TRUE(on_beta(R"(
    window.__notices = [];
    new MutationObserver(() => {
      for (const n of document.querySelectorAll('.ant-message-notice'))
        if (!window.__notices.includes(n.innerText.trim())) window.__notices.push(n.innerText.trim());
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    return true;)").contains("ok"));

  // The agent fills the editor while the workspace is open: the text stands in the draft, not
  // sent, and the window has taken it (nothing is left pending for it).
  const std::string filled = "Minutes: ship the second draft by Friday";
  const Json report = run_agent(net_->a(), access["ok"]["token"], alpha_home_ / "plan.json",
                                Json::array({{{"name", "fill_text"}, {"arguments", {{"requestId", "fill-1"}, {"text", filled}}}}}));
  ASSERT_TRUE(report.is_object() && report.contains("calls")) << printable(report);
  const Json fill = report["calls"][0]["result"]["structuredContent"];
  EXPECT_EQ(fill["status"], "filled") << printable(fill);
  Json shown = on_alpha(R"(
    const draft = await wait(() => { const d = document.querySelector('.device-transfer-draft'); return d.value !== '' && d; }, 60000);
    await until(async () => (await ipc('get_device_transfer_input')) === null, 30000);
    const button = [...document.querySelectorAll('.device-transfer button')].find((b) => b.innerText.replace(/\s/g, '') === '发送文字');
    return { draft: draft.value, status: document.querySelector('.device-transfer-status').innerText,
             send: !!button && !button.disabled, faults: faults(document.body), raw: rawKeys(document.querySelector('.device-transfer')) };)");
  ASSERT_TRUE(shown.contains("ok")) << printable(shown) << alpha_->log();
  EXPECT_EQ(shown["ok"]["draft"], filled);
  EXPECT_EQ(shown["ok"]["status"], "当前文字尚未发送") << printable(shown);
  EXPECT_EQ(shown["ok"]["send"], true);
  EXPECT_EQ(shown["ok"]["faults"], Json::array());
  EXPECT_EQ(shown["ok"]["raw"], Json::array());
  // Read back from the window as it is drawn.
  Json box = on_alpha("const r = document.querySelector('.device-transfer-draft').getBoundingClientRect();"
                      "return { left: r.left, top: r.top, right: r.right, bottom: r.top + 40 };");
  ASSERT_TRUE(box.contains("ok")) << printable(box);
  const auto drawn = window_shot(*alpha_, "main", alpha_home_ / "agent_filled.png", "agent_filled.png");
  EXPECT_TRUE(reads(read_screen_text(drawn, box_of(box["ok"]), 3, alpha_home_ / "ocr.png"), filled));
  std::filesystem::copy_file(alpha_home_ / "agent_filled.png", "/tmp/device_transfer_agent_filled.png", std::filesystem::copy_options::overwrite_existing);

  // The user sends it; Beta gets the text, copies it, and says so for a moment.
  ASSERT_TRUE(on_alpha(R"(
    [...document.querySelectorAll('.device-transfer button')].find((b) => b.innerText.replace(/\s/g, '') === '发送文字').click();
    await wait(() => document.querySelector('.device-transfer-status').innerText.includes('文字已提交到 1 台设备'), 60000);
    return true;)").contains("ok"));
  // A fill while the user is in the editor waits for the edit to end, then replaces the draft.
  ASSERT_TRUE(on_alpha("document.querySelector('.device-transfer-draft').focus(); return document.activeElement.classList.contains('device-transfer-draft');")["ok"] == true);
  const Json second = run_agent(net_->a(), access["ok"]["token"], alpha_home_ / "plan.json",
                                Json::array({{{"name", "fill_text"}, {"arguments", {{"requestId", "fill-2"}, {"text", "A second fill"}}}}}));
  ASSERT_TRUE(second.is_object() && second.contains("calls")) << printable(second);
  Json held = on_alpha(R"(
    await until(async () => (await ipc('get_device_transfer_input'))?.text === 'A second fill', 30000);
    await new Promise((r) => setTimeout(r, 500));
    const during = document.querySelector('.device-transfer-draft').value;
    document.querySelector('.device-transfer-draft').blur();
    await wait(() => document.querySelector('.device-transfer-draft').value === 'A second fill', 30000);
    await until(async () => (await ipc('get_device_transfer_input')) === null, 30000);
    return during;)");
  ASSERT_TRUE(held.contains("ok")) << printable(held);
  EXPECT_EQ(held["ok"], filled) << "the fill replaced the draft under the user's fingers";

  Json copied = on_beta(R"(
    const { localPeerId } = await ipc('get_lan_sync_status');
    await until(async () => (await ipc('get_lan_live_text', { localPeerId }))?.text === )" + Json(filled).dump() + R"(, 60000);
    await wait(() => window.__notices.includes('已复制收到的文本到剪贴板'), 60000);
    // The snapshot shows what was drawn a moment ago: taken within the notice's 3 s.
    await new Promise((r) => setTimeout(r, 1000));
    return { clipboard: await ipc('read_clipboard_text'), notices: window.__notices };)");
  ASSERT_TRUE(copied.contains("ok")) << printable(copied) << beta_->log();
  EXPECT_EQ(copied["ok"]["clipboard"], filled);
  in_namespace(net_->b(), [&] { shot(*beta_, beta_home_, "text_copied_notice"); return Json(); });

  // An image copied on Alpha is collected there and reaches Beta by the automatic sync; its
  // path is copied and told, in Chinese and then, for a second image, in English.
  const std::vector<std::string> alpha_x = {"DISPLAY=" + alpha_->app_environment("DISPLAY"), "XAUTHORITY=" + alpha_->app_environment("XAUTHORITY")};
  const auto copy_image = [&](const std::string& name) {
    const Json png = on_alpha(R"(
      const canvas = document.createElement('canvas');
      canvas.width = 220; canvas.height = 60;
      const g = canvas.getContext('2d');
      g.fillStyle = '#fff'; g.fillRect(0, 0, 220, 60); g.fillStyle = '#000'; g.font = '24px sans-serif'; g.fillText()" + Json(name).dump() + R"(, 10, 40);
      return canvas.toDataURL('image/png').split(',')[1];)");
    const std::string file = alpha_home_ / (name + ".png");
    std::ofstream(file, std::ios::binary) << base64_decode(png.value("ok", "")).value_or("");
    return testing::run_process({"/bin/sh", "-c", "xclip -selection clipboard -t image/png -i '" + file + "' >/dev/null 2>&1"}, "", alpha_x).exit_code == 0;
  };
  ASSERT_TRUE(copy_image("synced-one"));
  const auto told = [&](const std::string& notice) {
    Json last;
    const bool seen = alpha_->wait_for([&] {
      last = on_beta("return { notices: window.__notices, clipboard: await ipc('read_clipboard_text').catch(() => null) };");
      if (last.contains("ok") && std::ranges::count(last["ok"]["notices"], Json(notice))) return true;
      std::this_thread::sleep_for(200ms);
      return false;
    }, 120s);
    if (!seen) {
      const std::string log = beta_->log();
      ADD_FAILURE() << notice << " not told: " << printable(last)
                    << printable(on_beta("return { scope: await ipc('get_history_scope_summary'), status: await ipc('get_lan_sync_status') };"))
                    << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    // The snapshot shows what was drawn a moment ago: taken within the notice's 3 s.
    std::this_thread::sleep_for(1s);
    return last.value("ok", Json());
  };
  const Json zh = told("已复制收到的 1 条本机文件路径");
  ASSERT_TRUE(zh.is_object());
  EXPECT_EQ(zh["clipboard"].get<std::string>().find(beta_home_.path()), 0u) << printable(zh);
  in_namespace(net_->b(), [&] { shot(*beta_, beta_home_, "paths_copied_notice_zh"); return Json(); });
  ASSERT_TRUE(on_beta(R"(
    await chooseLanguage('English');
    document.querySelector('.dialog-settings .ant-modal-close')?.click();
    await wait(() => !document.querySelector('.ant-modal-wrap:not([style*="display: none"])'), 60000);
    return true;)").contains("ok"));
  ASSERT_TRUE(copy_image("synced-two"));
  told("Copied 1 received file path to the clipboard");
  in_namespace(net_->b(), [&] { shot(*beta_, beta_home_, "paths_copied_notice_en"); return Json(); });
}

TEST_F(DeviceTransferWindow, AnotherDeviceOnTheNetworkBringsTheGuidesDevicesTipOnceTheWindowHasHadTheFocusAWhile) {
  // Beta finished the guide and shows tips; neither device is in a group or knows the other.
  std::filesystem::create_directories(beta_home_ / ".pix_hub");
  std::ofstream(beta_home_ / ".pix_hub/onboarding.json") << R"({"completed":true,"roles":[],"tipsEnabled":true,"dismissedTips":[],"copyCount":0})";
  ASSERT_NO_FATAL_FAILURE(group_up(R"({"language":"zh_CN"})", "", nullptr, false));
  ASSERT_TRUE(alpha_->wait_for([&] {
    on_beta_display("xdotool windowactivate --sync $(xdotool search --onlyvisible --name '^Tessmark$' | head -n 1)");
    return on_beta("return document.hasFocus();")["ok"] == true;
  }, 60s)) << "Beta's window never got the keyboard";
  // The tip comes when Alpha is seen and Beta's window has had the focus for a minute.
  Json tip;
  ASSERT_TRUE(alpha_->wait_for([&] {
    tip = on_beta(R"(const t = document.querySelector('[data-onboarding-tip=devices]');
      return t ? { text: t.innerText, faults: faults(document.body), raw: rawKeys(document.body),
                   seen: (await ipc('get_lan_discovery_status')).devices.map((d) => d.name) } : null;)");
    if (tip.contains("ok") && tip["ok"].is_object()) return true;
    std::this_thread::sleep_for(1s);
    return false;
  }, 240s)) << printable(tip) << printable(on_beta("return (await ipc('get_lan_discovery_status')).devices;"));
  const std::string text = tip["ok"]["text"];
  EXPECT_NE(text.find("发现另一台设备，可以连接后传递文字和文件。"), std::string::npos) << text;
  EXPECT_NE(text.find("了解一下"), std::string::npos) << text;
  EXPECT_EQ(tip["ok"]["seen"], Json::array({"Alpha"}));
  EXPECT_EQ(tip["ok"]["faults"], Json::array());
  EXPECT_EQ(tip["ok"]["raw"], Json::array());
  in_namespace(net_->b(), [&] { shot(*beta_, beta_home_, "devices_tip"); return Json(); });
  // Shown once: it is stored as dismissed, and its link opens the LAN sync drawer.
  Json after = on_beta(R"(
    const dismissed = (await ipc('get_onboarding')).preferences.dismissedTips;
    [...document.querySelectorAll('[data-onboarding-tip=devices] button')].find((b) => b.innerText.replace(/\s/g, '') === '了解一下').click();
    await wait(() => !document.querySelector('[data-onboarding-tip]'));
    await wait(() => document.querySelector('.ant-drawer-open'));
    return dismissed;)");
  ASSERT_TRUE(after.contains("ok")) << printable(after);
  EXPECT_EQ(after["ok"], Json::array({"devices"}));
}

TEST_F(DeviceTransferWindow, AFileCopiedOnTheMemberIsPastedWithCtrlVAndTheHostStoresAndMarksIt) {
  ASSERT_NO_FATAL_FAILURE(group_up());
  constexpr std::size_t kCopiedBytes = 2 * 524'288 + 99;
  const std::string copied = beta_home_ / "copied-report.bin";
  std::string bytes(kCopiedBytes, '\0');
  for (std::size_t i = 0; i < kCopiedBytes; ++i) bytes[i] = static_cast<char>((i * 17 + 3) & 255);
  std::ofstream(copied, std::ios::binary) << bytes;

  // Beta's workspace, Alpha the only receiver; the file is copied as a file manager copies it.
  Json ready = on_beta(R"(
    await until(async () => (await ipc('get_lan_sync_status')).peers.length === 2, 60000);
    await openWorkspace();
    return (await wait(() => document.querySelector('.device-transfer-peer'))).innerText;)");
  ASSERT_EQ(ready["ok"], "Alpha") << printable(ready);
  ASSERT_EQ(on_beta_display("printf 'file://" + copied + "\\r\\n' | xclip -selection clipboard -t text/uri-list -i >/dev/null 2>&1"), 0);
  const std::string copied_listed = "(await ipc('read_clipboard_files').catch(() => ({ paths: [] }))).paths.includes(" + Json(copied).dump() + ")";
  ASSERT_NO_FATAL_FAILURE(paste_on_beta(copied_listed));
  ASSERT_TRUE(wait_dialog("phase() === 'complete'", 180s, true));
  Json sent = on_beta(R"(
    const modal = await dialogAtRest();
    return { text: body().innerText, faults: faults(document.body), raw: rawKeys(modal) };)");
  ASSERT_TRUE(sent.contains("ok")) << printable(sent);
  const std::string sent_text = sent["ok"]["text"];
  EXPECT_NE(sent_text.find("copied-report.bin"), std::string::npos) << sent_text;
  EXPECT_NE(sent_text.find("已完成"), std::string::npos) << sent_text;
  EXPECT_NE(sent_text.find("已提交 1 / 1 条内容"), std::string::npos) << sent_text;
  EXPECT_EQ(sent["ok"]["faults"], Json::array());
  EXPECT_EQ(sent["ok"]["raw"], Json::array());
  in_namespace(net_->b(), [&] { shot(*beta_, beta_home_, "pasted_complete"); return Json(); });

  // The host keeps it byte for byte, lists it and marks it as received in this session.
  std::string stored;
  ASSERT_TRUE(alpha_->wait_for([&] { return !(stored = find_received(alpha_home_.path(), "copied-report.bin", kCopiedBytes)).empty(); }, 120s));
  EXPECT_EQ(slurp(stored), bytes);
  Json listed = on_alpha(R"(
    (await wait(() => document.querySelector('[data-workspace-option=path]'))).click();
    const marked = () => [...document.querySelectorAll('[data-received-marker]')]
      .find((m) => m.closest('.content-card, .history-row')?.innerText.includes('copied-report.bin'));
    const marker = await wait(marked, 60000);
    return { marker: marker.innerText, faults: faults(document.body), raw: rawKeys(document.querySelector('.main-content')) };)");
  ASSERT_TRUE(listed.contains("ok")) << printable(listed) << alpha_->log();
  EXPECT_EQ(listed["ok"]["marker"], "已接收");
  EXPECT_EQ(listed["ok"]["faults"], Json::array());
  EXPECT_EQ(listed["ok"]["raw"], Json::array());
  shot(*alpha_, alpha_home_, "host_received");

  // The same copy again to the same device: nothing is sent twice, and the user is told.
  Json closed = on_beta(R"(
    document.querySelector('.device-transfer-dialog .ant-modal-footer button')?.click();
    await wait(() => !document.querySelector('.ant-modal-wrap:not([style*="display: none"])'), 60000);
    return true;)");
  ASSERT_TRUE(closed.contains("ok")) << printable(closed);
  ASSERT_NO_FATAL_FAILURE(paste_on_beta(copied_listed));
  Json told = on_beta(R"(
    await wait(() => document.body.innerText.includes('剪贴板中已没有可粘贴的文件，请重新复制。'), 60000);
    const noDialog = !document.querySelector('.device-transfer-dialog .transfer-dialog-body');
    await wait(() => !document.body.innerText.includes('剪贴板中已没有可粘贴的文件'), 60000);
    return noDialog;)");
  EXPECT_EQ(told["ok"], true) << printable(told);

  // Text on the clipboard goes into the draft, in English this time.
  Json english = on_beta(R"(
    await chooseLanguage('English');
    document.querySelector('.dialog-settings .ant-modal-close')?.click();
    await wait(() => !document.querySelector('.ant-modal-wrap:not([style*="display: none"])'), 60000);
    await openWorkspace();
    return true;)");
  ASSERT_TRUE(english.contains("ok")) << printable(english);
  ASSERT_EQ(on_beta_display("printf 'words from the clipboard' | xclip -selection clipboard -i >/dev/null 2>&1"), 0);
  ASSERT_NO_FATAL_FAILURE(paste_on_beta("(await ipc('read_clipboard_text').catch(() => '')) === 'words from the clipboard'"));
  Json drafted = on_beta(R"(
    await wait(() => document.querySelector('.device-transfer-draft')?.value.includes('words from the clipboard'), 60000);
    // The member reads what arrives: no read warning stands over the draft.
    await new Promise((r) => setTimeout(r, 1000));
    return { faults: faults(document.body), raw: rawKeys(document.querySelector('.device-transfer')),
             warnings: [...document.querySelectorAll('.device-transfer .ant-alert-warning')].map((a) => a.innerText) };)");
  ASSERT_TRUE(drafted.contains("ok")) << printable(drafted);
  EXPECT_EQ(drafted["ok"]["warnings"], Json::array());
  EXPECT_EQ(drafted["ok"]["faults"], Json::array());
  EXPECT_EQ(drafted["ok"]["raw"], Json::array());
  in_namespace(net_->b(), [&] { shot(*beta_, beta_home_, "pasted_text_en"); return Json(); });

  // A file arriving on Beta shows on its sync button: held at the hub, then stored.
  constexpr std::uintmax_t kArrivingBytes = 256ull << 20;
  const std::string arriving = alpha_home_ / "arriving-video.bin";
  std::ofstream(arriving).close();
  std::filesystem::resize_file(arriving, kArrivingBytes);
  const Json beta_id = on_beta("return (await ipc('get_lan_sync_status')).localPeerId;")["ok"];
  Json held = on_alpha("const { localPeerId } = await ipc('get_lan_sync_status');"
                       "await ipc('transfer_lan_path', { localPeerId, path: " + Json(arriving).dump() + ", targets: [" +
                       beta_id.dump() + "], requestId: 'to-beta' });"
                       "await ipc('set_lan_file_transfer_paused', { localPeerId, requestId: 'to-beta', paused: true });"
                       "return localPeerId;");
  ASSERT_TRUE(held["ok"].is_string()) << printable(held);
  Json button = on_beta(R"(
    const button = () => document.querySelector('[data-topbar-action=sync]');
    await wait(() => button()?.getAttribute('aria-label')?.includes('arriving-video.bin paused'), 60000);
    const r = button().getBoundingClientRect();
    return { label: button().getAttribute('aria-label'), x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };)");
  ASSERT_TRUE(button.contains("ok")) << printable(button);
  EXPECT_EQ(button["ok"]["label"].get<std::string>().find("LAN sync · "), 0u) << printable(button);
  // The tooltip as the pointer shows it.
  in_namespace(net_->b(), [&] {
    const WindowPlace place = main_window_place(beta_env());
    for (int dx : {-40, -1, 0})
      testing::run_process({"/usr/bin/xdotool", "mousemove", std::to_string(place.x + button["ok"]["x"].get<int>() + dx),
                            std::to_string(place.y + button["ok"]["y"].get<int>())}, "", beta_env());
    return Json();
  });
  Json tip = on_beta(R"(
    // Shown and at rest: no motion class left, drawn inside the window.
    const tip = await wait(() => [...document.querySelectorAll('.ant-tooltip')]
      .find((t) => !/hidden|-leave|-appear|-enter/.test(t.className) && t.getBoundingClientRect().width > 0 &&
                   t.innerText.includes('arriving-video.bin')), 60000);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    // The workspace's list says the same as the button, within a second or two.
    const listed = await wait(() => [...document.querySelectorAll('.lan-incoming-file[data-phase=paused]')]
      .find((f) => f.innerText.includes('arriving-video.bin')), 3000).then((f) => f.innerText, () => null);
    return { text: tip.innerText, listed, faults: faults(document.body) };)");
  EXPECT_TRUE(tip.contains("ok")) << printable(tip);
  if (tip.contains("ok")) {
    EXPECT_EQ(tip["ok"]["faults"], Json::array());
    EXPECT_TRUE(tip["ok"]["listed"].is_string() && tip["ok"]["listed"].get<std::string>().find("Paused") != std::string::npos)
        << printable(tip);
  }
  in_namespace(net_->b(), [&] { shot(*beta_, beta_home_, "arriving_tooltip_en"); return Json(); });
  Json resumed = on_alpha("await ipc('set_lan_file_transfer_paused', { localPeerId: " + held["ok"].dump() +
                          ", requestId: 'to-beta', paused: false }); return true;");
  ASSERT_EQ(resumed["ok"], true) << printable(resumed);
  std::string arrived;
  ASSERT_TRUE(alpha_->wait_for([&] { return !(arrived = find_received(beta_home_.path(), "arriving-video.bin", kArrivingBytes)).empty(); }, 300s));
  Json gone = on_beta(R"(
    await wait(() => !document.querySelector('[data-topbar-action=sync]').getAttribute('aria-label').includes('arriving-video.bin'), 60000);
    return true;)");
  EXPECT_EQ(gone["ok"], true) << printable(gone);
}

}  // namespace
}  // namespace tessmark
