// The spool's upload tables: begin, chunked writes with the running digest, completion
// under the digest's name, cancel, references and their collection.
#include "lan_sync/files/upload_registry.h"

#include <array>
#include <filesystem>
#include <thread>

#include "lan_sync/files/temp_root.h"
#include "lan_sync/wire/change_checks.h"
#include "platform/anchored_files.h"
#include "platform/file_facts.h"
#include "support/hash.h"
#include "lan_sync/wire/failure_code.h"

namespace tessmark::lan_sync {

namespace {

std::string upload_token() {
  std::array<std::uint8_t, 12> random{};
  (void)platform::random_bytes(random);
  return "upload-" + to_hex(random);
}

constexpr std::chrono::milliseconds kTurnLook{20};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void give_back(LanSendSpool& spool, std::uint64_t size) {
  spool.reserved_bytes = spool.reserved_bytes > size ? spool.reserved_bytes - size : 0;
}

// Removes a spool file's name at once and lets a thread of its own free the blocks: the
// last close of a large file gives its pages back for a long while, and the caller holds
// the spool lock (and often the hub's), which every member's round and chunk waits on.
std::error_code remove_spool_file(const std::string& path) {
  auto held = platform::open_for_reading(path, true);
  std::error_code failed;
  std::filesystem::remove(path, failed);
  if (!failed && held) {
    try {
      std::thread([fd = std::move(*held)] {}).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the blocks are freed here after all.
    }
  }
  return failed;
}

void remove_in_spool(const std::string& dir, const std::string& name) { (void)remove_spool_file(dir + "/" + name); }

// Under the spool lock: the chunk of `upload` at `offset`, if one sleeps until its turn.
void wake_turn(LanSpoolUpload& upload, std::uint64_t offset) {
  if (auto sleeping = upload.sleeping.find(offset); sleeping != upload.sleeping.end()) sleeping->second->notify_one();
}

// Under the spool lock: every chunk waiting, for a change each must look at (a failure, a cancel).
void wake_all(LanSpoolUpload* upload) {
  if (upload)
    for (const auto& [offset, sleeping] : upload->sleeping) sleeping->notify_one();
}

// Under the spool lock: deletes a completed file nothing holds any more.
LanStatus collect(LanSendSpool& spool, const std::string& sha256) {
  const std::string tail = ":" + sha256;
  for (const std::string& ref : spool.grants)
    if (ref.size() > tail.size() && ref.ends_with(tail)) return {};
  for (const auto& [ref, upload] : spool.uploads)
    if (!upload.cancelled && upload.file.sha256 == sha256) return {};
  auto completed = spool.files.find(sha256);
  if (completed == spool.files.end()) return {};
  auto dir = spool.spool_dir();
  if (!dir) return lan_fail(LanFailure::kFileNotReady);
  if (remove_spool_file(*dir + "/" + sha256)) return lan_fail(LanFailure::kFileWriteFailed);
  give_back(spool, completed->second.size);
  spool.files.erase(completed);
  return {};
}

// Under the spool lock, after the last byte: the digest decides, then the file is filed
// under it (once, whoever else brought the same content).
LanResult<std::uint64_t> complete(LanSendSpool& spool, const std::string& ref, const std::string& sha256) {
  auto node = spool.uploads.extract(ref);
  LanSpoolUpload& upload = node.mapped();
  const std::string digest = to_hex(upload.hasher->finish());
  auto dir = spool.spool_dir();
  if (!dir) {
    give_back(spool, upload.file.size);
    return std::unexpected(dir.error());
  }
  if (digest != sha256) {
    give_back(spool, upload.file.size);
    remove_in_spool(*dir, upload.temp_name);
    return lan_fail(LanFailure::kFileHashMismatch);
  }
  if (spool.files.contains(sha256)) {
    remove_in_spool(*dir, upload.temp_name);
    give_back(spool, upload.file.size);
  } else {
    std::error_code moved;
    std::filesystem::rename(*dir + "/" + upload.temp_name, *dir + "/" + sha256, moved);
    if (moved) {
      give_back(spool, upload.file.size);
      remove_in_spool(*dir, upload.temp_name);
      return lan_fail(LanFailure::kFileWriteFailed);
    }
    spool.files.emplace(sha256, upload.file);
  }
  spool.grants.insert(ref);
  return upload.file.size;
}

}  // namespace

LanResult<std::uint64_t> lan_upload_begin(LanSendSpool& spool, const std::string& owner, const SyncFile& file,
                                          LanUploadPages pages) {
  if (auto ok = validate_sync_file(file); !ok) return std::unexpected(ok.error());
  if (spool.stopped) return lan_fail(LanFailure::kStopped);
  auto dir = spool.spool_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string ref = owner + ":" + file.sha256;
  {
    std::lock_guard lock(spool.mutex);
    if (auto held = spool.uploads.find(ref); held != spool.uploads.end()) {
      if (held->second.cancelled) return lan_fail(LanFailure::kTransferCancelled);
      if (held->second.file != file) return lan_fail(LanFailure::kFileChanged);
      return held->second.received;
    }
    if (auto done = spool.files.find(file.sha256); done != spool.files.end()) {
      if (done->second.size != file.size) return lan_fail(LanFailure::kFileChanged);
      spool.grants.insert(ref);
      return file.size;
    }
    const std::uint64_t total = saturating_add(spool.reserved_bytes, file.size);
    if (spool.files.size() >= kSendSpoolMaxFiles || spool.uploads.size() >= kSpoolMaxUploads ||
        total > kSendSpoolMaxBytes)
      return lan_fail(LanFailure::kFileSpoolFull);
    // The quota is of promises; the disk must also have the room, before any byte flows.
    std::uint64_t unwritten = 0;
    for (const auto& [key, upload] : spool.uploads) unwritten = saturating_add(unwritten, upload.file.size - upload.received);
    auto room = platform::free_bytes(*dir);
    if (room && *room < saturating_add(unwritten, file.size)) return lan_fail(LanFailure::kFileSpoolFull);
    const std::string name = upload_token();
    auto created = lan_create_private_file(*dir + "/" + name);
    if (!created) return lan_fail(LanFailure::kFileWriteFailed);
    // Pages past the end cannot be loaded; the size takes no room on the disk.
    const bool load_pages = pages == LanUploadPages::kWhileWaiting && file.size > 0 &&
                            !platform::resize_open_file(created->get(), file.size);
    spool.reserved_bytes = total;
    LanSpoolUpload upload{file, name, 0, std::make_shared<Sha256>()};
    upload.load_pages = load_pages;
    spool.uploads.emplace(ref, std::move(upload));
  }
  if (file.size == 0) {
    auto done = lan_upload_write(spool, owner, file.sha256, 0, {});
    if (!done) return std::unexpected(done.error());
  }
  return 0;
}

LanResult<std::uint64_t> lan_upload_write(LanSendSpool& spool, const std::string& owner, const std::string& sha256,
                                          std::uint64_t offset, std::span<const std::uint8_t> chunk,
                                          const std::function<bool()>& give_up) {
  if (spool.stopped) return lan_fail(LanFailure::kStopped);
  if (chunk.size() > kSpoolChunkBytes) return lan_fail(LanFailure::kFileInvalid);
  const std::string ref = owner + ":" + sha256;
  std::string path;
  std::shared_ptr<Sha256> hasher;
  bool load_pages = false;
  std::uint64_t failures_seen = 0;
  {
    std::lock_guard lock(spool.mutex);
    if (spool.grants.contains(ref))
      if (auto done = spool.files.find(sha256); done != spool.files.end()) return done->second.size;
    auto held = spool.uploads.find(ref);
    if (held == spool.uploads.end()) return lan_fail(LanFailure::kFileNotReady);
    LanSpoolUpload& upload = held->second;
    if (upload.cancelled) return lan_fail(LanFailure::kTransferCancelled);
    // The same chunk twice at once: the bytes on disk must be the ones counted.
    if (upload.placing.contains(offset)) return lan_fail(LanFailure::kTransferBusy);
    if (saturating_add(offset, chunk.size()) > upload.file.size) return lan_fail(LanFailure::kFileInvalidOffset);
    // A chunk sent on another connection before the ones ahead of it waits for them, and is
    // written and counted in its turn. Anything else is out of place.
    const std::uint64_t ahead = offset - upload.received;
    if (offset < upload.received || ahead % kSpoolChunkBytes != 0 || ahead > kSpoolWriteAheadChunks * kSpoolChunkBytes)
      return lan_fail(LanFailure::kFileInvalidOffset);
    auto dir = spool.spool_dir();
    if (!dir) return std::unexpected(dir.error());
    path = *dir + "/" + upload.temp_name;
    hasher = upload.hasher;
    load_pages = upload.load_pages;
    failures_seen = upload.write_failures;
    upload.placing.insert(offset);
    if (!chunk.empty()) upload.unwritten.insert(offset);
  }
  // The same upload still (a cancel may have taken it away, and its file), this chunk unfinished.
  const auto ours = [&]() -> LanSpoolUpload* {
    auto held = spool.uploads.find(ref);
    return held == spool.uploads.end() || held->second.hasher != hasher ? nullptr : &held->second;
  };
  const auto leave = [&](LanSpoolUpload* upload) {
    if (upload) {
      upload->placing.erase(offset);
      upload->unwritten.erase(offset);
    }
    wake_all(upload);
  };
  // A chunk that could not be written fails the chunks waiting behind it with its code: the
  // turn they wait for never comes.
  const auto failed_ahead = [&](const LanSpoolUpload& u) { return u.write_failures != failures_seen; };
  // Under the lock: waits until `ready` says it is this chunk's turn, at most
  // kSpoolWriteTurnWait; a failure has given the chunk up.
  const auto wait_turn = [&](std::unique_lock<std::mutex>& lock, const auto& ready) -> LanResult<LanSpoolUpload*> {
    const auto until = std::chrono::steady_clock::now() + kSpoolWriteTurnWait;
    // Asleep under its offset, so the chunk whose turn came is the one woken.
    std::condition_variable mine;
    struct Asleep {
      const decltype(ours)& find;
      std::uint64_t offset;
      ~Asleep() {
        if (LanSpoolUpload* upload = find()) upload->sleeping.erase(offset);
      }
    } asleep{ours, offset};
    if (LanSpoolUpload* upload = ours()) upload->sleeping[offset] = &mine;
    for (;;) {
      LanSpoolUpload* upload = ours();
      if (!upload) return lan_fail(LanFailure::kTransferCancelled);
      if (upload->cancelled) {
        leave(upload);
        return lan_fail(LanFailure::kTransferCancelled);
      }
      if (ready(*upload)) return upload;
      if (give_up && give_up()) {
        leave(upload);
        return lan_fail(LanFailure::kStopped);
      }
      // It looks again every few milliseconds, and asks the caller then.
      const auto wake = std::min(until, std::chrono::steady_clock::now() + kTurnLook);
      if (offset < upload->received ||
          (mine.wait_until(lock, wake) == std::cv_status::timeout && std::chrono::steady_clock::now() >= until)) {
        upload = ours();
        if (upload && !upload->cancelled && ready(*upload)) return upload;
        leave(upload);
        return lan_fail(LanFailure::kFileInvalidOffset);
      }
    }
  };
  // The chunk goes to its counted place, so bytes of an earlier failed write never stay.
  // Chunks are written while the ones before them are hashed, the first in the file of those
  // here going first: taken as they came, the chunk the digest needed next waited behind the
  // chunks written past it.
  bool wrote = true, disk_full = false;
  std::expected<UniqueFd, std::error_code> out = std::unexpected(std::error_code());
  if (!chunk.empty()) {
    auto folder = platform::open_folder_no_follow(std::filesystem::path(path).parent_path().string());
    out = folder ? platform::open_file_at(folder->get(), std::filesystem::path(path).filename().string(), true)
                 : std::expected<UniqueFd, std::error_code>(std::unexpected(folder.error()));
    std::error_code failed = out ? std::error_code() : out.error();
    // Outside the file's write lock, side by side with the chunk being written.
    if (out && load_pages) platform::load_pages(out->get(), offset, chunk.size());
    if (out) {
      std::unique_lock lock(spool.mutex);
      auto turn = wait_turn(lock, [&](const LanSpoolUpload& u) {
        return failed_ahead(u) || (!u.writing_now && !u.unwritten.empty() && *u.unwritten.begin() == offset);
      });
      if (!turn) return std::unexpected(turn.error());
      if (failed_ahead(**turn)) {
        const LanFailure failure = (*turn)->write_failure;
        leave(*turn);
        return lan_fail(failure);
      }
      (*turn)->writing_now = true;
      lock.unlock();
      failed = platform::write_at(out->get(), offset,
                                  std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
      lock.lock();
      if (LanSpoolUpload* upload = ours()) {
        upload->writing_now = false;
        upload->unwritten.erase(offset);
        if (!upload->unwritten.empty()) wake_turn(*upload, *upload->unwritten.begin());
      }
    }
    wrote = !failed;
    disk_full = failed == std::errc::no_space_on_device;
  }
  {
    std::unique_lock lock(spool.mutex);
    LanSpoolUpload* upload = ours();
    if (!upload) return lan_fail(LanFailure::kTransferCancelled);
    if (upload->cancelled || disk_full || !wrote) {
      leave(upload);
      if (upload->cancelled) return lan_fail(LanFailure::kTransferCancelled);
      upload->write_failure = disk_full ? LanFailure::kFileSpoolFull : LanFailure::kFileWriteFailed;
      ++upload->write_failures;
      return lan_fail(upload->write_failure);
    }
    // Its turn: every chunk ahead of it counted.
    auto turn = wait_turn(lock, [&](const LanSpoolUpload& u) {
      return failed_ahead(u) || (!u.hashing && offset == u.received);
    });
    if (!turn) return std::unexpected(turn.error());
    upload = *turn;
    if (failed_ahead(*upload)) {
      leave(upload);
      return lan_fail(upload->write_failure);
    }
    upload->hashing = true;
  }
  hasher->update(chunk);
  LanResult<std::uint64_t> held = lan_fail(LanFailure::kTransferCancelled);
  {
    std::lock_guard lock(spool.mutex);
    LanSpoolUpload* upload = ours();
    if (!upload) return held;
    upload->hashing = false;
    upload->placing.erase(offset);
    upload->unwritten.erase(offset);
    if (upload->cancelled) {
      wake_all(upload);
      return held;
    }
    upload->received += chunk.size();
    wake_turn(*upload, upload->received);
    held = upload->received < upload->file.size ? LanResult<std::uint64_t>(upload->received) : complete(spool, ref, sha256);
  }
  return held;
}

LanResult<UniqueFd> lan_upload_open_unfinished(LanSendSpool& spool, const std::string& owner, const std::string& sha256) {
  std::lock_guard lock(spool.mutex);
  auto held = spool.uploads.find(owner + ":" + sha256);
  if (held == spool.uploads.end() || held->second.cancelled) return lan_fail(LanFailure::kFileNotReady);
  auto dir = spool.spool_dir();
  if (!dir) return std::unexpected(dir.error());
  auto fd = platform::open_for_reading(*dir + "/" + held->second.temp_name, true);
  if (!fd) return lan_fail(LanFailure::kFileUnavailable);
  return std::move(*fd);
}

void lan_upload_cancel(LanSendSpool& spool, const std::string& owner, const std::string& sha256) {
  const std::string ref = owner + ":" + sha256;
  std::lock_guard lock(spool.mutex);
  if (auto held = spool.uploads.find(ref); held != spool.uploads.end()) {
    wake_all(&held->second);
    held->second.cancelled = true;
    auto dir = spool.spool_dir();
    std::error_code failed;
    if (dir) failed = remove_spool_file(*dir + "/" + held->second.temp_name);
    if (dir && !failed) {
      give_back(spool, held->second.file.size);
      spool.uploads.erase(held);
    }
  }
  spool.grants.erase(ref);
  (void)collect(spool, sha256);
}

LanStatus lan_upload_release(LanSendSpool& spool, const std::string& owner, const SyncFile& file) {
  if (auto ok = validate_sync_file(file); !ok) return ok;
  std::lock_guard lock(spool.mutex);
  spool.grants.erase(owner + ":" + file.sha256);
  return collect(spool, file.sha256);
}

LanStatus lan_upload_attach(LanSendSpool& spool, const std::string& owner, const SyncFile& file) {
  if (spool.stopped) return lan_fail(LanFailure::kStopped);
  std::lock_guard lock(spool.mutex);
  auto done = spool.files.find(file.sha256);
  if (done == spool.files.end() || done->second.size != file.size) return lan_fail(LanFailure::kFileNotReady);
  spool.grants.insert(owner + ":" + file.sha256);
  return {};
}

bool lan_upload_holds(LanSendSpool& spool, const std::string& owner, const std::string& sha256) {
  std::lock_guard lock(spool.mutex);
  return spool.grants.contains(owner + ":" + sha256) && spool.files.contains(sha256);
}

LanResult<UniqueFd> lan_spool_open_completed(LanSendSpool& spool, const std::string& sha256) {
  std::lock_guard lock(spool.mutex);
  if (!spool.files.contains(sha256)) return lan_fail(LanFailure::kFileUnavailable);
  auto dir = spool.spool_dir();
  if (!dir) return std::unexpected(dir.error());
  auto fd = platform::open_for_reading(*dir + "/" + sha256, true);
  if (!fd) return lan_fail(LanFailure::kFileUnavailable);
  return std::move(*fd);
}

LanResult<UniqueFd> lan_spool_place_completed(LanSendSpool& spool, const std::string& sha256, int folder,
                                              const std::string& name) {
  std::string dir;
  {
    std::lock_guard lock(spool.mutex);
    if (!spool.files.contains(sha256)) return lan_fail(LanFailure::kFileUnavailable);
    auto held = spool.spool_dir();
    if (!held) return std::unexpected(held.error());
    dir = *held;
  }
  auto from = platform::open_folder_no_follow(dir);
  if (!from) return lan_fail(LanFailure::kFileUnavailable);
  auto source = platform::open_file_at(from->get(), sha256, false);
  if (!source) return lan_fail(LanFailure::kFileUnavailable);
  if (!platform::link_at(from->get(), sha256, folder, name)) {
    auto placed = platform::open_file_at(folder, name, true);
    if (!placed) return lan_fail(LanFailure::kFileWriteFailed);
    // Both names are one file: it takes the mode of a file of the data directory.
    if (platform::make_owner_only(placed->get())) return lan_fail(LanFailure::kFileWriteFailed);
    return std::move(*placed);
  }
  // Another file system (or one without links): a copy.
  auto out = platform::create_new_file_at(folder, name);
  if (!out) return lan_fail(LanFailure::kFileWriteFailed);
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t at = 0;;) {
    auto n = platform::read_at(source->get(), at, buffer);
    if (!n) return lan_fail(LanFailure::kFileUnavailable);
    if (*n == 0) break;
    if (platform::write_all(out->get(), std::string_view(buffer.data(), *n))) return lan_fail(LanFailure::kFileWriteFailed);
    at += *n;
  }
  return std::move(*out);
}

LanResult<FileChunk> lan_spool_read_chunk(int fd, std::uint64_t size, std::uint64_t offset) {
  if (offset > size) return lan_fail(LanFailure::kFileInvalidOffset);
  // Read over in full right away, so not set first.
  FrameBytes out(static_cast<std::size_t>(std::min<std::uint64_t>(kSpoolChunkBytes, size - offset)));
  auto n = platform::read_at(fd, offset, std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
  if (!n || *n != out.size()) return lan_fail(LanFailure::kFileUnavailable);
  const std::size_t length = out.size();
  return FileChunk(std::move(out), 0, length);
}

LanStatus lan_spool_read_chunk_into(int fd, std::uint64_t size, std::uint64_t offset, std::vector<std::uint8_t>& out) {
  if (offset > size) return lan_fail(LanFailure::kFileInvalidOffset);
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSpoolChunkBytes, size - offset)));
  auto n = platform::read_at(fd, offset, std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
  if (!n || *n != out.size()) {
    out.clear();
    return lan_fail(LanFailure::kFileUnavailable);
  }
  return {};
}

std::string lan_peer_error_code(std::string_view text) {
  if (!lan_text_is_failure_code(text)) return "SYNC_LOCAL_DATA_ERROR";
  return std::string(text);
}

LanError lan_peer_error(const LanError& error) {
  if (error.code == LanFailure::kNoCode || !error.detail.empty()) return LanFailure::kLocalDataError;
  return error;
}

}  // namespace tessmark::lan_sync
