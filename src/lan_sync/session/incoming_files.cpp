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
#include "lan_sync/session/transfer_service.h"
#include "lan_sync/files/upload_registry.h"
#include "lan_sync/session/session.h"
#include "lan_sync/wire/failure_code.h"

namespace tessmark::lan_sync {

namespace {

using namespace std::chrono_literals;

// One delivered file waiting for the receiving thread.
struct IncomingFile {
  std::string key;
  SyncFile file;
  std::uint64_t sequence = 0;
  std::optional<std::string> peer_name;
  bool held = false;  // here already: the hub is only told so
};

constexpr std::size_t kIncomingShown = 8;

// The progress list the status shows: newest first, at most kIncomingShown entries; a new
// entry of a key replaces its older ones.
void progress_put(LanSessionShared& shared, const IncomingFile& in, const char* phase, std::uint64_t bytes,
                  std::optional<std::string> path) {
  IncomingFileStatus entry;
  entry.sequence = in.sequence;
  const std::size_t colon = in.key.find(':');
  entry.peer_id = colon == std::string::npos ? std::string() : in.key.substr(0, colon);
  entry.peer_name = in.peer_name;
  entry.name = in.file.name;
  entry.size = in.file.size;
  entry.bytes = bytes;
  entry.phase = phase;
  entry.path = std::move(path);
  std::lock_guard lock(shared.incoming_queue_mutex);
  std::erase_if(shared.incoming_file_queue, [&](const auto& e) { return e.first == in.key; });
  shared.incoming_file_queue.emplace_front(in.key, std::move(entry));
  while (shared.incoming_file_queue.size() > kIncomingShown) shared.incoming_file_queue.pop_back();
}

void progress_begin(LanSessionShared& shared, const IncomingFile& in) { progress_put(shared, in, "receiving", 0, {}); }

// Only the newest entry moves, and only while it is still this key's.
void progress_update(LanSessionShared& shared, const std::string& key, const char* phase, std::uint64_t bytes) {
  std::lock_guard lock(shared.incoming_queue_mutex);
  if (shared.incoming_file_queue.empty() || shared.incoming_file_queue.front().first != key) return;
  shared.incoming_file_queue.front().second.phase = phase;
  shared.incoming_file_queue.front().second.bytes = bytes;
}

// A stored file stays listed with where it was saved, so the user sees it arrived and can
// open its folder (the applier took its entry off the list).
void progress_received(LanSessionShared& shared, const IncomingFile& in, std::string path) {
  progress_put(shared, in, "received", in.file.size, std::move(path));
}

// A cancel or a stop takes the entry away; any other failure stays shown with its code and
// goes into the status's warnings (a full spool or a name this device refuses, say).
void progress_fail(LanSessionShared& shared, const std::string& key, const LanError& error,
                   const std::weak_ptr<LanSyncState>& state = {}) {
  const bool withdrawn = lan_failure_is_withdrawal(error.code);
  if (!withdrawn)
    if (auto held = state.lock()) lan_sync_note_outcome(*held, {{key, lan_peer_error(error).text()}}, 0);
  std::lock_guard lock(shared.incoming_queue_mutex);
  auto& list = shared.incoming_file_queue;
  if (withdrawn) {
    std::erase_if(list, [&](const auto& e) { return e.first == key; });
    return;
  }
  for (auto& [k, entry] : list)
    if (k == key) {
      entry.phase = "failed";
      entry.error = lan_peer_error(error).text();
      return;
    }
}

struct MemberFiles {
  std::weak_ptr<LanSyncState> state;
  std::string local_peer_id;
  std::string data_dir;
  std::shared_ptr<ReceiveRegistry> registry;
  std::mutex mutex;
  std::shared_ptr<LanFileService> service;
  // Files waiting for the one receiving thread, in arrival order.
  std::condition_variable wake;
  std::deque<IncomingFile> queue;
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
    } else if (service.error().is(LanFailure::kSessionExpired)) {
      return nullptr;
    }
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

std::string incoming_managed_path(const std::string& key, const SyncFile& file) {
  const bool by_hand = key.find(":transfer-") != std::string::npos;
  return std::string("assets/files/") + (by_hand ? "lan-transfer/" : "lan-sync/") + file.sha256 + "/" + file.name;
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
                 const IncomingFile& in) {
  const std::string& key = in.key;
  const SyncFile& file = in.file;
  if (in.held) {
    if (auto service = incoming_service(*files, shared->stop_flag); service && !service->hosting())
      (void)lan_confirm_received(service->link(), key);
    return;
  }
  progress_begin(*shared, in);
  const auto stopped = [&] { return shared->stop_flag && shared->stop_flag->load(); };
  auto service = incoming_service(*files, shared->stop_flag);
  if (!service) {
    progress_fail(*shared, key, LanFailure::kStopped);
    return set_incoming_status(*shared, key, "failed");
  }
  const std::string owner = "receive:" + key;
  LanStatus got;
  if (service->hosting()) {
    // The hub's spool is this device's own: a delivered file lies there complete already,
    // so it is only referenced; nothing is fetched and no upload slot of the hub is taken.
    got = lan_upload_attach(service->spool(), owner, file);
    if (!got && !stopped() && !got.error().is(LanFailure::kTransferCancelled))
      (void)service->link().request(FileFailed{service->local_peer_id(), key, lan_peer_error(got.error())});
  } else {
    // The hub's "paused" answers show in the list, with the bytes held so far.
    LanFileLink watched = service->link();
    watched.request = [inner = service->link().request, shared, key](const Request& request) {
      auto answer = inner(request);
      if (const auto* read = std::get_if<FileRead>(&request); read && answer && answer->file_reply &&
                                                              answer->file_reply->paused)
        progress_update(*shared, key, "paused", read->offset);
      return answer;
    };
    auto received = lan_receive_file(
        watched, service->spool(), key, file, nullptr,
        [&](std::uint64_t bytes) { progress_update(*shared, key, "receiving", bytes); }, /*confirm=*/false);
    if (!received) got = std::unexpected(received.error());
  }
  if (!got) {
    progress_fail(*shared, key, stopped() ? LanError(LanFailure::kStopped) : got.error(), files->state);
    return set_incoming_status(*shared, key, "failed");
  }
  set_incoming_status(*shared, key, "complete");
  progress_update(*shared, key, "saving", file.size);
  // The worker applies the change; its applier takes the file from the spool.
  auto [reply, answer] = make_channel<LanStatus>();
  SessionEvent event;
  event.reply = reply;
  event.ready_file_key = key;
  if (!shared->commands.send(std::move(event))) {
    progress_fail(*shared, key, LanFailure::kStopped);
    (void)lan_upload_release(service->spool(), owner, file);
    return;
  }
  reply = Sender<LanStatus>();
  auto done = answer.recv();
  if (done.value && *done.value) {
    (void)lan_confirm_received(service->link(), key);
    progress_received(*shared, in, files->data_dir + "/" + incoming_managed_path(key, file));
  } else if (!stopped()) {
    const LanError error = lan_peer_error(done.value ? done.value->error() : LanError(LanFailure::kTaskFailed));
    progress_fail(*shared, key, error, files->state);
    (void)service->link().request(FileFailed{service->local_peer_id(), key, error});
  } else {
    progress_fail(*shared, key, LanFailure::kStopped);
  }
  (void)lan_upload_release(service->spool(), owner, file);
}

}  // namespace

std::function<std::vector<IncomingFileStatus>()> lan_incoming_files_reader(const std::shared_ptr<LanSessionShared>& shared) {
  return [weak = std::weak_ptr<LanSessionShared>(shared)] {
    std::vector<IncomingFileStatus> out;
    auto held = weak.lock();
    if (!held || (held->stop_flag && held->stop_flag->load())) return out;
    std::lock_guard lock(held->incoming_queue_mutex);
    for (const auto& [key, entry] : held->incoming_file_queue) out.push_back(entry);
    return out;
  };
}

namespace {

// The files a member session receives: started one after another on the session's receiving
// thread, handed to the applier once stored.
class MemberReceivedFiles final : public SessionReceivedFiles {
 public:
  MemberReceivedFiles(std::shared_ptr<MemberFiles> files, std::weak_ptr<LanSessionShared> shared)
      : files_(std::move(files)), shared_(std::move(shared)) {}

  LanStatus start(const std::string& key) override {
    auto held = shared_.lock();
    if (!held) return lan_fail(LanFailure::kStopped);
    IncomingFile in;
    {
      std::lock_guard lock(held->incoming_mutex);
      auto it = held->incoming_file_table.find(key);
      if (it == held->incoming_file_table.end() || !it->second.event.change.file) return {};
      it->second.status = "receiving";
      in = IncomingFile{key, *it->second.event.change.file, it->second.event.sequence, it->second.peer_name};
    }
    {
      std::lock_guard lock(files_->mutex);
      files_->queue.push_back(std::move(in));
    }
    files_->wake.notify_one();
    return {};
  }

  void confirm_held(const std::string& key) override {
    {
      std::lock_guard lock(files_->mutex);
      files_->queue.push_back(IncomingFile{key, {}, 0, std::nullopt, true});
    }
    files_->wake.notify_one();
  }

  LanResult<std::optional<StagedFile>> staged(const SyncChange& change) override {
    std::shared_ptr<LanFileService> service;
    {
      std::lock_guard lock(files_->mutex);
      service = files_->service;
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
    auto receive = lan_store_received_file_placed(files_->data_dir, incoming_managed_path(change.key, *change.file),
                                                  change.file->sha256, change.file->size, place, *files_->registry);
    if (!receive) return std::unexpected(receive.error());
    StagedFile stored;
    stored.receive = std::move(*receive);
    stored.image_media_type = incoming_image_type(spooled, change.file->name);
    return std::optional<StagedFile>(std::move(stored));
  }

 private:
  std::shared_ptr<MemberFiles> files_;
  std::weak_ptr<LanSessionShared> shared_;
};

}  // namespace

void lan_wire_member_files(SessionStore& session_store, const std::shared_ptr<LanSessionShared>& shared,
                           const std::shared_ptr<LanSyncState>& state, const std::string& local_peer_id,
                           const std::string& data_dir) {
  auto files = std::make_shared<MemberFiles>();
  files->state = state;
  files->local_peer_id = local_peer_id;
  files->data_dir = data_dir;
  files->registry = store_receive_registry(*shared->store);
  std::weak_ptr<LanSessionShared> weak_shared = shared;
  // One receiving thread for the session: downloads run one after another, and the thread
  // ends with the session (joined with its other workers).
  std::lock_guard lock(shared->handles_mutex);
  shared->worker_handles.emplace_back([files, weak_shared] {
    for (;;) {
      auto held = weak_shared.lock();
      if (!held || (held->stop_flag && held->stop_flag->load())) return;
      std::optional<IncomingFile> next;
      {
        std::unique_lock wait(files->mutex);
        files->wake.wait_for(wait, 100ms, [&] { return !files->queue.empty(); });
        if (!files->queue.empty()) {
          next = std::move(files->queue.front());
          files->queue.pop_front();
        }
      }
      if (next) receive_one(files, held, *next);
    }
  });
  session_store.set_received_files(std::make_shared<MemberReceivedFiles>(files, weak_shared));
}

}  // namespace tessmark::lan_sync
