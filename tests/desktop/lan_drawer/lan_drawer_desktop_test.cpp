// The LAN drawer's devices tab in the real application: the test moves itself into a network
// namespace it made, so the application, its display and its test bridge all run there; a
// second instance (our harness) and the independent peer run in two other namespaces. Root
// only; the host's network is never touched.
#include <fcntl.h>
#include <sched.h>

#include <functional>
#include <thread>

#include "drawer_page.h"
#include "lan_sync/ipc_instance.h"
#include "lan_sync/netns_fixture.h"
#include "lan_sync/pairing/recovery_file.h"
#include "lan_sync/device/trust.h"
#include "testing/app_page_test.h"
#include "testing/printable.h"
#include "testing/running_app.h"
#include "testing/window_pointer.h"

using tessmark::testing::printable;

namespace tessmark {
namespace {

using lan_sync::netns::Child;
using lan_sync::netns::Namespaces;
using lan_sync::netns::run;

// Drives the real window through page scripts and compares what its LAN drawer shows with other
// devices' reports, files on disk and the X clipboard. The fixture moves the test's thread into
// namespace a before the first application starts; the other devices are child processes, back-end
// instances or a second application in b or c. A script usually waits for a state, gathers several
// facts and returns them under "ok" for the C++ side to check. Later scripts build on the drawer,
// tab and session that earlier ones left behind, so their order matters.
const std::string kPeerDir = lan_sync::netns::lan_peer_dir();
const std::string kPython = "/usr/bin/python3";

// The application is started by the tests and not by `SetUp`, because some of them first need
// files in its home, a hook in its display or a second application beside it.
class LanDrawer : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT in here returns from `SetUp`, and gtest then does not run the test's
  // body, so the tests can take the namespaces for granted.
  void SetUp() override {
    if (const std::string why = lan_sync::netns::peer_test_unavailable("zeroconf, cryptography"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Namespaces>("10.68.0", 3);
    ASSERT_TRUE(net_->ok());
    // From here on this process, and the application it starts, live in namespace a.
    const int fd = ::open(("/var/run/netns/" + net_->a()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // `setns` moves the calling thread alone. Threads and processes started by it later inherit
    // the namespace, which is why this has to come before the application. The descriptor is
    // needed for the call itself and can be closed right after.
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
  }
  Json page(const std::string& script) {
    // The helpers go first because the script uses their functions, such as `drawer`, `device`,
    // `button` and `layoutFaults`. The application must have been started before, since `app_` is
    // empty until then.
    return app_->eval("main", std::string(kPageHelpers) + kDrawerHelpers + script);
  }
  // The application under test, "Alpha" with LAN sync switched on, in namespace a.
  void start_alpha(const AppDisplay& display = {}) {
    // The directory comes first, as an output stream does not create one. Each stream below is a
    // temporary that closes at the end of its statement, so the contents are written out before
    // the application is started and reads them.
    std::filesystem::create_directories(home_ / ".pix_hub");
    std::ofstream(home_ / ".pix_hub/lan-network-settings.json") << R"({"version":1,"enabled":true})";
    std::ofstream(home_ / ".pix_hub/lan-device-name.txt") << "Alpha";
    app_ = std::make_unique<RunningApp>(home_, display);
    // An ASSERT here ends this helper and not the test that called it, so callers ask
    // `HasFatalFailure` before they go on.
    ASSERT_TRUE(app_->connect()) << app_->log();
    ASSERT_TRUE(app_->wait_for([&] { return app_->window("main")["ready"] == true; })) << app_->log();
  }

  // "Alpha" in namespace a and "Beta" in namespace b, both with LAN sync switched on and
  // their windows ready; `beta_settings`, when given, is Beta's settings.json.
  void start_alpha_and_beta(std::unique_ptr<RunningApp>& beta, const std::string& beta_settings = "");
  // A page script in Beta's window, reached from inside namespace b.
  Json eval_on_beta(RunningApp& beta, const std::string& script);

  // Members are destroyed in reverse order: the application goes first, then the two home
  // directories, then the namespaces. Keep `app_` last, or the application would still be running
  // while its home and network are taken away.
  std::unique_ptr<Namespaces> net_;
  testing::TempDir home_;
  testing::TempDir other_;
  std::unique_ptr<RunningApp> app_;
};

// The receiving side of a pairing. First the drawer has to tell a device that can be invited from
// one with another protocol version; then the independent peer invites this device, and the code,
// the card, the badge and the answer are compared with what the peer reports.
TEST_F(LanDrawer, DevicesAnIncomingInvitationWithItsCodeAndTheAnswerInTheRealWindow) {
  start_alpha();
  // Without this return the page calls below would run against an application that did not come
  // up, and the failure that counts would be buried under theirs.
  if (HasFatalFailure()) return;

  // Beta: our back end in namespace b; the peer in c announces an incompatible version.
  Child beta(net_->b(), {"env", "HOME=" + other_.path(), lan_sync::netns::ipc_program()});
  // Neither request's answer is read here. The page script below waits up to 20 seconds for Beta's
  // row, which shows up when both the name and the switch have taken effect.
  beta.send(R"({"id":1,"cmd":"rename_lan_device","args":{"deviceName":"Beta"}})");
  beta.send(R"({"id":2,"cmd":"set_lan_sync_enabled","args":{"enabled":true}})");
  // The entry `pairing_protocol=3` is what sets this device apart from Beta. Its id is the letter
  // c repeated 32 times, so it cannot be taken for an id of one of the others in the list.
  Child announcer(net_->c(), {kPython, kPeerDir + "/lanpeer.py", "announce", "--host", "10.68.0.3", "--port", "4444",
                              "--name", "Old peer", "--device-id", std::string(32, 'c'), "--txt", "pairing_protocol=3"});
  // The page is asked for the row once the announcement is out, so the time it may wait is spent
  // on discovery and not on the peer's start.
  ASSERT_TRUE(announcer.event("announced").is_object());

  // Both rows are awaited together before either is read. `!!` turns a found button into true or
  // false, since an element of the page cannot travel back as JSON.
  Json listed = page(R"(
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && drawer());
    // Opened once its slide has ended inside the window.
    await wait(() => { const r = drawer().getBoundingClientRect(); return r.width > 0 && r.right <= window.innerWidth + 1; });
    await wait(() => device('Beta') && device('Old peer'), 20000);
    const beta = device('Beta'), old = device('Old peer');
    return { beta: beta.innerText, old: old.innerText, invite: !!button(beta, '邀请连接'), oldInvite: !!button(old, '邀请连接'),
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  ASSERT_TRUE(listed.contains("ok")) << printable(listed) << app_->log();
  const Json& l = listed["ok"];
  // A row's text holds the name, the platform and the state together, so the checks look for parts
  // of it and do not compare the whole.
  EXPECT_NE(l["beta"].get<std::string>().find("可邀请"), std::string::npos) << printable(l);
  EXPECT_NE(l["beta"].get<std::string>().find("Linux"), std::string::npos) << printable(l);
  EXPECT_NE(l["old"].get<std::string>().find("版本不兼容"), std::string::npos) << printable(l);
  EXPECT_TRUE(l["invite"].get<bool>());
  // The incompatible device is listed with its reason but has no invite button, so a user sees why
  // it cannot be used.
  EXPECT_FALSE(l["oldInvite"].get<bool>());
  EXPECT_EQ(l["faults"], Json::array());
  EXPECT_EQ(l["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "devices.png").contains("ok"));
  // The target name stays the same from run to run; without `overwrite_existing` the second run
  // would end here with an exception.
  std::filesystem::copy_file(home_ / "devices.png", "/tmp/lan_drawer_devices.png",
                             std::filesystem::copy_options::overwrite_existing);

  // The peer invites this device: the card shows the peer's code; accept needs the tick.
  const std::string our_id = page("return (await __TESSMARK_IPC__.invoke('get_lan_discovery_status', {})).deviceId;")["ok"];
  // The peer needs the port on which the application listens, and learns it as another device
  // would: by browsing the network from namespace c.
  Child browser(net_->c(), {kPython, kPeerDir + "/lanpeer.py", "browse", "--host", "10.68.0.3"});
  // Beta and the old peer are announced as well, so records are passed over until one carries this
  // device's id. The record is checked to be an object before its id is read.
  Json seen = browser.event("resolved", 15s, [&](const Json& j) { return j["record"].is_object() && j["record"]["id"] == our_id; });
  ASSERT_TRUE(seen.is_object());
  const std::string labels = other_ / "labels.json";
  lan_sync::netns::write_our_labels(labels);
  // The inviter runs in c and calls the application at a's address, with the port taken from the
  // record just resolved and the id this device gave for itself.
  Child inviter(net_->c(), {kPython, kPeerDir + "/lanpeer.py", "pair-invite", "10.68.0.1",
                            std::to_string(seen["port"].get<int>()), "--from-group", "--invited-id", our_id, "--host",
                            "10.68.0.3", "--link-host", "10.68.0.3", "--name", "Peer host", "--labels", labels});
  // The code comes from the peer's own output, so the comparison below sets two separate programs
  // against each other and not the page against itself.
  Json code = inviter.event("code", 20s);
  ASSERT_TRUE(code.is_object());
  // `accept.disabled` is read before anything on the card is touched, which shows that the tick is
  // required. The badge is awaited because the title bar may be redrawn later than the card; the
  // chained `&&` makes the wait return the badge element itself.
  Json card = page(R"(
    const card = await wait(() => document.querySelector('[data-testid=incoming-invitation]'), 15000);
    const accept = button(card, '接受并加入');
    const before = accept.disabled;
    // The title bar's sync button counts the invitation waiting for this user.
    const sync = document.querySelector('.topbar [data-topbar-shortcut="6"]');
    const badge = await wait(() => { const b = document.querySelector('.topbar-sync-badge .ant-badge-count'); return b && b.innerText.trim() === '1' && b; });
    return { text: card.innerText, code: card.querySelector('[data-testid=pairing-code]').innerText,
             acceptDisabledBeforeTick: before, badge: badge.innerText.trim(), syncLabel: sync.getAttribute('aria-label'),
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  ASSERT_TRUE(card.contains("ok")) << printable(card);
  // Compared as JSON strings, so the characters have to agree: a code such as 012345 would not
  // match 12345.
  EXPECT_EQ(card["ok"]["code"], code["code"]);
  EXPECT_NE(card["ok"]["text"].get<std::string>().find("Peer host 邀请你加入同步"), std::string::npos) << printable(card);
  EXPECT_TRUE(card["ok"]["acceptDisabledBeforeTick"].get<bool>());
  EXPECT_EQ(card["ok"]["badge"], "1");
  EXPECT_NE(card["ok"]["syncLabel"].get<std::string>().find("待处理邀请 · 1"), std::string::npos) << printable(card);
  EXPECT_EQ(card["ok"]["faults"], Json::array());
  EXPECT_EQ(card["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "card.png").contains("ok"));
  std::filesystem::copy_file(home_ / "card.png", "/tmp/lan_drawer_card.png",
                             std::filesystem::copy_options::overwrite_existing);

  // A click on a disabled button does nothing, so the script waits for the tick to enable it. It
  // returns right after the click; whether the pairing worked is learnt from the inviter's
  // `result` event.
  Json answered = page(R"(
    const card = document.querySelector('[data-testid=incoming-invitation]');
    card.querySelector('.ant-checkbox-input').click();
    await wait(() => !button(card, '接受并加入').disabled);
    button(card, '接受并加入').click();
    return true;)");
  ASSERT_TRUE(answered.contains("ok")) << printable(answered);
  // After the grant this device joins the peer's group, and the badge has nothing left to count.
  Json result = inviter.event("result", 30s);
  // The peer's view of the outcome: it reports "joined" itself, independently of what the drawer
  // says.
  EXPECT_EQ(result["outcome"], "joined") << printable(result);
  // The badge is waited for and not read at once, since the window hears about the ended
  // invitation some time after the click.
  Json after = page(R"(
    await wait(() => !document.querySelector('.topbar-sync-badge .ant-badge-count'));
    return true;)");
  EXPECT_TRUE(after.contains("ok")) << printable(after);
}


// The inviting side of a pairing: this device starts the group by inviting Bee, both sides must
// see the same code, and each has to agree. Afterwards the group's link is copied and read back
// from the X clipboard by another program.
TEST_F(LanDrawer, AnInvitationFromTheDrawerWithTheCodeConfirmedOnThisSideToo) {
  AppDisplay display;
  // A shell command that stores the application's DISPLAY and XAUTHORITY in its home. The test's
  // own environment does not have to name that display, and `xclip` needs both values further down
  // to reach the same clipboard.
  display.prepare = "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > '" + home_ / "display" + "'";
  start_alpha(display);
  if (HasFatalFailure()) return;
  const std::string labels = other_ / "labels.json";
  lan_sync::netns::write_our_labels(labels);
  // With `--interactive` the listener waits for an answer on its input, so the test decides when
  // Bee accepts and can look at the drawer before that.
  Child listener(net_->b(), {kPython, kPeerDir + "/lanpeer.py", "pair-listen", "--interactive", "--host", "10.68.0.2",
                             "--name", "Bee", "--labels", labels});
  Json listening = listener.event("listening");
  ASSERT_TRUE(listening.is_object());
  // A second process announces the listener: it is given the port and device id the listener
  // reported, so the two appear on the network as one device named Bee.
  Child announcer(net_->b(), {kPython, kPeerDir + "/lanpeer.py", "announce", "--host", "10.68.0.2", "--port",
                              std::to_string(listening["port"].get<int>()), "--device-id", listening["deviceId"], "--name", "Bee"});
  ASSERT_TRUE(announcer.event("announced").is_object());

  // Nothing is hosted yet: inviting Bee from its row starts the group.
  Json invited = page(R"(
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && drawer());
    await wait(() => { const r = drawer().getBoundingClientRect(); return r.width > 0 && r.right <= window.innerWidth + 1; });
    const row = await wait(() => device('Bee') && button(device('Bee'), '邀请连接') && device('Bee'), 20000);
    button(row, '邀请连接').click();
    const code = await wait(() => { const r = device('Bee'); const c = r && r.querySelector('[data-testid=pairing-code]');
                                    return c && /^\d{6}$/.test(c.innerText) && c.innerText; }, 20000);
    const confirm = button(device('Bee'), '配对码一致，确认');
    return { code, confirmDisabled: confirm.disabled, faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  // The script took the code once it was six digits long, so a row that is still being filled in
  // does not count. The confirm button was read before the tick.
  ASSERT_TRUE(invited.contains("ok")) << printable(invited) << app_->log();
  // An invitation event that has no code yet is passed over; the comparison below needs the
  // string.
  Json theirs = listener.event("invitation", 15s, [](const Json& j) { return j["pairingCode"].is_string(); });
  ASSERT_TRUE(theirs.is_object());
  // This equality is what the two users are asked to check by eye before they agree.
  EXPECT_EQ(invited["ok"]["code"], theirs["pairingCode"]);
  EXPECT_TRUE(invited["ok"]["confirmDisabled"].get<bool>()) << "confirm waits for the tick";
  EXPECT_EQ(invited["ok"]["faults"], Json::array());
  EXPECT_EQ(invited["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "outgoing.png").contains("ok"));
  std::filesystem::copy_file(home_ / "outgoing.png", "/tmp/lan_drawer_outgoing.png",
                             std::filesystem::copy_options::overwrite_existing);

  // The answer is one line made of the word, the code and the invitation's revision, for instance
  // "accept 123456 2". Code and revision come from the same event, so they belong to the same
  // state of the invitation.
  listener.send("accept " + theirs["pairingCode"].get<std::string>() + " " + std::to_string(theirs["revision"].get<int>()));
  // Bee has accepted by now, so this side's tick and click complete the pairing. The row is looked
  // up again after the tick because it may have been redrawn. The final wait wants one list item
  // with both the name and the unpair button, which is how a paired device is shown.
  Json confirmed = page(R"(
    const row = device('Bee');
    row.querySelector('.ant-checkbox-input').click();
    await wait(() => !button(device('Bee'), '配对码一致，确认').disabled);
    button(device('Bee'), '配对码一致，确认').click();
    await wait(() => [...drawer().querySelectorAll('.ant-list-item')].some((i) => i.innerText.includes('Bee') && i.innerText.includes('解除配对')), 30000);
    return drawer().innerText;)");
  ASSERT_TRUE(confirmed.contains("ok")) << printable(confirmed);
  // The listener's own report of the session, to go with the drawer's list.
  Json session = listener.event("session", 20s);
  EXPECT_EQ(session["outcome"], "joined") << printable(session);

  // The hosted group's link, copied: on the clipboard with the hint other clipboard managers
  // read, and the title bar's button shows a connected device.
  Json copied = page(R"(
    const link = await wait(() => { const a = document.querySelector('.lan-session-invitation textarea'); return a && a.value; }, 20000);
    const copy = [...document.querySelectorAll('.lan-session-copy')][0];
    copy.click();
    const notice = await wait(() => [...document.querySelectorAll('.ant-message-notice, .ant-notification-notice')]
                                      .find((n) => n.innerText.includes('已复制连接邀请链接')));
    const state = await wait(() => { const b = document.querySelector('.topbar [data-topbar-shortcut="6"]');
                                     return b.dataset.syncState === 'connected' && b.dataset.syncState; }, 30000);
    return { link, state, label: document.querySelector('.topbar [data-topbar-shortcut="6"]').getAttribute('aria-label'),
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  ASSERT_TRUE(copied.contains("ok")) << printable(copied);
  const std::string vars = lan_sync::netns::read_text(home_ / "display");
  // The file holds one line such as "DISPLAY=:99 XAUTHORITY=/tmp/x". The first space is at 11, so
  // the first value is characters 0 to 10; the second starts at 12 and, with the line end at 29,
  // is 29 - 11 - 1 = 17 characters long. That leaves the line end out.
  const std::vector<std::string> x_env = {vars.substr(0, vars.find(' ')),
                                          vars.substr(vars.find(' ') + 1, vars.find('\n') - vars.find(' ') - 1)};
  // Asks the clipboard's owner for one target and returns the output as it came, with nothing
  // trimmed, so the comparisons below are exact to the last character.
  const auto xclip = [&](const std::string& target) {
    return testing::run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", target}, "", x_env).out;
  };
  EXPECT_EQ(xclip("UTF8_STRING"), copied["ok"]["link"].get<std::string>());
  // The hint is offered as another target of the same selection as the text, so it is asked for by
  // its own name. A copy that put just the text on the clipboard would pass the line above and
  // fail here.
  EXPECT_EQ(xclip("x-kde-passwordManagerHint"), "secret");
  EXPECT_NE(copied["ok"]["label"].get<std::string>().find("已连接 1 台设备"), std::string::npos) << printable(copied);
  EXPECT_EQ(copied["ok"]["faults"], Json::array());
  EXPECT_EQ(copied["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "connected.png").contains("ok"));
  std::filesystem::copy_file(home_ / "connected.png", "/tmp/lan_drawer_connected.png",
                             std::filesystem::copy_options::overwrite_existing);
}

// Runs `fn` on a thread of its own inside namespace `ns`: a network namespace belongs to a
// thread, so an application started there and its bridge on that namespace's 127.0.0.1 are
// reached from it, while the test's own thread stays where it is.
Json in_namespace(const std::string& ns, const std::function<Json()>& fn) {
  // The thread is joined before the function returns, so `fn` may capture the caller's variables
  // by reference, and this one can be filled from inside the thread.
  Json out;
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // When the namespace cannot be entered `fn` is not run, since it would act in the caller's
    // network. The result is then a plain string: `contains("ok")` is false for it and it does not
    // equal true, so the callers' checks fail.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      out = Json("setns failed");
    } else {
      // An exception that leaves `fn` would end the whole process, because it cannot cross the
      // thread's start function. Gtest's ASSERT macros do not fit in `fn` either, as it returns a
      // value; hand the result back and check it outside.
      out = fn();
    }
    if (fd >= 0) ::close(fd);
  }).join();
  return out;
}

// A screenshot of an application's main window (taken from its namespace), kept in /tmp too.
void window_shot(RunningApp& app, const std::string& ns, const testing::TempDir& home, const std::string& name) {
  // The picture goes to the application's own home first, then to a name built from the same word:
  // "ended_beta_card_en" becomes /tmp/lan_drawer_ended_beta_card_en.png. Use a different word for
  // each shot, or a later one replaces the earlier.
  const auto file = home / (name + ".png");
  // Alpha's pictures take this path too. Its thread enters namespace a, where the test already is,
  // so the same call serves both applications.
  EXPECT_TRUE(in_namespace(ns, [&] { return app.snapshot("main", file); }).contains("ok")) << name;
  std::filesystem::copy_file(file, "/tmp/lan_drawer_" + name + ".png", std::filesystem::copy_options::overwrite_existing);
}

// Both homes are filled in before either application starts. The second application is returned
// through `beta` and belongs to the test, which has to destroy it from inside namespace b.
void LanDrawer::start_alpha_and_beta(std::unique_ptr<RunningApp>& beta, const std::string& beta_settings) {
  for (const testing::TempDir* home : {&home_, &other_}) {
    std::filesystem::create_directories(*home / ".pix_hub");
    std::ofstream(*home / ".pix_hub/lan-network-settings.json") << R"({"version":1,"enabled":true})";
  }
  std::ofstream(home_ / ".pix_hub/lan-device-name.txt") << "Alpha";
  std::ofstream(other_ / ".pix_hub/lan-device-name.txt") << "Beta";
  // Without settings given, no file is written and Beta starts with whatever the application uses
  // by itself.
  if (!beta_settings.empty()) std::ofstream(other_ / ".pix_hub/settings.json") << beta_settings;
  app_ = std::make_unique<RunningApp>(home_);
  ASSERT_TRUE(app_->connect()) << app_->log();
  // Beta is created on the thread inside b, so its process inherits that network. `beta` is set
  // before the connection is tried, so its log can be printed when the start fails; it stays empty
  // if the namespace could not be entered. The readiness wait is skipped when there is no
  // connection.
  ASSERT_EQ(in_namespace(net_->b(), [&] {
              beta = std::make_unique<RunningApp>(other_);
              return Json(beta->connect() && beta->wait_for([&] { return beta->window("main")["ready"] == true; }, 120s));
            }),
            true)
      << (beta ? beta->log() : "");
  // Alpha's window is checked after Beta's start, so it can go on loading in the meantime. Both
  // get 120 seconds, as two applications share the machine while they start.
  ASSERT_TRUE(app_->wait_for([&] { return app_->window("main")["ready"] == true; }, 120s)) << app_->log();
}

Json LanDrawer::eval_on_beta(RunningApp& beta, const std::string& script) {
  return in_namespace(net_->b(), [&] { return beta.eval("main", std::string(kPageHelpers) + kDrawerHelpers + script); });
}

// One long run through a pairing between two real windows: invite and accept, the lists on both
// sides, the sync tab with its sending rules, a growing scope announced to the member, the
// identity files, and the member's leaving. Each part needs the state of the one before, so a new
// step has to fit its place.
TEST_F(LanDrawer, TwoApplicationsPairFromTheirDrawersAndBothRememberTheOther) {
  std::unique_ptr<RunningApp> beta;
  start_alpha_and_beta(beta);
  if (HasFatalFailure()) return;
  const auto on_beta = [&](const std::string& script) { return eval_on_beta(*beta, script); };
  // A beginning for other scripts and not a complete one: it has no `return`, so the script added
  // after it goes on with the drawer open and at its place inside the window.
  const std::string open_drawer = R"(
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && drawer());
    await wait(() => { const r = drawer().getBoundingClientRect(); return r.width > 0 && r.right <= window.innerWidth + 1; });
  )";

  // Alpha invites Beta from its row: the same code shows on both cards.
  Json invited = page(open_drawer + R"(
    const row = await wait(() => device('Beta') && button(device('Beta'), '邀请连接') && device('Beta'), 60000);
    button(row, '邀请连接').click();
    return await wait(() => { const r = device('Beta'); const c = r && r.querySelector('[data-testid=pairing-code]');
                              return c && /^\d{6}$/.test(c.innerText) && c.innerText; }, 60000);)");
  // This script returned the code itself and not an object, so `invited["ok"]` can be compared
  // directly with the code on Beta's card.
  ASSERT_TRUE(invited.contains("ok")) << printable(invited) << app_->log();
  // Beta's drawer is opened after the invitation was sent, so the card has to be there for a user
  // who comes to look later.
  Json card = on_beta(open_drawer + R"(
    const card = await wait(() => document.querySelector('[data-testid=incoming-invitation]'), 60000);
    return { code: card.querySelector('[data-testid=pairing-code]').innerText, text: card.innerText,
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  ASSERT_TRUE(card.contains("ok")) << printable(card);
  EXPECT_EQ(card["ok"]["code"], invited["ok"]);
  EXPECT_NE(card["ok"]["text"].get<std::string>().find("Alpha 邀请你加入同步"), std::string::npos) << printable(card);
  // What joining shares, above the sending line that refers to it, and where it is changed.
  for (const char* part : {"加入后共享", "图片：识别文字、收藏、标注", "不共享：粘贴内容、文件", "加入后可在「同步与接收」中更改。"})
    EXPECT_NE(card["ok"]["text"].get<std::string>().find(part), std::string::npos) << part << " in " << printable(card);
  EXPECT_EQ(card["ok"]["faults"], Json::array());
  EXPECT_EQ(card["ok"]["raw"], Json::array());
  // Taken through the namespace thread like the other calls to Beta. An ASSERT, because the copy
  // on the next line needs the file.
  ASSERT_TRUE(in_namespace(net_->b(), [&] { return beta->snapshot("main", other_ / "card.png"); }).contains("ok"));
  std::filesystem::copy_file(other_ / "card.png", "/tmp/lan_drawer_two_beta_card.png",
                             std::filesystem::copy_options::overwrite_existing);

  // Tick and accept on Beta, then tick and confirm on Alpha.
  Json accepted = on_beta(R"(
    const card = document.querySelector('[data-testid=incoming-invitation]');
    card.querySelector('.ant-checkbox-input').click();
    await wait(() => !button(card, '接受并加入').disabled);
    button(card, '接受并加入').click();
    return true;)");
  ASSERT_TRUE(accepted.contains("ok")) << printable(accepted);
  // Beta's acceptance alone is not enough; Alpha's user has to vouch for the code as well. The row
  // is fetched again with `device('Beta')` for each use after the tick, in case it was redrawn.
  Json confirmed = page(R"(
    const row = device('Beta');
    row.querySelector('.ant-checkbox-input').click();
    await wait(() => !button(device('Beta'), '配对码一致，确认').disabled);
    button(device('Beta'), '配对码一致，确认').click();
    return true;)");
  ASSERT_TRUE(confirmed.contains("ok")) << printable(confirmed);

  // Both connected and remembered: each lists the other among its paired devices and its
  // title-bar button shows one connected device.
  const std::string connected = R"(
    await wait(() => [...drawer().querySelectorAll('.ant-list-item')].some((i) => i.innerText.includes(OTHER) && i.innerText.includes('解除配对')), 60000);
    // A device of this session is no longer offered for an invitation.
    await wait(() => !device(OTHER), 30000);
    const state = await wait(() => { const b = document.querySelector('.topbar [data-topbar-shortcut="6"]');
                                     return b.dataset.syncState === 'connected' && b.getAttribute('aria-label'); }, 60000);
    return { state, session: document.querySelector('.lan-session-state').innerText, faults: await layoutFaults(), raw: rawKeys(drawer()) };)";
  // Makes one script serve both windows by filling in the name of the other device. The name must
  // not hold a quote, which would end the script's string early, nor the word OTHER itself, which
  // would keep the loop from ending.
  const auto with_other = [&](const std::string& name) {
    std::string script = connected;
    // The 5 is the length of OTHER. With the name Beta, `includes(OTHER)` becomes
    // `includes('Beta')` and `device(OTHER)` becomes `device('Beta')`; the loop ends when `find`
    // meets no further one.
    for (std::size_t at; (at = script.find("OTHER")) != std::string::npos;) script.replace(at, 5, "'" + name + "'");
    return script;
  };
  // `state` in the result is the title-bar button's label, returned once its data attribute says
  // 'connected'; that is why the count of devices is looked for in it below.
  Json alpha_done = page(with_other("Beta"));
  ASSERT_TRUE(alpha_done.contains("ok")) << printable(alpha_done) << app_->log();
  Json beta_done = on_beta(with_other("Alpha"));
  ASSERT_TRUE(beta_done.contains("ok")) << printable(beta_done);
  // The inviting device hosts the group and the invited one is a member, so the two windows name
  // their sessions differently.
  EXPECT_EQ(alpha_done["ok"]["session"], "正在主持同步组");
  EXPECT_EQ(beta_done["ok"]["session"], "已连接");
  for (const Json* done : {&alpha_done, &beta_done}) {
    EXPECT_NE((*done)["ok"]["state"].get<std::string>().find("已连接 1 台设备"), std::string::npos) << done->dump();
    EXPECT_EQ((*done)["ok"]["faults"], Json::array());
    EXPECT_EQ((*done)["ok"]["raw"], Json::array());
  }
  EXPECT_TRUE(app_->snapshot("main", home_ / "two_alpha.png").contains("ok"));
  EXPECT_TRUE(in_namespace(net_->b(), [&] { return beta->snapshot("main", other_ / "two_beta.png"); }).contains("ok"));
  std::filesystem::copy_file(home_ / "two_alpha.png", "/tmp/lan_drawer_two_alpha.png",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(other_ / "two_beta.png", "/tmp/lan_drawer_two_beta.png",
                             std::filesystem::copy_options::overwrite_existing);
  // The sync-and-receive tab while hosting: the group's scope, what this device sends, the
  // interval (changed here, and the hub takes it) and the session box.
  Json tab = page(R"(
    [...document.querySelectorAll('.ant-tabs-tab')].find((x) => x.innerText.includes('同步与接收')).click();
    const tab = await wait(() => { const x = document.querySelector('[data-testid=lan-sync-tab]'); return x && x.offsetParent && x; });
    const select = tab.querySelector('.lan-sync-interval .ant-select');
    select.querySelector('.ant-select-selector, .ant-select-content, input').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    (await wait(() => [...document.querySelectorAll('.ant-select-item-option')].find((o) => o.innerText.trim() === '10 秒'))).click();
    await wait(async () => (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).intervalSeconds === 10, 30000);
    // The select is enabled again once the drawer has the hub's answer.
    await wait(() => !select.classList.contains('ant-select-disabled') && select.innerText.includes('10 秒'), 30000);
    const faults = [...tab.querySelectorAll('button, input, .ant-checkbox, .ant-radio, .ant-select')].filter((e) => e.offsetParent !== null)
        .filter((e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > window.innerWidth + 1; }).length;
    return { text: tab.innerText, faults, raw: rawKeys(tab),
             images: tab.querySelector('[data-category=images] .ant-checkbox-input').checked,
             paste: tab.querySelector('[data-category=paste] .ant-checkbox-input').checked };)");
  // The script opened the interval list with a mousedown, the event this select listens to, and
  // looked for the option in the whole document, since the list is drawn outside the tab. It
  // checked the back end's `intervalSeconds` as well as the text, so a value that changed just in
  // the window would not have passed.
  ASSERT_TRUE(tab.contains("ok")) << printable(tab);
  for (const char* text : {"共享范围", "本机发送什么", "新增即发送", "同步间隔", "断开连接", "发送的更改"})
    EXPECT_NE(tab["ok"]["text"].get<std::string>().find(text), std::string::npos) << text << printable(tab);
  // The tab has to agree with the card Beta saw when it was invited: images are shared, pasted
  // content is not.
  EXPECT_TRUE(tab["ok"]["images"].get<bool>());
  EXPECT_FALSE(tab["ok"]["paste"].get<bool>());
  // `faults` is a number in this script, where `layoutFaults` gives a list, so it is compared with
  // 0 and not with an empty array.
  EXPECT_EQ(tab["ok"]["faults"], 0);
  EXPECT_EQ(tab["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "two_alpha_sync.png").contains("ok"));
  std::filesystem::copy_file(home_ / "two_alpha_sync.png", "/tmp/lan_drawer_two_alpha_sync.png",
                             std::filesystem::copy_options::overwrite_existing);

  // What Alpha sends: only records with a chosen tag, picked from the tag list; a chosen
  // groups rule without groups is named. Then the local options: copying the paths of synced
  // images can be chosen while connected, files are not shared so their option says why.
  ASSERT_TRUE(page("return await __TESSMARK_IPC__.invoke('create_tag', { name: '工作' });").contains("ok"));
  // Each step its own call: a page call has a minute at most.
  const std::string in_tab = R"(
    const tab = document.querySelector('[data-testid=lan-sync-tab]');
    const sending = tab.querySelector('[data-testid=lan-sync-sending]');
    // The control's input once it can be used (each change disables the section until answered).
    const ready = (selector, label) => wait(() => {
      const w = [...sending.querySelectorAll(selector)].find((r) => r.innerText.trim() === label);
      const input = w && w.querySelector('input');
      return input && !input.disabled && input;
    }, 30000);
    const selection = async () => (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).scope.selection;
    // Clicks the control, then waits for the rule to show the change.
    const choose = async (selector, label, done) => {
      (await ready(selector, label)).click();
      await until(async () => done(await selection()), 30000);
      return true;
    };
  )";
  // Each page call is a script of its own, so the constants of `in_tab` have to be put in front
  // again for each step.
  const auto step = [&](const std::string& script) { return page(in_tab + script); };
  // A name for the failure message and the script for one control. Each script returns after the
  // back end's selection holds the change, and the next one waits for its control to be enabled,
  // so the clicks do not overtake each other.
  const std::pair<const char*, const char*> choices[] = {
      {"marked only", "return await choose('.ant-radio-wrapper', '只发送已标记的内容', (s) => s.markedOnly === true);"},
      {"tags rule", "return await choose('.ant-checkbox-wrapper', '带标签', (s) => s.tagsEnabled === true);"},
      {"chosen tags", "return await choose('.ant-radio-wrapper', '选择标签', (s) => s.allTags === false);"},
  };
  // The loop stops at the first step that fails, since the later ones rest on it, and `what` tells
  // which one it was.
  for (const auto& [what, script] : choices) ASSERT_TRUE(step(script).contains("ok")) << what;
  // The notice about the missing tags is read before the picker is opened, while the rule is on
  // and no tag is chosen. The pick is then awaited as exactly one name in the back end's list, so
  // an extra tag would not pass.
  Json picked = step(R"(
    const empty = sending.innerText.includes('未选择标签');
    const picker = await wait(() => { const p = sending.querySelector('.lan-sync-tag-picker'); return p && !p.classList.contains('ant-select-disabled') && p; });
    picker.querySelector('.ant-select-selector, .ant-select-content, input').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    (await wait(() => [...document.querySelectorAll('.ant-select-item-option')].find((o) => o.innerText.trim() === '工作'), 30000)).click();
    await until(async () => JSON.stringify((await selection()).tagNames) === '["工作"]', 30000);
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    return empty;)");
  ASSERT_TRUE(picked.contains("ok")) << printable(picked);
  EXPECT_TRUE(picked["ok"].get<bool>()) << "a tags rule without tags is named";
  // The same two clicks for groups, but no group is picked afterwards. The next script relies on
  // this: it waits for the notice that none is chosen.
  const std::pair<const char*, const char*> groups[] = {
      {"groups rule", "return await choose('.ant-checkbox-wrapper', '在组合中', (s) => s.groups === true);"},
      {"chosen groups", "return await choose('.ant-radio-wrapper', '选择组合', (s) => s.allGroups === false);"},
  };
  for (const auto& [what, script] : groups) ASSERT_TRUE(step(script).contains("ok")) << what;
  // The local options are tested while the group runs. The click on the images option is a toggle
  // and the script waits for the setting to be true, so it has to be off before. The files option
  // is read but not touched.
  Json marks = step(R"(
    await wait(() => sending.innerText.includes('未选择组合'));
    const local = tab.querySelector('[data-testid=lan-sync-local]');
    // Copying synced images' paths can be chosen while connected (the wait fails otherwise).
    const images = await wait(() => { const i = local.querySelector('[data-copy-category=images] input'); return i && !i.disabled && i; }, 30000);
    const files = local.querySelector('[data-copy-category=files]');
    images.click();
    await until(async () => (await __TESSMARK_IPC__.invoke('load_settings', {})).lan_sync_copy_received_image_paths === true, 30000);
    local.scrollIntoView();
    await wait(atRest, 30000);
    const faults = [...tab.querySelectorAll('button, input, .ant-checkbox, .ant-radio, .ant-select')].filter((e) => e.offsetParent !== null)
        .filter((e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > window.innerWidth + 1; }).length;
    return { sending: sending.innerText, selection: await selection(),
             files: files.innerText, filesDisabled: files.querySelector('input').disabled, local: local.innerText,
             faults, raw: rawKeys(tab) };)");
  ASSERT_TRUE(marks.contains("ok")) << printable(marks) << app_->log();
  const Json& m = marks["ok"];
  // Read after the group steps, so it also shows that the tag chosen earlier was kept when the
  // other rules changed.
  EXPECT_EQ(m["selection"]["tagNames"], Json::array({"工作"}));
  EXPECT_EQ(m["selection"]["allGroups"], false);
  EXPECT_EQ(m["selection"]["markedOnly"], true);
  // Files are outside the group's scope at this point, which is why their option is disabled and
  // its text points to the place where they are switched on.
  EXPECT_TRUE(m["filesDisabled"].get<bool>());
  EXPECT_NE(m["files"].get<std::string>().find("先在上方开启「文件」。"), std::string::npos) << printable(m);
  // Compared without white space: a two-character button label is drawn spaced out.
  std::string local = m["local"];
  // The cast is needed because the bytes of Chinese text are above 127 and may be negative as
  // plain char, for which `isspace` is undefined. Such bytes are no white space in the C locale,
  // so the characters stay whole: "试 听" becomes "试听".
  std::erase_if(local, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  for (const char* text : {"保存收到的文字", "自动同步后复制路径", "接收提示音", "试听"})
    EXPECT_NE(local.find(text), std::string::npos) << text << printable(m);
  EXPECT_EQ(m["faults"], 0);
  EXPECT_EQ(m["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "two_alpha_local.png").contains("ok"));
  std::filesystem::copy_file(home_ / "two_alpha_local.png", "/tmp/lan_drawer_two_alpha_local.png",
                             std::filesystem::copy_options::overwrite_existing);

  // Alpha shares files too: Beta, looking at its devices, is told for a while what the group
  // shares now, and its button there opens this device's sending settings.
  ASSERT_TRUE(page(R"(
    const tab = document.querySelector('[data-testid=lan-sync-tab]');
    tab.querySelector('[data-category=files] .ant-checkbox-input').click();
    await until(async () => (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).scope.files === true, 30000);
    return true;)").contains("ok"));
  // The notice goes away by itself, so one call finds it, checks it and reads it. The point probed
  // is its centre: a box at left 600 and top 20, 300 wide and 80 high, is probed at (750, 60), and
  // what lies on top there has to be part of the notice.
  Json grown = on_beta(R"(
    [...document.querySelectorAll('.ant-tabs-tab')].find((x) => x.innerText.includes('连接设备')).click();
    const notice = await wait(() => [...document.querySelectorAll('.ant-notification-notice')].find((n) => n.innerText.includes('共享范围已扩大')), 60000);
    // Seen: at rest inside the window and on top of the drawer.
    await wait(() => {
      const r = notice.getBoundingClientRect();
      if (r.width === 0 || r.left < 0 || r.right > window.innerWidth + 1 || r.bottom > window.innerHeight + 1) return false;
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!top || !notice.contains(top)) return false;
      // Its fade-in over: every box up to the body fully opaque.
      for (let e = notice; e && e !== document.body; e = e.parentElement)
        if (getComputedStyle(e).opacity !== '1' || /-(appear|enter)/.test(e.className)) return false;
      return true;
    }, 30000);
    return { text: notice.innerText, raw: rawKeys(notice) };)");
  ASSERT_TRUE(grown.contains("ok")) << printable(grown);
  // The text names what was added and how this device sends, so Beta's user can tell what will now
  // leave the device.
  EXPECT_NE(grown["ok"]["text"].get<std::string>().find("共享范围已扩大：文件。本机使用「新增即发送」"), std::string::npos) << printable(grown);
  EXPECT_EQ(grown["ok"]["raw"], Json::array());
  EXPECT_TRUE(in_namespace(net_->b(), [&] { return beta->snapshot("main", other_ / "two_beta_grown.png"); }).contains("ok"));
  std::filesystem::copy_file(other_ / "two_beta_grown.png", "/tmp/lan_drawer_two_beta_grown.png",
                             std::filesystem::copy_options::overwrite_existing);
  // The notice is looked up again, since elements found by one script are not kept for the next.
  // Being displayed is not enough for the section: its top has to lie within the window's height,
  // which shows that the button also scrolled to it.
  Json sending = on_beta(R"(
    const notice = [...document.querySelectorAll('.ant-notification-notice')].find((n) => n.innerText.includes('共享范围已扩大'));
    button(notice, '查看本机发送设置').click();
    const section = await wait(() => { const s = document.querySelector('[data-testid=lan-sync-sending]'); return s && s.offsetParent && s; }, 60000);
    await wait(() => { const r = section.getBoundingClientRect(); return r.top >= 0 && r.top < window.innerHeight; }, 60000);
    return { active: document.querySelector('.drawer-sync .ant-tabs-tab-active').innerText, text: section.innerText };)");
  ASSERT_TRUE(sending.contains("ok")) << printable(sending);
  EXPECT_NE(sending["ok"]["active"].get<std::string>().find("同步与接收"), std::string::npos) << printable(sending);
  EXPECT_NE(sending["ok"]["text"].get<std::string>().find("本机发送什么"), std::string::npos) << printable(sending);

  // Remembered in each device's identity file under the other's device id.
  const std::string alpha_id = page("return (await __TESSMARK_IPC__.invoke('get_lan_discovery_status', {})).deviceId;")["ok"];
  // Kept as JSON and checked before use: if the call to Beta failed this is null, and turning it
  // into a string at once would throw.
  const Json beta_id = on_beta("return (await __TESSMARK_IPC__.invoke('get_lan_discovery_status', {})).deviceId;")["ok"];
  ASSERT_TRUE(beta_id.is_string());
  // The ids are crossed: Alpha's file has to hold Beta's id and Beta's file Alpha's. Looking for a
  // device's own id in its file would prove nothing about the pairing.
  EXPECT_NE(lan_sync::netns::read_text(home_ / ".pix_hub/lan-device-identity.json").find(beta_id.get<std::string>()), std::string::npos);
  EXPECT_NE(lan_sync::netns::read_text(other_ / ".pix_hub/lan-device-identity.json").find(alpha_id), std::string::npos);
  // Beta disconnects from its session box: it stops, and the host's group is down to itself.
  Json left = on_beta(R"(
    [...document.querySelectorAll('.ant-tabs-tab')].find((x) => x.innerText.includes('同步与接收')).click();
    (await wait(() => { const b = document.querySelector('.lan-sync-disconnect'); return b && b.offsetParent && b; })).click();
    const modal = await wait(() => [...document.querySelectorAll('.ant-modal-confirm')].find((m) => m.innerText.includes('断开连接？')));
    (await wait(() => modal.querySelector('.ant-modal-confirm-btns .ant-btn-primary'))).click();
    await wait(async () => (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).state === 'stopped', 30000);
    await wait(() => !document.querySelector('.lan-sync-disconnect'));
    return true;)");
  // The script first waited for the back end to report 'stopped' and then for the button to go, so
  // both the session and the window had reached the end.
  EXPECT_TRUE(left.contains("ok")) << printable(left);
  // `peers` counts the device itself, so a length of 1 means that the host is alone in its group
  // again.
  Json alone = page(R"(
    await wait(async () => (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).peers.length === 1, 30000);
    return true;)");
  EXPECT_TRUE(alone.contains("ok")) << printable(alone);
  // Destroyed on a thread inside namespace b, where its bridge can be reached. Left to the end of
  // the test, the destructor would run on the thread in namespace a.
  in_namespace(net_->b(), [&] {
    beta.reset();
    return Json();
  });
}

// Three invitations from Alpha's drawer to Beta's that end without a session: Beta declines
// the first, Alpha withdraws the second, nobody answers the third for its minute. Each side
// shows the outcome as its user reads it; Beta's window is in English.
TEST_F(LanDrawer, TwoApplicationsSeeADeclinedAWithdrawnAndAnExpiredInvitation) {
  std::unique_ptr<RunningApp> beta;
  // The different languages make a text from the wrong window show up at once, as the two sides
  // are checked for Chinese and English sentences.
  start_alpha_and_beta(beta, R"({"language":"en_US"})");
  if (HasFatalFailure()) return;
  const auto on_beta = [&](const std::string& script) { return eval_on_beta(*beta, script); };
  const auto shot = window_shot;
  // Complete in itself, with a `return` at the end, so both windows can run it once before the
  // invitations start; the drawers then stay open for the whole test.
  const std::string open_drawer = R"(
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && drawer());
    await wait(atRest, 60000);
    return true;)";
  ASSERT_TRUE(page(open_drawer).contains("ok"));
  ASSERT_TRUE(on_beta(open_drawer).contains("ok"));
  // Alpha invites Beta from its row (the first time, or again); Beta's card shows up.
  const auto invite = [&](const char* label) {
    // `dump` turns the label into a quoted and escaped string literal for the script, so 邀请连接
    // arrives as "邀请连接". The label has to be the one the row shows now: the first invitation and a
    // repeated one have different buttons.
    Json sent = page("const LABEL = " + Json(label).dump() + ";" + R"(
      const row = await wait(() => device('Beta') && button(device('Beta'), LABEL) && device('Beta'), 60000);
      button(row, LABEL).click();
      await wait(() => { const c = device('Beta').querySelector('[data-testid=pairing-code]'); return c && /^\d{6}$/.test(c.innerText); }, 60000);
      return true;)");
    // EXPECT and not ASSERT, as the lambda returns a string and an ASSERT would need it to return
    // nothing.
    EXPECT_TRUE(sent.contains("ok")) << label << printable(sent) << app_->log();
    Json card = on_beta(R"(
      const card = await wait(() => document.querySelector('[data-testid=incoming-invitation]'), 60000);
      return card.innerText;)");
    EXPECT_TRUE(card.contains("ok")) << printable(card);
    // Gives an empty text when the script failed, so the caller's search fails with a message and
    // no exception is thrown.
    return card.value("ok", Json("")).get<std::string>();
  };
  // The outcome Alpha's row and Beta's recent list show once the invitation ended.
  const auto outcome = [&](const char* alpha_text, const std::vector<std::string>& beta_texts) {
    // The state has to equal the text exactly, so a state that merely contains it does not pass.
    // When it fits, the wait returns the row, in which the button for a new invitation is then
    // looked for.
    Json alpha = page(std::string("const TEXT = ") + Json(alpha_text).dump() + R"(;
      const row = await wait(() => device('Beta') && device('Beta').querySelector('[data-testid=lan-device-state]').innerText === TEXT && device('Beta'), 60000);
      return { again: !!button(row, '重新邀请'), faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
    EXPECT_TRUE(alpha.contains("ok")) << alpha_text << printable(alpha);
    // The comparison with true holds up when the script failed: the value is then null and the
    // check fails, where `get<bool>` would throw.
    EXPECT_TRUE(alpha["ok"]["again"] == true) << printable(alpha);
    EXPECT_EQ(alpha["ok"]["faults"], Json::array());
    EXPECT_EQ(alpha["ok"]["raw"], Json::array());
    // The two waits add up to 50 seconds and stay under the minute a page call has. When one runs
    // out, the catch returns the drawer's text and the invitations the back end knows, so the
    // failure shows what was there instead.
    Json mine = on_beta(std::string("const TEXTS = ") + Json(beta_texts).dump() + R"(;
      try {
        // Short waits (a page call has a minute): the card goes, the outcome shows.
        await until(async () => !document.querySelector('[data-testid=incoming-invitation]'), 40000);
        // The newest outcome comes first.
        const shows = (e) => e && TEXTS.some((text) => e.innerText.includes(text));
        await until(async () => shows(document.querySelector('.lan-ended')), 10000);
        const ended = document.querySelector('.lan-ended');
        return { text: ended.innerText, faults: await layoutFaults(), raw: rawKeys(drawer()) };
      } catch (e) {
        return { failed: String(e), text: drawer().innerText, invitations: (await __TESSMARK_IPC__.invoke('get_lan_discovery_status', {})).invitations };
      })");
    // A script that ended in its catch also returns under "ok", so the `failed` key has to be
    // checked as well. One of the given texts is enough for Beta's entry.
    EXPECT_TRUE(mine.contains("ok") && !mine["ok"].contains("failed")) << beta_texts[0] << printable(mine);
    EXPECT_EQ(mine["ok"]["faults"], Json::array());
    EXPECT_EQ(mine["ok"]["raw"], Json::array());
  };

  // The card's text comes back from the lambda, and this first time it is checked for the English
  // sentence with Alpha's name.
  const std::string first = invite("邀请连接");
  EXPECT_NE(first.find("Alpha invites you to sync"), std::string::npos) << first;
  shot(*beta, net_->b(), other_, "ended_beta_card_en");
  // Beta's window is in English, so its button is found by the English word; Alpha's buttons are
  // found by their Chinese labels.
  Json declined = on_beta(R"(
    button(document.querySelector('[data-testid=incoming-invitation]'), 'Reject').click();
    return true;)");
  ASSERT_TRUE(declined.contains("ok")) << printable(declined);
  // This also waits until Beta's card is gone and Alpha's row offers a new invitation, which the
  // next call needs for its button.
  outcome("对方已拒绝", {"You declined the request"});
  shot(*app_, net_->a(), home_, "ended_alpha_declined");
  shot(*beta, net_->b(), other_, "ended_beta_declined_en");

  // The row now has an ended invitation, so its button has the other label. The card's text is not
  // needed again and is dropped.
  invite("重新邀请");
  // Beta has seen the card by now, because `invite` returns after reading it; the withdrawal
  // therefore has to take a visible card away.
  Json withdrawn = page(R"(
    button(device('Beta'), '撤销邀请').click();
    return true;)");
  ASSERT_TRUE(withdrawn.contains("ok")) << printable(withdrawn);
  outcome("已撤销", {"Withdrawn"});
  shot(*app_, net_->a(), home_, "ended_alpha_withdrawn");

  // Nobody answers: after its minute Alpha calls it expired. Beta got it a moment later, so
  // Alpha's side ends the pairing first; Beta still tells its user that it expired.
  invite("重新邀请");
  // Asked again and again from here and not awaited in one script, since the expiry can take
  // longer than the minute a page call has. A row that is gone or a call that failed counts as not
  // yet.
  const auto expired_shown = [&] {
    Json j = page(R"(return device('Beta') && device('Beta').querySelector('[data-testid=lan-device-state]').innerText;)");
    return j.contains("ok") && j["ok"] == "对方未响应，邀请已过期";
  };
  // EXPECT lets the test go on to `outcome`, whose messages show both sides even when the expected
  // text did not come in time.
  EXPECT_TRUE(app_->wait_for(expired_shown, 120s));
  outcome("对方未响应，邀请已过期", {"The request expired before you answered"});
  shot(*app_, net_->a(), home_, "ended_alpha_expired");
  shot(*beta, net_->b(), other_, "ended_beta_expired_en");
  in_namespace(net_->b(), [&] {
    beta.reset();
    return Json();
  });
}

// Device management from the drawer: both automatic switches off, one remembered device
// forgotten, the group left, then after a restart the files decide what the drawer shows;
// the id reset and network access switched off last.
TEST_F(LanDrawer, ForgettingLeavingResettingAndBothSwitchesShowInFilesAndAfterARestart) {
  // Ids of 32 characters, 31 zeros and a last letter. The own id is known beforehand, so the test
  // can check that it lasts through a restart and changes with the reset.
  const std::string own = std::string(31, '0') + "a", desk = std::string(31, '0') + "d",
                    laptop = std::string(31, '0') + "e";
  const std::string data = home_ / ".pix_hub";
  std::filesystem::create_directories(data);
  // The application's own function writes the file, so the test follows its format when that
  // changes. Both devices are remembered, but Desk alone is also a member of the group recorded
  // below.
  std::ofstream(data + "/lan-device-identity.json")
      << lan_sync::trust_store_serialize({1, own, {{desk, "Desk"}, {laptop, "Laptop"}}});
  // An empty room is passed at the end so that `record.room->` below has an object to fill.
  lan_sync::GroupRecoveryRecord record{1, own, true, true, false, {}, lan_sync::Room{}};
  record.room->secret = std::string(64, '7');
  // The same 32 characters are used for this device's entry in the members, so the record agrees
  // with itself about who this device is in the room.
  record.room->local_peer = std::string(32, '1');
  record.room->members[own] = {own, std::string(32, '1'), "Alpha", {}};
  record.room->members[desk] = {desk, std::string(32, '2'), "Desk", {"10.68.0.9:4100"}};
  ASSERT_TRUE(lan_sync::group_recovery_write_file(data, record));
  // Reads and parses the file anew on each call, so a check sees what the application has written
  // by then. Text that does not parse gives null.
  const auto file = [&](const std::string& name) { return json_parse(lan_sync::netns::read_text(data + "/" + name)).value_or(Json()); };
  // Called after the files are in place. It adds the network switch and the device's name to the
  // same directory and leaves the two files above as they are.
  start_alpha();
  if (HasFatalFailure()) return;
  // `row` finds a setting by how its text begins. `confirm` picks the dialog by its title, presses
  // the last of its buttons and waits until it has gone, so the next step does not click through a
  // closing dialog. `remembered` tells paired devices from other list items by their unpair
  // button.
  constexpr const char* kManage = R"(
    const row = (label) => [...drawer().querySelectorAll('.lan-row')].find((r) => r.innerText.trim().startsWith(label));
    const discovery = () => __TESSMARK_IPC__.invoke('get_lan_discovery_status', {});
    // Confirms the open confirmation whose title holds `title`.
    const confirm = async (title) => {
      const modal = await wait(() => [...document.querySelectorAll('.ant-modal-confirm')].find((m) => m.offsetParent && m.innerText.includes(title)));
      const buttons = modal.querySelectorAll('.ant-modal-confirm-btns button');
      buttons[buttons.length - 1].click();
      await wait(() => !modal.offsetParent || !document.body.contains(modal));
    };
    const remembered = () => [...drawer().querySelectorAll('.ant-list-item')].map((i) => i.innerText).filter((x) => x.includes('解除配对'));
  )";
  const auto manage = [&](const std::string& script) { return page(std::string(kManage) + script); };
  // Run before and after the restart, so both reports have the same fields and can be compared.
  // The rejoin button has to settle at "a previous group and no session running": with a
  // remembered group it shows while stopped and goes while hosting; without one it stays away.
  const std::string open_drawer = R"(
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && drawer());
    await wait(atRest, 30000);
    await wait(() => remembered().length > 0 && row('启动时自动连接'), 30000);
    // Started with the remembered room, the device may already host it alone (no other member
    // answered within the election wait): the drawer offers the rejoin of a remembered group
    // exactly while no session runs.
    const running = async () => ['connected', 'hosting'].includes((await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).state);
    const previous = async () => (await discovery()).hasPreviousGroup;
    const rejoin = () => !!document.querySelector('[data-testid=lan-rejoin]');
    await until(async () => rejoin() === ((await previous()) && !(await running())), 30000);
    return { remembered: remembered(), rejoin: rejoin(), running: await running(), previous: await previous(),
             connect: row('启动时自动连接').querySelector('.ant-switch').getAttribute('aria-checked'),
             repair: row('自动修复连接').querySelector('.ant-switch').getAttribute('aria-checked'),
             id: document.querySelector('[data-testid=lan-device-id]').innerText, raw: rawKeys(drawer()) };)";
  Json before = manage(open_drawer);
  ASSERT_TRUE(before.contains("ok")) << printable(before) << app_->log();
  EXPECT_EQ(before["ok"]["remembered"].size(), 2u) << printable(before);
  EXPECT_TRUE(before["ok"]["previous"].get<bool>());
  // With a previous group, the rule awaited by the script comes down to rejoin being the opposite
  // of running. The test cannot know which of the two it will meet, so it checks that they differ.
  EXPECT_NE(before["ok"]["rejoin"].get<bool>(), before["ok"]["running"].get<bool>()) << printable(before);
  // The value is the `aria-checked` attribute, a string, so it is compared with "true" in quotes.
  EXPECT_EQ(before["ok"]["connect"], "true");
  EXPECT_EQ(before["ok"]["repair"], "true");

  // The switches are changed one after the other, and each has to be neither disabled nor loading
  // before the click. The switch is fetched anew while waiting for 'false'. The back end's own
  // values are returned at the end, so the window's picture is not the sole evidence.
  Json switched = manage(R"(
    for (const label of ['启动时自动连接', '自动修复连接']) {
      const s = await wait(() => { const x = row(label).querySelector('.ant-switch'); return !x.disabled && !x.classList.contains('ant-switch-loading') && x; }, 30000);
      s.click();
      await until(async () => row(label).querySelector('.ant-switch').getAttribute('aria-checked') === 'false', 20000);
    }
    const s = await discovery();
    return { autoConnect: s.autoConnect, autoRepair: s.autoRepair };)");
  ASSERT_TRUE(switched.contains("ok")) << printable(switched);
  EXPECT_EQ(switched["ok"]["autoConnect"], false) << printable(switched);
  EXPECT_EQ(switched["ok"]["autoRepair"], false) << printable(switched);
  // The change has to be in the file already, as the restart further down starts from it.
  EXPECT_FALSE(file("lan-group-recovery.json")["startup"].get<bool>());
  EXPECT_FALSE(file("lan-group-recovery.json")["enabled"].get<bool>());

  // Forgetting and leaving both ask first, and for each the script waits for the back end and then
  // for the window. Laptop stays in the list, which shows that forgetting Desk removed one device
  // and that leaving the group did not remove the other.
  Json forgot = manage(R"(
    const item = [...drawer().querySelectorAll('.ant-list-item')].find((i) => i.innerText.includes('Desk'));
    button(item, '解除配对').click();
    await confirm('解除与「Desk」的配对？');
    await until(async () => (await discovery()).rememberedDevices.length === 1, 20000);
    await wait(() => remembered().length === 1);
    button(drawer(), '退出同步组').click();
    await confirm('退出同步组？');
    await until(async () => !(await discovery()).hasPreviousGroup, 20000);
    await wait(() => !document.querySelector('[data-testid=lan-rejoin]'));
    await wait(atRest, 30000);
    return { remembered: remembered(), faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  ASSERT_TRUE(forgot.contains("ok")) << printable(forgot);
  // An ASSERT, because the next line reads the first entry and there has to be one.
  ASSERT_EQ(forgot["ok"]["remembered"].size(), 1u) << printable(forgot);
  EXPECT_NE(forgot["ok"]["remembered"][0].get<std::string>().find("Laptop"), std::string::npos) << printable(forgot);
  EXPECT_EQ(forgot["ok"]["faults"], Json::array());
  EXPECT_EQ(forgot["ok"]["raw"], Json::array());
  EXPECT_EQ(file("lan-device-identity.json")["peers"].size(), 1u);
  Json left = file("lan-group-recovery.json");
  // Leaving is written down and not just a deletion: the room is null and the `left` flag is set,
  // so the next start can tell that the group was left.
  EXPECT_TRUE(left["room"].is_null()) << printable(left);
  EXPECT_TRUE(left["left"].get<bool>());
  EXPECT_TRUE(app_->snapshot("main", home_ / "managed.png").contains("ok"));
  std::filesystem::copy_file(home_ / "managed.png", "/tmp/lan_drawer_managed.png", std::filesystem::copy_options::overwrite_existing);

  // A restart: the drawer shows what the files say.
  app_.reset();
  std::filesystem::remove(home_ / "bridge.json");  // the last application's, read before the next one writes its own
  // `start_alpha` is not used here, as it would write the network switch and the name again; the
  // application has to start from the files the last one left.
  app_ = std::make_unique<RunningApp>(home_);
  ASSERT_TRUE(app_->connect()) << app_->log();
  ASSERT_TRUE(app_->wait_for([&] { return app_->window("main")["ready"] == true; })) << app_->log();
  // The same script works here because it waits for at least one remembered device, and Laptop is
  // still there.
  Json after = manage(open_drawer);
  ASSERT_TRUE(after.contains("ok")) << printable(after) << app_->log();
  EXPECT_EQ(after["ok"]["remembered"].size(), 1u) << printable(after);
  // No previous group means neither a rejoin button nor a session started by itself, so all three
  // values have to be false.
  EXPECT_FALSE(after["ok"]["rejoin"].get<bool>());
  EXPECT_FALSE(after["ok"]["previous"].get<bool>());
  EXPECT_FALSE(after["ok"]["running"].get<bool>());
  EXPECT_EQ(after["ok"]["connect"], "false");
  EXPECT_EQ(after["ok"]["repair"], "false");
  // The device kept its id through the restart, so the change checked next can be put down to the
  // reset.
  EXPECT_NE(after["ok"]["id"].get<std::string>().find(own), std::string::npos) << printable(after);
  EXPECT_EQ(after["ok"]["raw"], Json::array());

  // The old id is put into the script as a quoted literal. The script waits for the back end to
  // report another id, then for the drawer to show it, and returns the new one for the checks of
  // the files.
  Json reset = manage(R"(
    button(drawer(), '重置设备 ID').click();
    await confirm('重置设备 ID？');
    await until(async () => (await discovery()).deviceId !== )" + Json(own).dump() + R"(, 20000);
    const id = (await discovery()).deviceId;
    await wait(() => document.querySelector('[data-testid=lan-device-id]').innerText.includes(id));
    return id;)");
  ASSERT_TRUE(reset.contains("ok")) << printable(reset);
  // The id is stored in two files, and both have to carry the new one.
  EXPECT_EQ(file("lan-device-identity.json")["id"], reset["ok"]);
  EXPECT_EQ(file("lan-group-recovery.json")["deviceId"], reset["ok"]);
  EXPECT_FALSE(file("lan-group-recovery.json")["enabled"].get<bool>()) << "the switches survive a reset";

  // This comes last because the checks before it need the network switched on. The title-bar
  // button has to follow the drawer to 'disabled'.
  Json off = manage(R"(
    row('启用局域网同步').querySelector('.ant-switch').click();
    await confirm('关闭局域网同步？');
    await until(async () => (await discovery()).state === 'disabled', 20000);
    await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]').dataset.syncState === 'disabled');
    return true;)");
  ASSERT_TRUE(off.contains("ok")) << printable(off);
  // Compared as a whole, character by character, with the form `start_alpha` wrote, where
  // `enabled` was still true.
  EXPECT_EQ(lan_sync::netns::read_text(data + "/lan-network-settings.json"), R"({"version":1,"enabled":false})");
}

// Hosting from the drawer's session part: the group starts with its link shown, the
// independent peer joins it by that link and appears among the group's devices, and the
// stop, asked first because another device would lose the group, ends it.
TEST_F(LanDrawer, HostingFromTheDrawerShowsTheJoinedPeerAndStopsAfterTheConfirmation) {
  start_alpha();
  if (HasFatalFailure()) return;
  // `sessionFaults` measures the session part's own controls, the mode switch included, and lists
  // the ones that reach beyond the window by more than a pixel. It is called after `settled`,
  // since during the slide the whole drawer may still be outside.
  constexpr const char* kSession = R"(
    const session = () => document.querySelector('.lan-session');
    // The drawer at rest: its slide (a motion class while it runs) over and inside the window.
    const settled = () => {
      const w = document.querySelector('.drawer-sync .ant-drawer-content-wrapper');
      if (!w || /motion/.test(w.className)) return false;
      const r = w.getBoundingClientRect();
      return r.width > 0 && r.right <= window.innerWidth + 1;
    };
    const sessionFaults = () => [...session().querySelectorAll('button, input, textarea, .ant-segmented')]
        .filter((e) => e.offsetParent !== null)
        .filter((e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > window.innerWidth + 1; })
        .map((e) => e.outerHTML.slice(0, 80));
  )";
  // Goes through `page`, so the general helpers come first, then the drawer's, then these, and the
  // script last.
  const auto session_page = [&](const std::string& script) { return page(std::string(kSession) + script); };

  // The label is read before the click, because the start button belongs to the stopped state.
  // `settled` is awaited a second time before measuring, as the panel has new content once it
  // hosts.
  Json hosting = session_page(R"(
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && session());
    await wait(settled, 60000);
    await wait(() => session().dataset.lanState === 'stopped', 60000);
    const start = await wait(() => session().querySelector('.lan-session-start'));
    const label = start.innerText.trim();
    start.click();
    await wait(() => session().dataset.lanState === 'hosting', 60000);
    const link = await wait(() => { const i = session().querySelector('.lan-session-invitation textarea'); return i && i.value; });
    await wait(settled, 60000);
    return { label, link, text: session().innerText, stop: !!session().querySelector('.lan-session-stop'),
             faults: sessionFaults(), raw: rawKeys(session()) };)");
  ASSERT_TRUE(hosting.contains("ok")) << printable(hosting) << app_->log();
  const Json& h = hosting["ok"];
  EXPECT_EQ(h["label"], "创建同步组并生成邀请链接");
  const std::string link = h["link"];
  // A member takes this link as it is, and the peer below is started with it unchanged; so the
  // scheme in front has to be there.
  EXPECT_TRUE(link.starts_with("tessmark-sync://")) << "the shown link is one a member can join";
  EXPECT_TRUE(h["stop"].get<bool>());
  EXPECT_EQ(h["faults"], Json::array());
  EXPECT_EQ(h["raw"], Json::array());
  // The link carries the group secret: the application's log never shows it.
  EXPECT_EQ(app_->log().find(link), std::string::npos);
  EXPECT_TRUE(app_->snapshot("main", home_ / "hosting.png").contains("ok"));
  std::filesystem::copy_file(home_ / "hosting.png", "/tmp/lan_drawer_hosting.png",
                             std::filesystem::copy_options::overwrite_existing);

  const std::string labels = other_ / "labels.json";
  lan_sync::netns::write_our_labels(labels);
  // 600 heartbeats at half a second each keep the peer in the group for about 300 seconds, far
  // longer than one of the 60-second waits below. It must not leave by itself, or the stop would
  // have no other device to ask about.
  Child member(net_->b(), {kPython, kPeerDir + "/lanpeer.py", "join", link, "--name", "Peer B", "--heartbeats", "600",
                           "--heartbeat-every", "0.5", "--labels", labels});
  // The peer's own word that it joined, awaited before the drawer is searched for its name.
  Json joined = member.event("joined", 60s);
  ASSERT_TRUE(joined.is_object()) << app_->log();
  // The name has to travel from the peer through the host's member list to the window, so it is
  // waited for and not read at once.
  Json shown = session_page(R"(
    await wait(() => session().innerText.includes('Peer B'), 60000);
    await wait(settled, 60000);
    return { text: session().innerText, faults: sessionFaults(), raw: rawKeys(session()) };)");
  ASSERT_TRUE(shown.contains("ok")) << printable(shown);
  EXPECT_NE(shown["ok"]["text"].get<std::string>().find("Alpha"), std::string::npos) << printable(shown);
  EXPECT_EQ(shown["ok"]["faults"], Json::array());
  EXPECT_EQ(shown["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "member.png").contains("ok"));
  std::filesystem::copy_file(home_ / "member.png", "/tmp/lan_drawer_hosting_member.png",
                             std::filesystem::copy_options::overwrite_existing);

  // The dialog is read and left open: the state is taken while the question is unanswered, and the
  // next script presses the button in it.
  Json asked = session_page(R"(
    session().querySelector('.lan-session-stop').click();
    const modal = await wait(() => document.querySelector('.ant-modal-confirm'));
    return { text: modal.innerText, state: session().dataset.lanState, raw: rawKeys(modal) };)");
  ASSERT_TRUE(asked.contains("ok")) << printable(asked);
  EXPECT_NE(asked["ok"]["text"].get<std::string>().find("断开连接？"), std::string::npos) << printable(asked);
  EXPECT_EQ(asked["ok"]["state"], "hosting") << "nothing stops before the confirmation";
  EXPECT_EQ(asked["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "confirm.png").contains("ok"));
  std::filesystem::copy_file(home_ / "confirm.png", "/tmp/lan_drawer_hosting_confirm.png",
                             std::filesystem::copy_options::overwrite_existing);
  // Starts from the dialog the last script left open. `every` is also true for an empty list, so
  // it makes no difference whether the closed dialog is hidden or taken out of the page.
  Json stopped = session_page(R"(
    const modal = document.querySelector('.ant-modal-confirm');
    const ok = modal.querySelector('.ant-btn-primary');
    ok.click();
    await wait(() => session().dataset.lanState === 'stopped', 60000);
    await wait(() => session().querySelector('.lan-session-start'));
    // The confirmation gone from the window (its closing fade over).
    await wait(() => [...document.querySelectorAll('.ant-modal-confirm')].every((m) => m.offsetParent === null), 60000);
    await wait(settled, 60000);
    return { text: session().innerText, link: !!session().querySelector('.lan-session-invitation'),
             status: await __TESSMARK_IPC__.invoke('get_lan_sync_status', {}) };)");
  ASSERT_TRUE(stopped.contains("ok")) << printable(stopped);
  EXPECT_FALSE(stopped["ok"]["link"].get<bool>());
  EXPECT_EQ(stopped["ok"]["status"]["state"], "stopped");
  // The peer has to be gone from the back end's list and, two lines down, from the panel's text
  // too; its name left standing there would look like a running group.
  EXPECT_TRUE(stopped["ok"]["status"]["peers"].empty());
  EXPECT_EQ(stopped["ok"]["text"].get<std::string>().find("Peer B"), std::string::npos) << printable(stopped);
  EXPECT_TRUE(app_->snapshot("main", home_ / "stopped.png").contains("ok"));
  std::filesystem::copy_file(home_ / "stopped.png", "/tmp/lan_drawer_hosting_stopped.png",
                             std::filesystem::copy_options::overwrite_existing);
}

// Beta, our back end, pairs with this device and hosts the group it joins, then forgets it:
// the drawer here says in the user's language that Beta removed the pairing, and Beta is no
// longer among the paired devices.
TEST_F(LanDrawer, AHostThatForgetsThisDeviceIsNamedInTheDrawerAndLeavesThePairedList) {
  start_alpha();
  if (HasFatalFailure()) return;
  // Beta keeps its data in the fixture's second directory, which `remembered_members` reads
  // further down.
  lan_sync::ipc_instance::Instance beta(net_->b(), other_.path());
  beta.ok("rename_lan_device", {{"deviceName", "Beta"}});
  beta.enable_lan();
  // Beta has to address this device by its id, and the application makes that up itself, so it is
  // asked for.
  const std::string alpha_id = page("return (await __TESSMARK_IPC__.invoke('get_lan_discovery_status', {})).deviceId;")["ok"];
  // Beta can invite a device it has discovered, so the loop asks its status until this device is
  // listed there and online.
  ASSERT_TRUE(lan_sync::ipc_instance::until([&] {
    const Json status = beta.ok("get_lan_discovery_status");
    for (const auto& d : status["devices"])
      if (d["id"] == alpha_id && d["online"] == true) return true;
    return false;
  }, 60s));
  // `call` returns the whole answer, in which the test looks for "ok"; `ok`, used for the other
  // requests, returns the content itself.
  ASSERT_TRUE(beta.call("invite_lan_device", {{"deviceId", alpha_id}, {"deviceName", "Beta"},
                                              {"scope", lan_sync::sync_scope_json(lan_sync::default_sync_scope())}})
                  .contains("ok"));
  // This user checks the code and accepts in the drawer; Beta's user confirms the same code.
  Json accepted = page(R"(
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && drawer());
    const card = await wait(() => { const c = document.querySelector('[data-testid=incoming-invitation]');
                                    return c && /^\d{6}$/.test(c.querySelector('[data-testid=pairing-code]').innerText) && c; }, 30000);
    card.querySelector('.ant-checkbox-input').click();
    await wait(() => !button(card, '接受并加入').disabled);
    button(card, '接受并加入').click();
    return true;)");
  ASSERT_TRUE(accepted.contains("ok")) << printable(accepted) << app_->log();
  // Stays null until Beta lists an outgoing invitation with a code, and `is_object` below tells
  // the two cases apart. The copy outlives the status it is taken from.
  Json outgoing;
  ASSERT_TRUE(lan_sync::ipc_instance::until([&] {
    const Json status = beta.ok("get_lan_discovery_status");
    for (const auto& c : status["invitations"])
      if (c["direction"] == "outgoing" && c["pairingCode"].is_string()) outgoing = c;
    return outgoing.is_object();
  }, 30s));
  // Id, revision and code come from the same status, so the answer fits one state of the
  // invitation. Beta's user is played by this call, as Beta has no window.
  ASSERT_TRUE(beta.call("answer_lan_invitation", {{"id", outgoing["id"]}, {"accept", true}, {"revision", outgoing["revision"]},
                                                  {"pairingCode", outgoing["pairingCode"]}})
                  .contains("ok"));
  // Session and recovery each have their own state, and both have to say 'connected' before the
  // test goes on; the checks after the forgetting look at both again.
  Json joined = page(R"(
    await until(async () => (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).state === 'connected', 60000);
    await until(async () => (await __TESSMARK_IPC__.invoke('get_lan_discovery_status', {})).repairState === 'connected', 60000);
    await wait(() => [...drawer().querySelectorAll('.ant-list-item')].some((i) => i.innerText.includes('Beta') && i.innerText.includes('解除配对')), 30000);
    return true;)");
  ASSERT_TRUE(joined.contains("ok")) << printable(joined) << app_->log();
  // Beta must have both members on record before it forgets one, so the step below acts on a
  // finished group and not on one still being written down.
  ASSERT_TRUE(lan_sync::ipc_instance::until([&] { return lan_sync::ipc_instance::remembered_members(other_.path()) == 2; }, 60s));

  beta.ok("forget_lan_device", {{"deviceId", alpha_id}});
  Json told = page(R"(
    const alert = await wait(() => document.querySelector('[data-testid=lan-unpaired-by]'), 30000);
    await wait(() => ![...drawer().querySelectorAll('.ant-list-item')].some((i) => i.innerText.includes('Beta') && i.innerText.includes('解除配对')), 30000);
    const session = await wait(() => document.querySelector('.lan-session-error'), 30000);
    const repair = document.querySelector('[data-testid=lan-repair-state]')?.innerText ?? '';
    alert.scrollIntoView();
    await wait(atRest, 60000);
    return { alert: alert.innerText, session: session.innerText, repair, state: (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).state,
             paired: (await __TESSMARK_IPC__.invoke('get_lan_discovery_status', {})).rememberedDevices.map((d) => d.name),
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  ASSERT_TRUE(told.contains("ok")) << printable(told) << app_->log();
  EXPECT_NE(told["ok"]["alert"].get<std::string>().find("「Beta」已解除与本设备的配对"), std::string::npos) << printable(told);
  EXPECT_NE(told["ok"]["alert"].get<std::string>().find("请重新配对两台设备"), std::string::npos) << printable(told);
  EXPECT_NE(told["ok"]["session"].get<std::string>().find("已解除配对"), std::string::npos) << printable(told);
  // The first and the last place are equal when the code occurs at most once. One occurrence at 40
  // gives 40 and 40; two at 10 and 40 give 10 and 40 and fail; none gives the same "not found"
  // value twice.
  EXPECT_EQ(told["ok"]["session"].get<std::string>().find("SYNC_AUTO_CONNECT_UNTRUSTED"),
            told["ok"]["session"].get<std::string>().rfind("SYNC_AUTO_CONNECT_UNTRUSTED"))
      << "the code only in the details line: " << printable(told);
  EXPECT_NE(told["ok"]["state"], "connected");
  EXPECT_EQ(told["ok"]["repair"].get<std::string>().find("已连接"), std::string::npos) << "beside the ended session: " << printable(told);
  // An empty list from the back end, so the entry is gone from the stored pairings and not merely
  // hidden by the drawer.
  EXPECT_EQ(told["ok"]["paired"], Json::array());
  EXPECT_EQ(told["ok"]["faults"], Json::array());
  EXPECT_EQ(told["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "unpaired.png").contains("ok"));
  std::filesystem::copy_file(home_ / "unpaired.png", "/tmp/lan_drawer_unpaired.png",
                             std::filesystem::copy_options::overwrite_existing);
  // The session's end above it, and recovery no longer says the group is connected.
  Json top = page(R"(
    await wait(() => { const t = document.querySelector('[data-testid=lan-repair-state]'); return !t || !t.innerText.includes('已连接'); }, 30000);
    document.querySelector('.lan-session-error').scrollIntoView();
    await wait(atRest, 60000);
    return { repair: document.querySelector('[data-testid=lan-repair-state]')?.innerText ?? null };)");
  // The tag may be gone or show another text; either is accepted, as long as it does not say
  // connected.
  EXPECT_TRUE(top.contains("ok")) << printable(top);
  EXPECT_TRUE(app_->snapshot("main", home_ / "unpaired_session.png").contains("ok"));
  std::filesystem::copy_file(home_ / "unpaired_session.png", "/tmp/lan_drawer_unpaired_session.png",
                             std::filesystem::copy_options::overwrite_existing);

  // The same notice in English, and at the window's smallest size: nothing leaves the window.
  const std::vector<std::string> x_env = {"DISPLAY=" + app_->app_environment("DISPLAY"),
                                          "XAUTHORITY=" + app_->app_environment("XAUTHORITY")};
  // The window's id is needed by `xdotool`; an empty one means that the window was not found, and
  // the resize would have no target.
  const std::string window = main_window_place(x_env).id;
  ASSERT_FALSE(window.empty());
  testing::run_process({"/usr/bin/xdotool", "windowsize", "--sync", window, "900", "550"}, "", x_env);
  // The X window may have its new size before the page has laid itself out again, so the page's
  // own measure is polled until it reads 900 by 550.
  ASSERT_TRUE(app_->wait_for([&] { return page("return [innerWidth, innerHeight];") == Json::parse(R"({"ok":[900,550]})"); }, 20s))
      << printable(page("return [innerWidth, innerHeight];"));
  // The saved settings are copied with just the language replaced, so the others keep their
  // values, and the event makes the window load them. The notice is measured once it holds the
  // word 'removed', that is, after the change of language. `scrollWidth` against `clientWidth`
  // finds text that is cut off inside the box.
  Json english = page(R"(
    const saved = await __TESSMARK_IPC__.invoke('load_settings');
    await __TESSMARK_IPC__.invoke('save_settings', { settingsData: { ...saved, language: 'en_US' } });
    window.dispatchEvent(new CustomEvent('tessmark-test:frame-settings', { detail: { reload: true } }));
    const alert = await wait(() => { const a = document.querySelector('[data-testid=lan-unpaired-by]');
                                     return a && a.innerText.includes('removed') && a; }, 30000);
    alert.scrollIntoView();
    await wait(atRest, 60000);
    const r = alert.getBoundingClientRect();
    return { alert: alert.innerText, inside: r.left >= 0 && r.right <= innerWidth + 1 && alert.scrollWidth <= alert.clientWidth + 1,
             session: document.querySelector('.lan-session-error')?.innerText ?? '',
             offers: [...drawer().querySelectorAll('button')].map((b) => b.innerText).filter((t) => /Rejoin|Leave the sync group/.test(t)),
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  ASSERT_TRUE(english.contains("ok")) << printable(english) << app_->log();
  // The script collected buttons for rejoining or leaving by their English names; with the group
  // gone there has to be none.
  EXPECT_EQ(english["ok"]["offers"], Json::array()) << "this device left the group the notice names: " << printable(english);
  const Json& e = english["ok"];
  EXPECT_NE(e["alert"].get<std::string>().find("\u201cBeta\u201d removed its pairing with this device"), std::string::npos) << printable(e);
  EXPECT_NE(e["alert"].get<std::string>().find("pair the two devices anew"), std::string::npos) << printable(e);
  // This character stands in the Chinese notice checked above, so finding it here would mean that
  // a part was left untranslated.
  EXPECT_EQ(e["alert"].get<std::string>().find("已"), std::string::npos) << "no Chinese left: " << printable(e);
  EXPECT_TRUE(e["inside"].get<bool>()) << printable(e);
  EXPECT_EQ(e["session"].get<std::string>().find("已"), std::string::npos) << printable(e);
  EXPECT_EQ(e["faults"], Json::array());
  EXPECT_EQ(e["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "unpaired_en_small.png").contains("ok"));
  std::filesystem::copy_file(home_ / "unpaired_en_small.png", "/tmp/lan_drawer_unpaired_en_small.png",
                             std::filesystem::copy_options::overwrite_existing);
}

// Beta hosts, this device joins and stops by hand, and then comes back twice: first with the
// group's button, then through the device chosen by name. The second time the request sent by the
// window is recorded, as the result alone would not show which way was taken.
TEST_F(LanDrawer, RejoinBringsAStoppedMemberBackIntoItsGroup) {
  start_alpha();
  if (HasFatalFailure()) return;

  // Beta, our back end in namespace b, hosts the group this device joins.
  Child beta(net_->b(), {"env", "HOME=" + other_.path(), lan_sync::netns::ipc_program()});
  beta.send(R"({"id":1,"cmd":"rename_lan_device","args":{"deviceName":"Beta"}})");
  beta.send(R"({"id":2,"cmd":"set_lan_sync_enabled","args":{"enabled":true}})");
  // Requests run side by side: start only once sync is on.
  const Json enabled = beta.event("", 30s, [](const Json& j) { return j.value("id", 0) == 2; });
  // Answers are picked by their id; a message without one counts as 0 and is passed over.
  ASSERT_TRUE(enabled["ok"].is_object()) << printable(enabled);
  beta.send(R"({"id":3,"cmd":"start_lan_sync","args":{"deviceName":"Beta","intervalSeconds":3}})");
  const Json answer = beta.event("", 60s, [](const Json& j) { return j.value("id", 0) == 3; });
  // Both parts are checked before the link is turned into a string, and the answer is printed if
  // either is not as expected.
  ASSERT_TRUE(answer["ok"].is_object() && answer["ok"]["invitation"].is_string()) << printable(answer);
  const std::string link = answer["ok"]["invitation"];

  // Joined, remembered (the group shows up in the recovery fields), then left by hand with
  // automatic repair off, so only the button brings it back.
  Json joined = page(R"(
    const link = )" + Json(link).dump() + R"(;
    await __TESSMARK_IPC__.invoke('join_lan_sync', { invitation: link, deviceName: 'Alpha' });
    // Remembered once Beta's view came in: Beta is a member of the previous group.
    await until(async () => (await __TESSMARK_IPC__.invoke('get_lan_discovery_status', {})).devices
                              .some((d) => d.name === 'Beta' && d.previousGroupMember), 45000);
    await until(async () => (await __TESSMARK_IPC__.invoke('get_lan_discovery_status', {})).repairState === 'connected', 30000);
    await __TESSMARK_IPC__.invoke('set_lan_auto_repair', { enabled: false });
    await __TESSMARK_IPC__.invoke('stop_lan_sync', {});
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && drawer());
    await wait(() => { const r = drawer().getBoundingClientRect(); return r.width > 0 && r.right <= window.innerWidth + 1; });
    const rejoin = await wait(() => document.querySelector('[data-testid=lan-rejoin]'), 20000);
    rejoin.scrollIntoView();
    await wait(atRest, 60000);
    const chosen = await wait(() => { const b = document.querySelector('[data-testid=lan-rejoin-device] button'); return b && !b.disabled && b; }, 60000);
    return { label: rejoin.innerText, state: (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).state,
             device: chosen.innerText, deviceLabel: chosen.getAttribute('aria-label'),
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  // The script asked for three things before it stopped the session: joined, Beta known as a
  // member of the previous group, and recovery connected. Stopping earlier could have left nothing
  // to rejoin.
  ASSERT_TRUE(joined.contains("ok")) << printable(joined) << app_->log();
  // A result of 0 means that the text begins with these words, so more may follow but nothing may
  // stand in front.
  EXPECT_EQ(joined["ok"]["label"].get<std::string>().find("重新加入同步组"), 0u) << printable(joined);
  // The device stayed out of the group by itself while the drawer was opened and looked at, so a
  // later connection is the button's doing.
  EXPECT_EQ(joined["ok"]["state"], "stopped");
  EXPECT_EQ(joined["ok"]["device"].get<std::string>().find("重新加入"), 0u) << printable(joined);
  EXPECT_EQ(joined["ok"]["deviceLabel"], "通过「Beta」重新加入同步组");
  EXPECT_EQ(joined["ok"]["faults"], Json::array());
  EXPECT_EQ(joined["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "rejoin.png").contains("ok"));
  std::filesystem::copy_file(home_ / "rejoin.png", "/tmp/lan_drawer_rejoin.png",
                             std::filesystem::copy_options::overwrite_existing);

  // The click is followed on two levels, first the session's state in the back end, then the tag
  // in the drawer. An error notice among the devices is returned as its text, or as null when
  // there is none.
  Json back = page(R"(
    document.querySelector('[data-testid=lan-rejoin]').click();
    await until(async () => (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).state === 'connected', 50000);
    const tag = await wait(() => { const t = document.querySelector('[data-testid=lan-repair-state]');
                                   return t && t.innerText.includes('已连接') && t; }, 20000);
    tag.scrollIntoView();
    await wait(atRest, 60000);
    const sync = await __TESSMARK_IPC__.invoke('get_lan_sync_status', {});
    return { tag: tag.innerText, peers: sync.peers.length, error: document.querySelector('[data-testid=lan-devices] .ant-alert-error')?.innerText ?? null,
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  ASSERT_TRUE(back.contains("ok")) << printable(back) << app_->log();
  EXPECT_NE(back["ok"]["tag"].get<std::string>().find("同步组连接"), std::string::npos) << printable(back);
  // This device is counted too: Alpha and Beta make 2.
  EXPECT_EQ(back["ok"]["peers"], 2);
  EXPECT_TRUE(back["ok"]["error"].is_null()) << printable(back);
  EXPECT_EQ(back["ok"]["faults"], Json::array());
  EXPECT_EQ(back["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "rejoined.png").contains("ok"));
  std::filesystem::copy_file(home_ / "rejoined.png", "/tmp/lan_drawer_rejoined.png",
                             std::filesystem::copy_options::overwrite_existing);

  // Left again, and the window switched to English: this time the user picks Beta in the
  // recovery row, and the rejoin goes through that device by name.
  Json chosen = page(R"(
    await __TESSMARK_IPC__.invoke('stop_lan_sync', {});
    const saved = await __TESSMARK_IPC__.invoke('load_settings');
    await __TESSMARK_IPC__.invoke('save_settings', { settingsData: { ...saved, language: 'en_US' } });
    window.dispatchEvent(new CustomEvent('tessmark-test:frame-settings', { detail: { reload: true } }));
    const beta = (await __TESSMARK_IPC__.invoke('get_lan_discovery_status', {})).devices.find((d) => d.name === 'Beta');
    const row = () => document.querySelector(`[data-testid=lan-rejoin-device][data-device-id="${beta.id}"]`);
    const ready = await wait(() => { const b = row()?.querySelector('button');
                                     return b && !b.disabled && b.innerText.trim() === 'Rejoin' && row(); }, 60000);
    ready.scrollIntoView();
    await wait(atRest, 60000);
    return { id: beta.id, text: ready.innerText, label: ready.querySelector('button').getAttribute('aria-label'),
             rows: document.querySelectorAll('[data-testid=lan-rejoin-device]').length,
             state: (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).state,
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  ASSERT_TRUE(chosen.contains("ok")) << printable(chosen) << app_->log();
  const std::string beta_id = chosen["ok"]["id"];
  // The row shows the name with the first six characters of the id, so an id beginning 0123456789
  // reads "Beta · 012345". That keeps two devices of the same name apart.
  EXPECT_NE(chosen["ok"]["text"].get<std::string>().find("Beta · " + beta_id.substr(0, 6)), std::string::npos) << printable(chosen);
  EXPECT_EQ(chosen["ok"]["label"], "Rejoin the group through \u201cBeta\u201d");
  EXPECT_EQ(chosen["ok"]["rows"], 1) << "Beta is the only other member";
  // Loading the settings for the new language must not bring the session back by itself; the click
  // below has to start from 'stopped'.
  EXPECT_EQ(chosen["ok"]["state"], "stopped");
  EXPECT_EQ(chosen["ok"]["faults"], Json::array());
  EXPECT_EQ(chosen["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "rejoin_device.png").contains("ok"));
  std::filesystem::copy_file(home_ / "rejoin_device.png", "/tmp/lan_drawer_rejoin_device.png",
                             std::filesystem::copy_options::overwrite_existing);

  // Wraps the function through which the page posts to the back end: requests for a rejoin are
  // noted, and each message is passed on unchanged. The `finally` puts the original back even when
  // the wait fails, so later calls do not run through the wrapper.
  Json through = page(R"(
    const id = )" + Json(beta_id).dump() + R"(;
    // What the window asks the back end: the rejoin names the chosen device.
    const asked = [];
    const handler = window.webkit.messageHandlers.tessmark;
    const post = handler.postMessage;
    handler.postMessage = function (message) {
      const request = JSON.parse(message);
      if (request.cmd === 'rejoin_lan_group') asked.push(request.args);
      return post.call(handler, message);
    };
    try {
      document.querySelector(`[data-testid=lan-rejoin-device][data-device-id="${id}"] button`).click();
      await until(async () => (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).state === 'connected', 50000);
    } finally {
      handler.postMessage = post;
    }
    const tag = await wait(() => { const t = document.querySelector('[data-testid=lan-repair-state]');
                                   return t && t.innerText.includes('Connected') && t; }, 20000);
    tag.scrollIntoView();
    await wait(atRest, 60000);
    const sync = await __TESSMARK_IPC__.invoke('get_lan_sync_status', {});
    return { asked, tag: tag.innerText, peers: sync.peers.length,
             error: document.querySelector('[data-testid=lan-devices] .ant-alert-error')?.innerText ?? null,
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  ASSERT_TRUE(through.contains("ok")) << printable(through) << app_->log();
  // The whole list is compared: exactly one request was sent, with the chosen device's id and no
  // other argument.
  EXPECT_EQ(through["ok"]["asked"], Json::parse(R"([{"deviceId":")" + beta_id + R"("}])")) << printable(through);
  EXPECT_EQ(through["ok"]["peers"], 2);
  // Null means that no error notice was shown; an empty text would still be a notice.
  EXPECT_TRUE(through["ok"]["error"].is_null()) << printable(through);
  EXPECT_EQ(through["ok"]["faults"], Json::array());
  EXPECT_EQ(through["ok"]["raw"], Json::array());
  EXPECT_TRUE(app_->snapshot("main", home_ / "rejoined_device.png").contains("ok"));
  std::filesystem::copy_file(home_ / "rejoined_device.png", "/tmp/lan_drawer_rejoined_device.png",
                             std::filesystem::copy_options::overwrite_existing);
}

// Two applications through a group's life, Alpha's window in Chinese and Beta's in English,
// each saying what happened in its user's language: with no group there is nothing to leave
// and a bad link is a sentence with what to do (its code only in a details line); the host
// shows what the group shares with the way to change it, and not Disconnect, Rejoin and
// Leave together; Beta joins by the link, its count reads "1 device"; an invitation link
// copied in another program on Beta never reaches its history; the transfer box describes
// the sending there is.
TEST_F(LanDrawer, BothWindowsSayWhatHappenedInTheirLanguageFromABadLinkToAJoinedGroup) {
  std::unique_ptr<RunningApp> beta;
  // Collecting the clipboard is switched on from the start for the later check that a copied link
  // is kept out of the history. Beta's language is set in the same file.
  start_alpha_and_beta(beta, R"({"language":"en_US","clipboard_collection_enabled":true})");
  if (HasFatalFailure()) return;
  const auto on_beta = [&](const std::string& script) { return eval_on_beta(*beta, script); };
  const auto shot = window_shot;
  // `openDrawer` also waits for the session part to say 'stopped', so the scripts after it start
  // from a known state. `shown` accepts null, so a control that does not exist counts as not
  // shown.
  constexpr const char* kSession = R"(
    const session = () => document.querySelector('.lan-session');
    const shown = (e) => !!e && e.offsetParent !== null;
    const openDrawer = async () => {
      (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
      await wait(() => document.querySelector('.ant-drawer-open') && drawer() && session());
      await wait(atRest, 60000);
      await wait(() => session().dataset.lanState === 'stopped', 60000);
    };
  )";
  // Alpha is asked directly and Beta through its namespace; both get the same session helpers, so
  // one script can be run in either window.
  const auto alpha_page = [&](const std::string& script) { return page(std::string(kSession) + script); };
  const auto beta_page = [&](const std::string& script) { return on_beta(std::string(kSession) + script); };

  // No group yet on either side; a link that names no group is refused with a sentence.
  const std::string bad_link = R"(
    await openDrawer();
    const leave = shown(document.querySelector('[data-testid=lan-forget-group]'));
    const mode = await wait(() => [...session().querySelectorAll('.lan-session-mode .ant-segmented-item')].find((i) => i.innerText.trim() === JOIN_MODE));
    mode.click();
    setInput(await wait(() => session().querySelector('.lan-session-link')), 'tessmark-sync://10.68.0.1:9/not-a-secret');
    const join = await wait(() => { const b = session().querySelector('.lan-session-join'); return b && !b.disabled && b; });
    join.click();
    const alert = await wait(() => session().querySelector('.lan-session-join-error'), 30000);
    await new Promise((r) => setTimeout(r, 4000));  // past a toast's life: the sentence stays
    const d = drawer().getBoundingClientRect(), j = join.getBoundingClientRect();
    return { leave, text: alert.innerText, stays: !!session().querySelector('.lan-session-join-error'),
             codes: codesOnScreen(document.body), details: alert.querySelector('.lan-error-details')?.innerText ?? '',
             join: join.innerText.trim(), joinInside: j.right <= d.right + 1 && join.scrollWidth <= join.clientWidth + 1,
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)";
  // The label of the mode is the one thing in which the two runs differ, so it is put in front as
  // a constant. The script's link has the right scheme but names no group, and it is refused after
  // the join button has been enabled and pressed.
  const auto with_mode = [&](const char* mode) { return "const JOIN_MODE = " + Json(mode).dump() + ";" + bad_link; };
  Json alpha_bad = alpha_page(with_mode("粘贴链接"));
  Json beta_bad = beta_page(with_mode("Paste a link"));
  ASSERT_TRUE(alpha_bad.contains("ok")) << printable(alpha_bad) << app_->log();
  ASSERT_TRUE(beta_bad.contains("ok")) << printable(beta_bad) << beta->log();
  // Sets one window's answer beside the words expected in its language. It holds a pointer, so the
  // answers have to outlive the loop, as the two locals above do.
  struct Bad {
    const Json* got;
    const char* sentence;
    const char* join;
  };
  for (const Bad& b : {Bad{&alpha_bad, "邀请链接无效，请重新复制", "加入同步"},
                       Bad{&beta_bad, "The invitation link is not valid; copy it again", "Join the sync group"}}) {
    const Json& r = (*b.got)["ok"];
    // Read right after the drawer was opened, before the join was tried, so the answer is about a
    // device that has had no group yet.
    EXPECT_FALSE(r["leave"].get<bool>()) << "nothing to leave without a group: " << printable(r);
    EXPECT_NE(r["text"].get<std::string>().find(b.sentence), std::string::npos) << printable(r);
    EXPECT_TRUE(r["stays"].get<bool>()) << printable(r);
    EXPECT_EQ(r["codes"], Json::array()) << printable(r);
    // The code is part of the details' text, yet the line above wants none of the codes on screen:
    // it is there for someone who opens the details, and the sentence speaks for itself.
    EXPECT_NE(r["details"].get<std::string>().find("SYNC_INVALID_INVITATION"), std::string::npos) << printable(r);
    EXPECT_EQ(r["join"], b.join);
    // Two things in one: the button's right edge lies within the drawer, and its label is not cut
    // off inside the button. The longer English label is the harder case.
    EXPECT_TRUE(r["joinInside"].get<bool>()) << printable(r);
    EXPECT_EQ(r["faults"], Json::array());
    EXPECT_EQ(r["raw"], Json::array());
  }
  shot(*app_, net_->a(), home_, "said_alpha_bad_link");
  shot(*beta, net_->b(), other_, "said_beta_bad_link_en");

  // Alpha hosts: what the group shares shows with its change button; Rejoin does not show
  // beside Disconnect and Leave.
  Json hosting = alpha_page(R"(
    const create = await wait(() => [...session().querySelectorAll('.lan-session-mode .ant-segmented-item')].find((i) => i.innerText.trim() === '生成链接'));
    create.click();
    (await wait(() => session().querySelector('.lan-session-start'))).click();
    await wait(() => session().dataset.lanState === 'hosting', 60000);
    const link = await wait(() => { const i = session().querySelector('.lan-session-invitation textarea'); return i && i.value; });
    const scope = await wait(() => session().querySelector('[data-testid=lan-scope-summary]'));
    await wait(() => shown(document.querySelector('[data-testid=lan-forget-group]')), 30000);
    await wait(atRest, 60000);
    const visible = (label) => [...document.querySelectorAll('.drawer-sync button')].filter((b) => shown(b) && b.innerText.replace(/\s/g, '') === label).length;
    return { link, scope: scope.innerText, change: !!scope.querySelector('.lan-scope-change'),
             disconnect: visible('断开连接'), rejoin: shown(document.querySelector('[data-testid=lan-rejoin]')), leave: visible('退出同步组'),
             faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  // The script waited for the leave button before counting, since it appears after the hosting has
  // begun. White space was taken out of the labels before they were compared, as short ones may be
  // drawn spaced out.
  ASSERT_TRUE(hosting.contains("ok")) << printable(hosting) << app_->log();
  const Json& h = hosting["ok"];
  const std::string link = h["link"];
  for (const char* part : {"共享范围", "图片：识别文字、收藏、标注", "不共享：粘贴内容、文件", "更改共享范围"})
    EXPECT_NE(h["scope"].get<std::string>().find(part), std::string::npos) << part << " in " << printable(h);
  EXPECT_TRUE(h["change"].get<bool>());
  // A count and not just yes or no: the same button twice in the drawer would fail here as well.
  EXPECT_EQ(h["disconnect"], 1) << printable(h);
  EXPECT_FALSE(h["rejoin"].get<bool>()) << "a host has no group to rejoin: " << printable(h);
  EXPECT_EQ(h["leave"], 1) << printable(h);
  EXPECT_EQ(h["faults"], Json::array());
  EXPECT_EQ(h["raw"], Json::array());
  shot(*app_, net_->a(), home_, "said_alpha_hosting");

  // The scope button opens the tab where the scope is changed.
  Json change = alpha_page(R"(
    session().querySelector('.lan-scope-change').click();
    const tab = await wait(() => { const x = document.querySelector('[data-testid=lan-sync-tab]'); return shown(x) && x; });
    const text = tab.innerText;
    [...document.querySelectorAll('.ant-tabs-tab')].find((x) => x.innerText.includes('连接设备')).click();
    await wait(() => shown(session()));
    return text;)");
  // The script went back to the devices tab before it returned, because the scripts that follow
  // expect the session part to be displayed.
  ASSERT_TRUE(change.contains("ok")) << printable(change);
  EXPECT_NE(change["ok"].get<std::string>().find("共享范围"), std::string::npos) << printable(change);

  // Beta joins by the link: one device, in English; what it now shares is shown there too.
  Json joined = beta_page("const LINK = " + Json(link).dump() + ";" + R"(
    setInput(session().querySelector('.lan-session-link'), LINK);
    (await wait(() => { const b = session().querySelector('.lan-session-join'); return b && !b.disabled && b; })).click();
    await wait(() => session().dataset.lanState === 'connected', 60000);
    const label = await wait(() => { const b = document.querySelector('.topbar [data-topbar-shortcut="6"]');
                                     return b.dataset.syncState === 'connected' && b.getAttribute('aria-label'); }, 60000);
    const scope = await wait(() => session().querySelector('[data-testid=lan-scope-summary]'));
    await wait(atRest, 60000);
    return { label, scope: scope.innerText, error: !!session().querySelector('.lan-session-join-error'),
             codes: codesOnScreen(document.body), faults: await layoutFaults(), raw: rawKeys(drawer()) };)");
  // Beta's session part was left in the mode for pasting a link, with the refused link in its
  // field. The join therefore replaced that text and needed no change of mode.
  ASSERT_TRUE(joined.contains("ok")) << printable(joined) << beta->log();
  const Json& j = joined["ok"];
  EXPECT_NE(j["label"].get<std::string>().find("Connected to 1 device"), std::string::npos) << printable(j);
  // "Connected to 1 device" is also found inside "Connected to 1 devices", so the plural has to be
  // ruled out separately.
  EXPECT_EQ(j["label"].get<std::string>().find("1 devices"), std::string::npos) << printable(j);
  for (const char* part : {"What the group shares", "Images: Recognized text, Favorites, Annotations", "Not shared: Pasted content, Files"})
    EXPECT_NE(j["scope"].get<std::string>().find(part), std::string::npos) << part << " in " << printable(j);
  // The sentence from the refused link was still standing before this join, so its absence shows
  // that a successful join takes it away.
  EXPECT_FALSE(j["error"].get<bool>()) << "a join clears the last failure";
  EXPECT_EQ(j["codes"], Json::array());
  EXPECT_EQ(j["faults"], Json::array());
  EXPECT_EQ(j["raw"], Json::array());
  Json alpha_label = alpha_page(R"(
    return await wait(() => { const b = document.querySelector('.topbar [data-topbar-shortcut="6"]');
                              return b.dataset.syncState === 'connected' && b.getAttribute('aria-label'); }, 60000);)");
  ASSERT_TRUE(alpha_label.contains("ok")) << printable(alpha_label);
  EXPECT_NE(alpha_label["ok"].get<std::string>().find("已连接 1 台设备"), std::string::npos) << printable(alpha_label);
  shot(*beta, net_->b(), other_, "said_beta_joined_en");

  // Alpha hosts for Beta: a quit (the window's close with no tray comes this way) asks first,
  // in Alpha's language, and "Keep working" keeps the group.
  const std::vector<std::string> alpha_x = {"DISPLAY=" + app_->app_environment("DISPLAY"),
                                            "XAUTHORITY=" + app_->app_environment("XAUTHORITY")};
  // Prints the ids of windows with exactly this title, as the pattern is tied to both ends, and
  // nothing when there is none. An empty result therefore means that no dialog is open.
  const auto quit_dialog = [&] {
    return testing::run_process({"/usr/bin/xdotool", "search", "--name", "^退出 Tessmark$"}, "", alpha_x).out;
  };
  EXPECT_EQ(app_->post("/__test/quit", Json::object())["ok"], nullptr);
  std::string dialog;
  // The output is kept in `dialog` while waiting, so the id that ended the wait is the one used
  // below.
  ASSERT_TRUE(app_->wait_for([&] { return !(dialog = quit_dialog()).empty(); }, 10s)) << "quit at once" << app_->log();
  // `xdotool` prints one id per line, and the first is taken: for "4194311" with a line end,
  // `find` gives 7 and `substr` the seven digits. The focus has to be on the dialog before Escape
  // is sent, or the key would go to another window.
  ASSERT_EQ(testing::run_process({"/usr/bin/xdotool", "windowfocus", "--sync", dialog.substr(0, dialog.find('\n')), "key", "Escape"},
                                 "", alpha_x).exit_code, 0);
  ASSERT_TRUE(app_->wait_for([&] { return quit_dialog().empty(); }, 10s));
  // The application still answers and still hosts, so Escape neither quit it nor ended the group.
  EXPECT_EQ(page("return (await __TESSMARK_IPC__.invoke('get_lan_sync_status', {})).state;")["ok"], "hosting");

  // Beta collects its clipboard: a text copied in another program is kept, the group's link
  // copied there is not (each change handled before the next, by the collector's own check).
  const std::vector<std::string> x_env = {"DISPLAY=" + beta->app_environment("DISPLAY"),
                                          "XAUTHORITY=" + beta->app_environment("XAUTHORITY")};
  // Puts a text on the clipboard of Beta's display through another program, then asks the
  // collector to look. The second step is left out when the copy failed. The result is true when
  // both worked, and the next copy starts after that, so a text is not replaced before it was
  // seen.
  const auto copy_on_beta = [&](const std::string& text) {
    return in_namespace(net_->b(), [&] {
      // xclip stays to serve the selection: its output goes nowhere, so the call returns.
      const auto copied =
          testing::run_process({"/bin/sh", "-c", "xclip -selection clipboard -i >/dev/null 2>&1"}, text, x_env);
      return Json(copied.exit_code == 0 &&
                  beta->eval("main", std::string(kPageHelpers) + "return await ipc('retry_clipboard_collection');").contains("ok"));
    });
  };
  // Counts rows in Beta's database, given a condition in SQL. A query without a result becomes "no
  // row", which differs from "0", so a failed query cannot pass for an empty history.
  const auto count_on_beta = [&](const std::string& where) {
    const auto rows = lan_sync::ipc_instance::query(other_.path(), "SELECT count(*) FROM paste_items WHERE " + where);
    return rows.empty() ? std::string("no row") : rows.front();
  };
  // The text has no quote in it, so it can be set directly into the SQL below.
  const std::string plain = "a plain text copied on Beta";
  ASSERT_EQ(copy_on_beta(plain), true);
  ASSERT_EQ(copy_on_beta(link), true);
  ASSERT_EQ(copy_on_beta("Join us with " + link + " today"), true);
  // This shows that the collector works at all; without it, the count of 0 for the link would
  // prove nothing.
  EXPECT_TRUE(beta->wait_for([&] { return count_on_beta("text_content = '" + plain + "'") == "1"; }, 30s));
  // The pattern matches the scheme anywhere in a text, so it covers both the bare link and the
  // sentence that has the link in its middle.
  EXPECT_EQ(count_on_beta("text_content LIKE '%tessmark-sync://%'"), "0") << "a group secret in the history";

  // The transfer box says how its text goes out: as one types (no Send button), or with the
  // Send button that is there.
  const std::string transfer = R"(
    const close = document.querySelector('.drawer-sync .ant-drawer-close');
    if (close) close.click();
    await wait(() => !document.querySelector('.ant-drawer-open'));
    (await wait(() => document.querySelector('[data-workspace-option=transfer]'))).click();
    const box = await wait(() => document.querySelector('.device-transfer-draft'));
    const send = [...document.querySelectorAll('.device-transfer button')].find((b) => shown(b) && b.innerText.replace(/\s/g, '') === SEND);
    return { hint: box.getAttribute('placeholder'), send: !!send };)";
  // The script takes the white space out of a button's label before comparing, so the word is
  // given without any: "Send text" has to be written "Sendtext".
  Json beta_box = beta_page("const SEND = 'Sendtext';" + transfer);
  Json alpha_box = alpha_page("const SEND = '发送文字';" + transfer);
  ASSERT_TRUE(beta_box.contains("ok") && alpha_box.contains("ok")) << printable(beta_box) << printable(alpha_box);
  // Sets one window's answer beside two expectations: the words the hint must use when there is a
  // send button, and those it must use when the text goes out while typing.
  struct Box {
    const Json* got;
    const char* button_word;
    const char* live_words;
  };
  for (const Box& b : {Box{&alpha_box, "发送文字", "随输入"}, Box{&beta_box, "Send text", "as you type"}}) {
    const Json& r = (*b.got)["ok"];
    const std::string hint = r["hint"];
    // The test accepts either way of sending; what it requires is that the hint describes the one
    // the window has at the moment.
    if (r["send"].get<bool>()) EXPECT_NE(hint.find(b.button_word), std::string::npos) << hint;
    else EXPECT_NE(hint.find(b.live_words), std::string::npos) << "no Send button, so no Send in: " << hint;
    EXPECT_EQ(hint.find("press Send"), std::string::npos) << hint;
  }
  shot(*app_, net_->a(), home_, "said_alpha_transfer");
  shot(*beta, net_->b(), other_, "said_beta_transfer_en");

  // Alpha's link goes down: Beta's window says its host is not answering while Beta's
  // session still holds on (before it gives up, which takes the member's expiry).
  ASSERT_TRUE(lan_sync::netns::run("ip -n " + net_->a() + " link set eth0 down"));
  // Tag and label are read in the same pass and both have to tell of the silence, as either may
  // change a little before the other. The loop looks each 200 ms for 50 seconds, about 250 times
  // at most, and then returns what it saw last, which stays within the minute of a page call.
  Json lost = beta_page(R"(
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && session());
    const end = Date.now() + 50000;
    for (;;) {
      const tag = session().querySelector('.lan-session-state');
      const label = document.querySelector('.topbar [data-topbar-shortcut="6"]').getAttribute('aria-label');
      // The drawer and the title bar each turn on their own clock, within a second of each other.
      if (tag.dataset.hostSilent === 'true' && label.includes('Restoring the connection')) {
        const status = await ipc('get_lan_sync_status');
        const repair = document.querySelector('[data-testid=lan-repair-state]');
        return { tag: tag.innerText, label, state: status.state, counts: session().querySelector('.ant-descriptions').innerText,
                 repair: repair ? repair.innerText : '' };
      }
      if (Date.now() > end) return { tag: tag.innerText, label, state: (await ipc('get_lan_sync_status')).state };
      await new Promise((r) => setTimeout(r, 200));
    })");
  ASSERT_TRUE(lost.contains("ok")) << printable(lost);
  EXPECT_EQ(lost["ok"]["tag"], "The host is not answering; reconnecting…") << printable(lost);
  EXPECT_NE(lost["ok"]["label"].get<std::string>().find("Restoring the connection"), std::string::npos) << printable(lost);
  // The order is the point: the window says that the host is silent while the session still counts
  // as connected.
  EXPECT_EQ(lost["ok"]["state"], "connected") << "told before the session gives up: " << printable(lost);
  // When the time ran out the script returned neither `counts` nor `repair`, so they are read with
  // an empty text as default and this check fails without an exception.
  EXPECT_NE(lost["ok"].value("counts", "").find("Changes sent from this device, all sessions"), std::string::npos) << printable(lost);
  EXPECT_EQ(lost["ok"].value("repair", "").find("Connected"), std::string::npos) << "nothing still says connected: " << printable(lost);
  shot(*beta, net_->b(), other_, "said_beta_host_silent_en");
  // Beta is stopped from inside its namespace here too; the link that was taken down is Alpha's,
  // so Beta's own bridge can still be reached.
  in_namespace(net_->b(), [&] {
    beta.reset();
    return Json();
  });
}

}  // namespace
}  // namespace tessmark
