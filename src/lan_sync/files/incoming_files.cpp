// A member's incoming files: a delivered path-file change starts a download into the
// session's spool; the session worker then applies the change, whose applier stores the
// file below the data directory through the receive ledger and registers it in one
// transaction; only after that commit does the hub hear "file_received". A receive that
// stops anywhere in between leaves a complete managed file or none.
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "lan_sync/data/apply.h"
#include "lan_sync/files/transfer_service.h"
#include "lan_sync/files/upload_registry.h"
#include "lan_sync/session/session.h"

namespace tessmark::lan_sync {

namespace {

using namespace std::chrono_literals;

struct MemberFiles {
  std::weak_ptr<LanSyncState> state;
  std::string local_peer_id;
  std::string data_dir;
  std::shared_ptr<ReceiveRegistry> registry;
  std::mutex mutex;
  std::shared_ptr<LanFileService> service;
  // Files waiting for the one receiving thread, in arrival order.
  std::condition_variable wake;
  std::deque<std::pair<std::string, SyncFile>> queue;
};

// The session's file service; the session may still be on its way into the state.
std::shared_ptr<LanFileService> incoming_service(MemberFiles& files, const StopFlag& stop) {
  {
    std::lock_guard lock(files.mutex);
    if (files.service) return files.service;
  }
  for (int attempt = 0; attempt < 300 && !(stop && stop->load()); ++attempt) {
    auto state = files.state.lock();
    if (!state) return nullptr;
    if (auto service = lan_sync_running_file_service(*state, files.local_peer_id)) {
      std::lock_guard lock(files.mutex);
      files.service = *service;
      return files.service;
    } else if (service.error() == "SYNC_SESSION_EXPIRED") {
      return nullptr;
    }
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

std::string incoming_managed_path(const SyncChange& change) {
  const bool by_hand = change.key.find(":transfer-") != std::string::npos;
  return std::string("assets/files/") + (by_hand ? "lan-transfer/" : "lan-sync/") + change.file->sha256 + "/" +
         change.file->name;
}

std::optional<std::string> incoming_image_type(const std::string& path, const std::string& name) {
  auto format = lan_decode_sync_image(path, name);
  if (!format || !*format) return std::nullopt;
  switch (**format) {
    case LocalImageFormat::kPng: return "image/png";
    case LocalImageFormat::kJpeg: return "image/jpeg";
    case LocalImageFormat::kBmp: return "image/bmp";
    case LocalImageFormat::kWebp: return "image/webp";
  }
  return std::nullopt;
}

void set_incoming_status(LanSessionShared& shared, const std::string& key, const std::string& status) {
  std::lock_guard lock(shared.incoming_mutex);
  if (auto it = shared.incoming_file_table.find(key); it != shared.incoming_file_table.end()) it->second.status = status;
}

void receive_one(const std::shared_ptr<MemberFiles>& files, const std::shared_ptr<LanSessionShared>& shared,
                 const std::string& key, const SyncFile& file) {
  auto service = incoming_service(*files, shared->stop_flag);
  if (!service) return set_incoming_status(*shared, key, "failed");
  auto got = lan_receive_file(service->link(), service->spool(), key, file, nullptr, {}, /*confirm=*/false);
  if (!got) return set_incoming_status(*shared, key, "failed");
  set_incoming_status(*shared, key, "complete");
  // The worker applies the change; its applier takes the file from the spool.
  auto [reply, answer] = make_channel<std::string>();
  SessionEvent event;
  event.reply = reply;
  event.ready_file_key = key;
  if (!shared->commands.send(std::move(event))) return;
  reply = Sender<std::string>();
  auto done = answer.recv();
  const std::string owner = "receive:" + key;
  if (done.value && *done.value == "done") {
    (void)lan_confirm_received(service->link(), key);
  } else if (!(shared->stop_flag && shared->stop_flag->load())) {
    (void)service->link().request(
        FileFailed{service->local_peer_id(), key, lan_peer_error_code(done.value.value_or("SYNC_TASK_FAILED"))});
  }
  (void)lan_upload_release(service->spool(), owner, file);
}

}  // namespace

void lan_wire_member_files(SessionStoreSeams& seams, const std::shared_ptr<LanSessionShared>& shared,
                           const std::shared_ptr<LanSyncState>& state, const std::string& local_peer_id,
                           const std::string& data_dir) {
  auto files = std::make_shared<MemberFiles>();
  files->state = state;
  files->local_peer_id = local_peer_id;
  files->data_dir = data_dir;
  files->registry = store_receive_registry(*shared->store);
  std::weak_ptr<LanSessionShared> weak_shared = shared;
  seams.start_incoming_file = [files, weak_shared](const std::string& key) -> LanStatus {
    auto held = weak_shared.lock();
    if (!held) return lan_fail("SYNC_STOPPED");
    std::optional<SyncFile> file;
    {
      std::lock_guard lock(held->incoming_mutex);
      auto it = held->incoming_file_table.find(key);
      if (it == held->incoming_file_table.end() || !it->second.event.change.file) return {};
      it->second.status = "receiving";
      file = *it->second.event.change.file;
    }
    {
      std::lock_guard lock(files->mutex);
      files->queue.emplace_back(key, *file);
    }
    files->wake.notify_one();
    return {};
  };
  // One receiving thread for the session: downloads run one after another, and the thread
  // ends with the session (joined with its other workers).
  std::lock_guard lock(shared->handles_mutex);
  shared->worker_handles.emplace_back([files, weak_shared] {
    for (;;) {
      auto held = weak_shared.lock();
      if (!held || (held->stop_flag && held->stop_flag->load())) return;
      std::optional<std::pair<std::string, SyncFile>> next;
      {
        std::unique_lock wait(files->mutex);
        files->wake.wait_for(wait, 100ms, [&] { return !files->queue.empty(); });
        if (!files->queue.empty()) {
          next = std::move(files->queue.front());
          files->queue.pop_front();
        }
      }
      if (next) receive_one(files, held, next->first, next->second);
    }
  });
  *seams.staged_files = [files](const SyncChange& change) -> LanResult<std::optional<StagedFile>> {
    std::shared_ptr<LanFileService> service;
    {
      std::lock_guard lock(files->mutex);
      service = files->service;
    }
    if (!service || !change.file) return std::optional<StagedFile>();
    LanSendSpool& spool = service->spool();
    if (!lan_upload_holds(spool, "receive:" + change.key, change.file->sha256)) return std::optional<StagedFile>();
    auto dir = spool.spool_dir();
    if (!dir) return std::unexpected(dir.error());
    const std::string spooled = *dir + "/" + change.file->sha256;
    // The spooled file becomes the stored one without a copy where both share a file system.
    const auto place = [&spool, &change](int folder, const std::string& name) {
      return lan_spool_place_completed(spool, change.file->sha256, folder, name);
    };
    auto receive = lan_store_received_file_placed(files->data_dir, incoming_managed_path(change),
                                                  change.file->sha256, change.file->size, place, *files->registry);
    if (!receive) return std::unexpected(receive.error());
    StagedFile staged;
    staged.receive = std::move(*receive);
    staged.image_media_type = incoming_image_type(spooled, change.file->name);
    return std::optional<StagedFile>(std::move(staged));
  };
}

}  // namespace tessmark::lan_sync
