// A hosting device for the namespace tests: hosts a group with the hub and prints JSON
// lines ("hosting", "status", "applied", "live", "log", "error"). The link (it carries the group
// secret) goes only into the 0600 file named by --link-file, never to stdout.
// Stdin: "paste SUFFIX TEXT" (a record the host's next round sends), "live REVISION
// TARGET TEXT", "interval N", "send ID TARGET PATH" (a file in one hop; with --lan-folder),
// "quit".
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "lan_sync/hub/hub_host.h"
#include "support/json.h"

using namespace tessmark;
using namespace tessmark::lan_sync;

namespace {

std::mutex out_mutex;
void emit(const Json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << std::endl;
}

// The host's own store in memory: its rounds send the pastes queued from stdin and print each
// change the group sent.
class DriverStore final : public HostRoundStore {
 public:
  void queue(SyncChange change) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(change));
  }

  LanResult<std::vector<KnownRecord>> attach(const std::string&, const std::string&) override {
    return std::vector<KnownRecord>{};
  }
  LanResult<std::vector<SyncChange>> collect(const SenderView&) override {
    std::lock_guard lock(mutex_);
    return std::exchange(queued_, {});
  }
  LanResult<std::uint64_t> apply(std::vector<SyncChange> changes, const SyncScope&) override {
    for (const SyncChange& c : changes) emit({{"event", "applied"}, {"key", c.key}, {"text", c.text.value_or("")}});
    return changes.size();
  }
  LanStatus adopt_scope(const SyncScope&) override { return {}; }
  LanResult<HostRebuilt> rebuild(const std::vector<std::string>&, const SenderView&) override { return HostRebuilt{}; }
  std::vector<HostFileItem> collect_files() override { return {}; }
  void routed(std::span<const SyncChange>) override {}

 private:
  std::mutex mutex_;
  std::vector<SyncChange> queued_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bind = "0.0.0.0", link_file, name = "Tessmark host", lan_folder;
  std::uint32_t interval = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--bind") bind = argv[i + 1];
    if (key == "--link-file") link_file = argv[i + 1];
    if (key == "--interval") interval = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    if (key == "--name") name = argv[i + 1];
    if (key == "--lan-folder") lan_folder = argv[i + 1];
  }
  auto own_store = std::make_shared<DriverStore>();
  std::string host_id;
  HostOptions options;
  options.device_name = name;
  options.interval_seconds = interval;
  options.bind_address = bind;
  options.lan_temp_folder = lan_folder;
  options.scope.flag("paste") = true;
  options.scope.flag("pasteText") = true;
  options.own_store = own_store;
  options.on_status = [](const HostedStatus& s) {
    Json peers = Json::array();
    for (const PeerInfo& p : s.peers) peers.push_back(p.id);
    emit({{"event", "status"}, {"state", s.state}, {"peers", peers}, {"interval", s.interval_seconds},
          {"sent", s.sent_changes}, {"received", s.received_changes}});
  };
  options.log = [](const std::string& line) { emit({{"event", "log"}, {"line", line}}); };
  auto host = HubHost::start(std::move(options));
  if (!host) {
    emit({{"event", "error"}, {"error", host.error().text()}});
    return 2;
  }
  const HostedStatus status = (*host)->status();
  host_id = status.local_peer_id;
  {
    ::umask(077);
    std::ofstream(link_file) << status.invitation;
  }
  emit({{"event", "hosting"}, {"port", status.port}, {"peerId", host_id}, {"room", status.room_id}});
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "quit") break;
    if (command == "paste") {
      std::string suffix, text;
      words >> suffix;
      std::getline(words >> std::ws, text);
      SyncChange c;
      c.key = host_id + ":" + suffix;
      c.record_kind = SyncRecordKind::kPasteText;
      c.created = true;
      c.timestamp = 1'700'000'000'000;
      c.text = text;
      own_store->queue(std::move(c));
      (*host)->sync_now();
    } else if (command == "live") {
      std::uint64_t revision = 0;
      std::string target, text;
      words >> revision >> target;
      std::getline(words >> std::ws, text);
      auto sent = (*host)->submit_live_text(revision, {target}, text);
      if (sent)
        emit({{"event", "live"}, {"version", sent->version}});
      else
        emit({{"event", "error"}, {"error", sent.error().text()}});
    } else if (command == "send") {
      std::string id, target, path;
      words >> id >> target >> path;
      std::atomic<bool> cancelled{false};
      const auto started = std::chrono::steady_clock::now();
      auto sent = hub_host_send_file(*(*host)->context(), path, id, {target}, cancelled);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      emit({{"event", "sent"}, {"requestId", id}, {"outcome", sent ? std::string("ok") : sent.error().text()},
            {"seconds", seconds}});
    } else if (command == "interval") {
      std::uint32_t seconds = 0;
      words >> seconds;
      HostCommand change;
      change.interval_seconds = seconds;
      auto done = (*host)->command(change);
      emit({{"event", "interval"}, {"outcome", done ? std::string("ok") : done.error().text()}});
    }
  }
  (*host)->stop();
  emit({{"event", "stopped"}});
  return 0;
}
