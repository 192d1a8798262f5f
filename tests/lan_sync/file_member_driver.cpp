// A group member for the file namespace tests: joins the hub named by --link-file, keeps
// itself alive with heartbeats, receives every delivered file into its spool, and sends
// files on command (--keep DIR: received files also linked there under their digest;
// --write-delay-ms N: a pause before each chunk sent). Prints JSON lines ("joined", "sent",
// "received" with the offsets of every chunk the hub sent, "status", "error").
// Stdin: "send ID TARGET PATH", "pause ID", "resume ID", "cancel ID", "status ID",
// "hold-after BYTES" (the next download holds once that much arrived), "release", "quit".
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "lan_sync/files/file_jobs.h"
#include "lan_sync/files/temp_root.h"
#include "lan_sync/files/upload_registry.h"
#include "lan_sync/pairing/pairing.h"
#include "support/json.h"

using namespace tessmark;
using namespace tessmark::lan_sync;
using namespace std::chrono_literals;

namespace {

std::mutex out_mutex;
void emit(const Json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string link_file, name = "Member", folder, keep;
  std::chrono::milliseconds write_delay{0};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--link-file") link_file = argv[i + 1];
    if (key == "--name") name = argv[i + 1];
    if (key == "--lan-folder") folder = argv[i + 1];
    if (key == "--keep") keep = argv[i + 1];
    if (key == "--write-delay-ms") write_delay = std::chrono::milliseconds(std::stoi(argv[i + 1]));
  }
  std::ifstream in(link_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto link = parse_invitation_link(text);
  if (!link) {
    emit({{"event", "error"}, {"error", link.error().text()}});
    return 2;
  }
  const sockaddr_storage address = link->address;
  const Key32 secret = link->secret;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ExchangeOptions options;
  options.stop = stop;
  const auto send = [&](const Request& r) {
    return lan_request_exchange(reinterpret_cast<const sockaddr*>(&address), secret, r, options);
  };
  auto joined = send(Join{name});
  if (!joined || joined->error) {
    emit({{"event", "error"}, {"error", joined ? joined->error->text() : joined.error().text()}});
    return 2;
  }
  auto root = LanTempRoot::create(folder, "files");
  if (!root) {
    emit({{"event", "error"}, {"error", root.error().text()}});
    return 2;
  }
  std::shared_ptr<LanTempRoot> held_root = std::move(*root);
  LanSendSpool spool;
  spool.spool_dir = [held_root]() -> LanResult<std::string> { return held_root->path(); };
  LanFileLink file_link;
  file_link.local_peer_id = joined->peer_id;
  file_link.stop = stop;
  // --write-delay-ms slows the upload down so that a test can break it midway. The offsets
  // the hub answered with bytes are kept per key, for "received" to tell.
  std::mutex reads_mutex;
  std::map<std::string, std::vector<std::uint64_t>> reads;
  file_link.request = [&](const Request& r) {
    if (write_delay.count() > 0 && std::holds_alternative<FileWrite>(r)) std::this_thread::sleep_for(write_delay);
    auto answer = send(r);
    if (const auto* read = std::get_if<FileRead>(&r); read && answer && answer->file_reply && answer->file_reply->chunk) {
      std::lock_guard lock(reads_mutex);
      reads[read->key].push_back(read->offset);
    }
    return answer;
  };
  emit({{"event", "joined"}, {"peerId", joined->peer_id}, {"root", held_root->path()}});

  // The receiving side: exchanges for deliveries and takes each file in; a failed download
  // is tried again at the next round, from what already arrived.
  std::atomic<bool> hold{false};
  std::atomic<std::uint64_t> hold_after{UINT64_MAX};
  std::thread receiver([&] {
    std::uint64_t sequence = 0, cursor = joined->cursor;
    std::map<std::string, SyncFile> pending;
    while (!stop->load()) {
      auto round = send(Exchange{file_link.local_peer_id, sequence + 1, cursor, {}, std::nullopt, std::nullopt});
      if (round && !round->error) {
        ++sequence;
        for (const SyncEvent& e : round->events)
          if (e.change.file) pending.emplace(e.change.key, *e.change.file);
        cursor = round->cursor;
      }
      for (auto it = pending.begin(); it != pending.end() && !stop->load();) {
        emit({{"event", "receiving"}, {"key", it->first}});
        const auto started = std::chrono::steady_clock::now();
        auto got = lan_receive_file(file_link, spool, it->first, it->second, &hold, [&](std::uint64_t bytes) {
          if (bytes >= hold_after.load() && !hold.exchange(true)) {
            hold_after = UINT64_MAX;
            emit({{"event", "holding"}, {"key", it->first}, {"bytes", bytes}});
          }
        });
        if (got) {
          const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
          // --keep: a second name for the received file, outside the spool, for the test to
          // check; made before "received" is told, so the test finds it there.
          if (!keep.empty()) {
            std::error_code ignored;
            std::filesystem::create_hard_link(*got, keep + "/" + it->second.sha256, ignored);
          }
          Json fetched = Json::array();
          {
            std::lock_guard lock(reads_mutex);
            for (std::uint64_t at : reads[it->first]) fetched.push_back(at);
          }
          emit({{"event", "received"}, {"key", it->first}, {"sha256", it->second.sha256}, {"path", *got},
                {"seconds", seconds}, {"reads", fetched}});
          (void)lan_upload_release(spool, "receive:" + it->first, it->second);
          it = pending.erase(it);
        } else if (got.error().text() == "SYNC_TRANSFER_CANCELLED") {
          emit({{"event", "received"}, {"key", it->first}, {"error", got.error().text()}});
          it = pending.erase(it);
        } else {
          emit({{"event", "receive-failed"}, {"key", it->first}, {"error", got.error().text()}});
          ++it;
        }
      }
      for (int i = 0; i < 10 && !stop->load(); ++i) std::this_thread::sleep_for(50ms);
    }
  });

  std::map<std::string, std::shared_ptr<LanTransferFlags>> flags;
  std::vector<std::thread> senders;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, id;
    words >> command >> id;
    if (command == "quit") break;
    if (command == "hold-after") {
      hold_after = std::stoull(id);
      continue;
    }
    if (command == "release") {
      hold = false;
      continue;
    }
    auto& f = flags[id];
    if (!f) f = std::make_shared<LanTransferFlags>();
    if (command == "send") {
      std::string target, path;
      words >> target >> path;
      senders.emplace_back([&, id, target, path, f] {
        const auto started = std::chrono::steady_clock::now();
        // Each report after the first of a run is one chunk the hub took (its end offset).
        Json writes = Json::array();
        bool first = true;
        auto sent = lan_send_file(file_link, spool, path, id, {target}, *f, [&](const LanSendProgress& p) {
          if (p.phase != "sending") return;
          if (!std::exchange(first, false)) writes.push_back(p.bytes);
          if (p.bytes % (8 * kSpoolChunkBytes) == 0 && p.bytes > 0)
            emit({{"event", "sending"}, {"requestId", id}, {"bytes", p.bytes}});
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        emit({{"event", "sent"}, {"requestId", id}, {"outcome", sent ? std::string("ok") : sent.error().text()},
              {"seconds", seconds}, {"writes", writes}});
      });
    } else if (command == "pause" || command == "resume" || command == "cancel") {
      auto done = lan_control_transfer(file_link, spool, id, command == "pause", command == "cancel", *f);
      emit({{"event", command}, {"requestId", id}, {"outcome", done ? std::string("ok") : done.error().text()}});
    } else if (command == "status") {
      auto status = lan_transfer_status(file_link, id);
      Json receipts = Json::array();
      if (status)
        for (const FileReceipt& r : status->receipts)
          receipts.push_back({{"peerId", r.peer_id}, {"bytes", r.bytes}, {"complete", r.complete},
                              {"error", r.error ? r.error->text() : std::string()}});
      emit({{"event", "status"}, {"requestId", id}, {"outcome", status ? std::string("ok") : status.error().text()},
            {"receipts", receipts}, {"cancelled", status && status->cancelled}});
    }
  }
  for (auto& t : senders) t.join();
  stop->store(true);
  receiver.join();
  // The root goes before "left" is printed, so a test may look at the folder right after.
  spool.spool_dir = nullptr;
  held_root.reset();
  options.stop.reset();
  (void)lan_request_exchange(reinterpret_cast<const sockaddr*>(&address), secret, Leave{file_link.local_peer_id},
                             options);
  emit({{"event", "left"}});
  return 0;
}
