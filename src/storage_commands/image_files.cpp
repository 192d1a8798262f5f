// Image bytes for the front end (stored assets and image files it names) and the
// guarded deletion of managed image files through the asset garbage collector.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "capture_diagnostics/app_errors.h"
#include "commands/commands.h"
#include "image_codec/image_codec.h"
#include "platform/file_facts.h"
#include "platform/file_systems.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "storage_commands/file_helpers.h"
#include "storage_commands/storage_commands.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::storage_commands {
namespace {

using commands::CommandResult;
using commands::Invocation;
using Clock = std::chrono::steady_clock;

// Answers image requests with raw bytes or base64, and deletes an image by queueing it for the
// asset collector. A request by asset key takes the store's verified path and is checked again
// against the recorded digest. A request by path goes through read_served, where
// open_served_image_file admits the file and the bytes then come from the same open descriptor.
// The type, location and signature checks look at that descriptor, so renaming the path meanwhile
// does not change which file they judge. guarded_task turns exceptions into error text, and
// journaled records failures of the read commands with their duration.
constexpr std::size_t kSignatureBytes = 32;


// Uses the steady clock, so a change of the system time cannot make the duration negative. Parts
// of a millisecond are cut off: 1.9 ms counts as 1.
std::uint64_t elapsed_ms(Clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

// Every failure after argument decoding is journaled as a file read.
CommandResult journaled(CommandResult result, Clock::time_point started) {
  // Only errors that are plain strings are recorded; a success or an error of another JSON type
  // passes through unchanged.
  if (!result && result.error().is_string()) {
    capture_diagnostics::record_app_error("file_read", result.error().get<std::string>(), elapsed_ms(started));
  }
  return result;
}

// The reason for a failed resolution is dropped; open_served_image_file treats an empty result as
// "not inside the data directory".
std::optional<std::string> canonical(const std::string& path) {
  auto real = realpath_of(path);
  return real ? std::optional<std::string>(*real) : std::nullopt;
}

// The path the kernel holds for an open descriptor (links already resolved).
std::optional<std::string> fd_path(int fd) { return platform::system_file_systems().path_of_open_file(fd); }

// Compares text only, so both paths must already be canonical. The directory itself does not count
// as inside. With dir "/data/app" (9 characters), "/data/app2/x.png" passes the prefix test but
// has '2' at index 9 and is rejected, while "/data/app/x.png" has '/' there and is accepted.
bool inside(const std::string& dir, const std::string& path) {
  if (dir.empty() || path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  // A dir that ends in '/', such as the root, already stops at a component boundary, so the next
  // character needs no test.
  return dir.back() == '/' || path[dir.size()] == '/';
}

// The body runs inside the try, so what it throws comes back as an ordinary error result that
// journaled can still record.
template <class F>
CommandResult guarded_task(std::string_view prefix, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return commands::error_text(std::string(prefix) + e.what());
  } catch (...) {
    return commands::error_text(std::string(prefix) + "unknown failure");
  }
}

CommandResult read_image_asset_binary(Invocation& inv) {
  TRY_ARG(pk, inv.arg<std::int64_t>("assetFilePk"));
  const auto started = Clock::now();
  return journaled(guarded_task("read image asset task failed: ", [&]() -> CommandResult {
    auto store = inv.app().try_state<storage::StorageState>();
    if (!store) return commands::error_text("Image asset not found: " + std::to_string(pk));
    auto resolved = storage::asset_file_resolve_verified(*store, pk);
    // The result has two layers: an error means the lookup failed, while an empty value means that
    // no such asset file exists. The second is tested only after the first.
    if (!resolved) return commands::error_text(storage::storage_error_into_string(resolved.error()));
    if (!*resolved) return commands::error_text("Image asset not found: " + std::to_string(pk));
    const std::string& path = **resolved;
    auto owned = platform::open_for_reading(path, true);
    if (!owned) return commands::error_text("Failed to read image: " + os_text(owned.error().value()));
    auto bytes = read_whole_fd(owned->get());
    if (!bytes) return commands::error_text("Failed to read image: " + bytes.error());
    // The file may have changed after it was verified: answer only the recorded content.
    auto recorded = storage::asset_file_recorded_sha256(*store, pk);
    if (!recorded) return commands::error_text(storage::storage_error_into_string(recorded.error()));
    // The digest is taken over the bytes in memory that are about to be returned, so no later
    // change on disk can slip in between check and reply. An asset without a recorded digest is
    // refused like a mismatch, and testing that first keeps the dereference valid.
    if (!*recorded || !storage::sha256_text_equal(sha256_hex(*bytes), **recorded)) {
      return commands::error_text(storage::storage_error_into_string(storage::StorageError::integrity(
          "资源 occurrence 内容已变化，拒绝把旧引用解析为新内容：asset_file_pk=" + std::to_string(pk) +
          ", path=" + path)));
    }
    return commands::Reply(commands::Bytes{std::move(*bytes)});
  }), started);
}

// The served file's bytes, or the command's failure text.
std::expected<std::string, std::string> read_served(Invocation& inv, const std::string& path, bool* missing) {
  auto store = inv.app().try_state<storage::StorageState>();
  // Without a store a null pointer is passed on, and the open then refuses the file because
  // nothing can vouch for its location.
  auto file = open_served_image_file(store.get(), path);
  if (!file) {
    switch (file.error().kind) {
      case ServedFileError::Kind::kNotFound:
        // Set only for a file that does not exist and never cleared here, so the caller must start
        // it at false.
        if (missing) *missing = true;
        return std::unexpected(std::string("Image file not found"));
      case ServedFileError::Kind::kIo:
      case ServedFileError::Kind::kDirectory: return std::unexpected("Failed to read image: " + file.error().text);
      case ServedFileError::Kind::kRefused: return std::unexpected(file.error().text);
    }
  }
  // Reads the descriptor that passed the checks instead of opening the path again. Offsets are
  // explicit, so the earlier signature read does not shorten the result.
  auto bytes = read_whole_fd(file->fd.get());
  if (!bytes) return std::unexpected("Failed to read image: " + bytes.error());
  return bytes;
}

CommandResult read_image_file_binary(Invocation& inv) {
  TRY_ARG(path, inv.path_arg("path"));
  const auto started = Clock::now();
  return journaled(guarded_task("read image task failed: ", [&]() -> CommandResult {
    auto bytes = read_served(inv, path, nullptr);
    if (!bytes) return commands::error_text(bytes.error());
    return commands::Reply(commands::Bytes{std::move(*bytes)});
  }), started);
}

// Unlike read_image_file_binary, a file that does not exist is a successful null here and is
// therefore not journaled. The content is sent as base64 text, which takes 4 characters for every
// 3 bytes.
CommandResult read_image_file(Invocation& inv) {
  TRY_ARG(path, inv.path_arg("path"));
  const auto started = Clock::now();
  return journaled(guarded_task("read image task failed: ", [&]() -> CommandResult {
    bool missing = false;
    auto bytes = read_served(inv, path, &missing);
    // Must come before the general error test, which would otherwise turn the null reply into a
    // failure.
    if (!bytes && missing) return commands::Reply(Json(nullptr));
    if (!bytes) return commands::error_text(bytes.error());
    return commands::Reply(Json(base64_encode(*bytes)));
  }), started);
}

CommandResult delete_image_file(Invocation& inv) {
  TRY_ARG(path, inv.path_arg("path"));
  return guarded_task("delete image task failed: ", [&]() -> CommandResult {
    auto store = inv.app().try_state<storage::StorageState>();
    if (!store) return commands::error_text("存储状态写锁已损坏");
    // Nothing else uses the store while the file is identified, queued and collected.
    auto exclusive = storage::storage_lock_exclusive(*store);
    if (!exclusive) return commands::error_text("存储状态写锁已损坏");
    auto queued = storage::data_dir_guard(*store, path);
    if (!queued) return commands::error_text(storage::storage_error_into_string(queued.error()));
    // Collection runs only if the guard reports the file as queued; otherwise the command replies
    // null without collecting.
    if (*queued) {
      // Wall-clock milliseconds since the epoch, not the steady clock that the read commands use
      // for durations.
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      auto report = storage::asset_gc_collect(*store, now);
      if (!report) return commands::error_text(storage::storage_error_into_string(report.error()));
    }
    return commands::Reply(Json(nullptr));
  });
}

}  // namespace

// Reads from offset 0 until a read returns no bytes, so short reads are harmless and the size need
// not be known. A 100000-byte file takes reads of at most 65536 bytes, for example 65536, 34464
// and 0. On an error the part already read is discarded.
std::expected<std::string, std::string> read_whole_fd(int fd) {
  std::string out;
  char buf[1 << 16];
  std::uint64_t offset = 0;
  for (;;) {
    auto n = platform::read_at(fd, offset, std::span<char>(buf, sizeof buf));
    if (!n) return std::unexpected(os_text(n.error().value()));
    if (*n == 0) return out;
    out.append(buf, *n);
    offset += *n;
  }
}

std::expected<ServedImageFile, ServedFileError> open_served_image_file(storage::StorageState* store,
                                                                      const std::string& path) {
  using Kind = ServedFileError::Kind;
  // Non-blocking so that a FIFO named here cannot hang the worker.
  auto opened_fd = platform::open_never_waiting(path, false);
  if (!opened_fd) {
    const int err = opened_fd.error().value();
    // Only ENOENT counts as not found; a permission error, for instance, is reported as a read
    // failure.
    return std::unexpected(ServedFileError{err == ENOENT ? Kind::kNotFound : Kind::kIo, os_text(err)});
  }
  // The number stays usable after ownership of the descriptor moves into file below, because
  // moving does not close it.
  const int fd = opened_fd->get();
  auto facts = platform::open_file_facts(fd);
  if (!facts) return std::unexpected(ServedFileError{Kind::kIo, os_text(facts.error().value())});
  ServedImageFile file{std::move(*opened_fd), *facts};
  // Tested before the regular-file check so that a directory gets the system's EISDIR text instead
  // of a refusal.
  if (facts->type == platform::FileType::kDirectory)
    return std::unexpected(ServedFileError{Kind::kDirectory, os_text(EISDIR)});
  if (!facts->is_regular()) {
    return std::unexpected(ServedFileError{Kind::kRefused, "Refusing to read a file that is not a regular file: " + quoted_input(path)});
  }

  bool allowed = false;
  if (store) {
    const auto dir = store->data_dir();
    const auto dir_c = dir ? canonical(*dir) : std::nullopt;
    const auto opened = fd_path(fd);
    // Both sides have their links resolved, so a link in the data directory that leads outside is
    // judged by where it ends. If either path cannot be resolved, this test fails and the records
    // decide.
    allowed = dir_c && opened && inside(*dir_c, *opened);
    if (!allowed) {
      auto recorded = storage::storage_path_is_recorded(*store, path);
      if (!recorded) {
        // A failed lookup is reported as a read failure, not as a refusal, because it says nothing
        // about the file.
        return std::unexpected(ServedFileError{Kind::kIo, storage::storage_error_into_string(recorded.error())});
      }
      allowed = *recorded;
    }
  }
  if (!allowed) {
    return std::unexpected(ServedFileError{
        Kind::kRefused, "Refusing to read a file outside the data directory that no record names: " + quoted_input(path)});
  }

  char head[kSignatureBytes];
  auto n = platform::read_at(fd, 0, std::span<char>(head, sizeof head));
  if (!n) return std::unexpected(ServedFileError{Kind::kIo, os_text(n.error().value())});
  // Only the n bytes actually read are passed on, since a file shorter than 32 bytes leaves the
  // rest of head uninitialised.
  if (!image_codec::image_signature_known(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head), *n))) {
    return std::unexpected(ServedFileError{Kind::kRefused, "Refusing to read a file that is not an image: " + quoted_input(path)});
  }
  return file;
}

Result<void> register_image_file_commands(commands::Dispatcher& dispatcher) {
  // Registration stops at the first failure and returns it, without trying the remaining commands.
  if (auto r = commands::register_command(dispatcher, "read_image_asset_binary", read_image_asset_binary); !r) return r;
  if (auto r = commands::register_command(dispatcher, "read_image_file_binary", read_image_file_binary); !r) return r;
  if (auto r = commands::register_command(dispatcher, "read_image_file", read_image_file); !r) return r;
  return commands::register_command(dispatcher, "delete_image_file", delete_image_file);
}

}  // namespace tessmark::storage_commands
