// The record adding tools: an image record, a pasted image or text, and a reference to a
// local file. None touches existing records; the new record's id comes back in the answer.
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <unistd.h>

#include "automation/workspace/workspace_internal.h"
#include "image_codec/image_codec.h"
#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "records/record_maintenance.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace tessmark::automation::workspace {

using storage::RecordKind;

namespace {

// The limit counts bytes, not characters, and 4 x 1024 x 1024 = 4,194,304 is itself still
// accepted.
constexpr std::size_t kTextLimitBytes = 4'194'304;

// "ai-" and 32 hexadecimal digits from the system's secure random source.
std::expected<std::string, std::string> new_record_id() {
  // Sixteen bytes give the 32 digits, since each byte is written as two, so a finished id is 35
  // characters long.
  std::array<std::uint8_t, 16> bytes{};
  // RAND_bytes reports success with 1. On anything else no id is made, because the array would
  // still hold its zeros and every such id would be the same.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return std::unexpected(std::string("TRANSFER_RANDOM_FAILED"));
  return "ai-" + to_hex(bytes);
}

// The agent's path as the file tools resolve it (data directory and allowed folders).
std::expected<std::string, automation::ToolError> resolve_agent_path(const WorkspaceCall& call, const std::string& path) {
  return automation::resolve_ai_path(call.scope, call.store.data_dir(), path);
}

// The folder key of a path: everything up to and including its last "/".
std::string reference_folder_key(std::string_view path) {
  // "/a/b.png" gives "/a/", and a path without a slash gives an empty key. The slash stays in the
  // key, so a folder it is compared with must be written with its trailing slash too.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// 64 shifted left by 20 bits is 67,108,864 bytes. A file of exactly this size passes both checks
// in read_agent_file.
constexpr std::uint64_t kImageLimitBytes = 64ull << 20;

// A validated copy of the agent's image in $TMPDIR (mode 0600), removed when dropped, so the
// store snapshots bytes that can no longer change under it.
class StagedImage {
 public:
  StagedImage() = default;
  explicit StagedImage(std::string path) : path_(std::move(path)) {}
  // A plain move may leave the old string as it was, so the path is exchanged for an empty one.
  // Otherwise the source's destructor would remove the file while the new owner still needs it.
  StagedImage(StagedImage&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  // Assigning would drop the path already held without removing its file. Declaring the move
  // operations also takes away copying, so two objects cannot come to own one file that way.
  StagedImage& operator=(StagedImage&&) = delete;
  ~StagedImage() {
    // An empty path marks an object that was moved from or default built, which has nothing to
    // remove. A failed removal is ignored, as a destructor has no way to report it.
    if (!path_.empty()) (void)platform::remove_file(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::string_view kCancelled = automation::kToolCallsCancelled;

// The agent's file, read only when it is a regular file up to the limit. The type is asked
// of the open descriptor (a name swapped after a check cannot pass), and the open never waits,
// so a FIFO or a device is refused at once instead of holding the server.
std::expected<std::string, std::string> read_agent_file(const WorkspaceCall& call, const std::string& source) {
  auto fd = platform::open_for_reading(source, true);
  if (!fd) return std::unexpected(std::string("Cannot read image"));
  auto facts = platform::open_file_facts(fd->get());
  if (!facts) return std::unexpected(std::string("Cannot read image"));
  if (!facts->is_regular() || facts->size > kImageLimitBytes)
    return std::unexpected(std::string("Choose an image file up to 64 MiB"));
  std::string bytes;
  // The size was checked above, so this reserves at most 64 MiB.
  bytes.reserve(static_cast<std::size_t>(facts->size));
  std::array<char, 65536> buffer{};
  for (;;) {
    // Cancellation is looked at before each read of up to 65,536 bytes, so a large file does not
    // have to be finished first.
    if (call.is_cancelled()) return std::unexpected(std::string(kCancelled));
    auto n = platform::read_some(fd->get(), buffer);
    if (!n) return std::unexpected(std::string("Cannot read image"));
    if (*n == 0) break;
    bytes.append(buffer.data(), *n);
    // The size taken at the start is not enough, because the file can grow while it is being read.
    // This check stops the loop soon after the limit is passed.
    if (bytes.size() > kImageLimitBytes) return std::unexpected(std::string("Image exceeds 64 MiB"));
  }
  return bytes;
}

// Runs from the cheap checks to the costly ones: read, look at the header, decode, and then write
// the temporary file. A refused image therefore leaves nothing on disk. The bytes written are the
// same ones that were checked, as the source is not read a second time.
std::expected<StagedImage, std::string> stage_ai_image(const WorkspaceCall& call, const std::string& source) {
  auto read = read_agent_file(call, source);
  if (!read) return std::unexpected(read.error());
  const std::string& bytes = *read;
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const std::string format = image_codec::probe_image_header(view).format;
  if (format.empty()) return std::unexpected(std::string("Unsupported image format"));
  const std::string ext = format == "PNG" ? ".png" : format == "JPEG" ? ".jpg" : format == "BMP" ? ".bmp"
                        : format == "TIFF" ? ".tiff" : format == "WebP" ? ".webp" : "";
  // A format the probe knows but this list does not ends here, with a message that names the
  // accepted ones.
  if (ext.empty()) return std::unexpected(std::string("Supported image formats: PNG, JPEG, BMP, TIFF, WebP"));
  // The decoded pixels are thrown away. Decoding serves as a test that the data behind a good
  // header can be read too.
  if (!image_codec::decode_image(view)) return std::unexpected(std::string("Image is invalid or too large to decode"));
  if (call.is_cancelled()) return std::unexpected(std::string(kCancelled));
  const char* tmp = std::getenv("TMPDIR");
  // mkstemps needs the six X characters directly before the suffix and is told the suffix length,
  // 4 for ".png" and 5 for ".tiff". It writes the chosen name back into this string, so the path
  // may be used only after the call.
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessmark-ai-XXXXXX" + ext;
  const int fd = ::mkstemps(name.data(), static_cast<int>(ext.size()));  // created 0600
  if (fd < 0) return std::unexpected(std::string("Cannot stage image"));
  // Takes ownership of the file before anything is written, so a failed write still removes it.
  // The descriptor is declared later and is therefore closed first.
  StagedImage staged(name);
  UniqueFd owned(fd);
  // A true result here means that the write failed.
  if (platform::write_all(owned.get(), bytes)) return std::unexpected(std::string("Cannot stage image"));
  return staged;
}

ToolAnswer add_image_record(const WorkspaceCall& call, std::string_view name, const std::string& request_id,
                            const std::string& path) {
  auto resolved = resolve_agent_path(call, path);
  if (!resolved) return std::unexpected(resolved.error());
  // The staged file lives until this function returns, which keeps it in place for the snapshot
  // below and removes it on each way out.
  auto staged = stage_ai_image(call, *resolved);
  if (!staged) return std::unexpected(staged.error());
  // This is the last look at cancellation. From the snapshot on, the work runs to its end or to an
  // error.
  if (call.is_cancelled()) return std::unexpected(std::string(kCancelled));
  const bool paste = name == "add_paste_image";
  auto snapshot = storage::asset_snapshot_create(call.store, staged->path(), paste ? "paste" : "ocr", "primary",
                                                 paste ? "paste_image" : "ocr_image");
  if (!snapshot) return store_failure(snapshot.error());
  // For a paste the record and its id come from save_image_paste_file, so this branch needs no id,
  // write scope or transaction of its own.
  if (paste) {
    auto saved = records::save_image_paste_file(call.store, call.settings, snapshot->file_path, std::nullopt);
    if (!saved) return store_failure(saved.error());
    // Calling front() on an empty list is undefined, so the list is checked first.
    if (saved->record_ids.empty()) return std::unexpected(std::string("Cannot resolve saved path"));
    return record_write_confirmation(request_id, RecordKind::kPaste, saved->record_ids.front());
  }
  auto id = new_record_id();
  if (!id) return std::unexpected(id.error());
  // The clock is read once, so the created, updated and record times of a new record are equal.
  const std::int64_t now = unix_now_ms();
  // The settings are loaded before the transaction, so a failure here ends the call with no record
  // inserted.
  auto retention = records::load_unified_retention_settings(call.settings);
  if (!retention) return store_failure(retention.error());
  WriteScope write_scope(RecordKind::kOcr, {*id});
  // The insert, the change note and the archiving share one connection, and the first step that
  // fails ends the lambda with its error. The insert comes first because the other two steps name
  // the new id.
  auto stored = records::record_write_transaction(call.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
    records::OcrRecordInput input;
    input.id = *id;
    input.image_asset_file_pk = snapshot->asset_file_pk;
    input.created_at_ms = input.updated_at_ms = now;
    input.timestamp_ms = now;
    if (auto r = records::insert_ocr_record(conn, input); !r) return std::unexpected(r.error());
    records::note_record_change(conn, RecordKind::kOcr, {*id}, records::RecordChange::kCreated);
    if (auto r = records::archive_by_retention(conn, *retention, {*id}); !r) return std::unexpected(r.error());
    return {};
  });
  if (!stored) return store_failure(stored.error());
  return record_write_confirmation(request_id, RecordKind::kOcr, *id);
}

}  // namespace

// Text is handled apart because it takes other arguments. The remaining tools share one pair of
// arguments, and a name that is neither text nor image is treated as a file reference, so callers
// must pass known names.
ToolAnswer run_add_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments) {
  if (name == "add_paste_text") {
    ArgReader reader(arguments, "TextArgs", {"requestId", "text"});
    const std::string request_id = reader.text("requestId");
    const std::string text = reader.text("text");
    // The reader hands out empty strings after an error, so its result must be checked before the
    // values are used.
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    // Trimming is done just for this test. The text is saved with its white space as it was given.
    if (trim_unicode_white_space(text).empty() || text.size() > kTextLimitBytes)
      return std::unexpected(std::string("Provide non-empty text, at most 4 MiB"));
    auto saved = records::add_paste_text_record(call.store, call.settings, text);
    if (!saved) return store_failure(saved.error());
    if (saved->record_ids.empty()) return std::unexpected(std::string("Cannot resolve saved path"));
    return record_write_confirmation(request_id, RecordKind::kPaste, saved->record_ids.front());
  }

  ArgReader reader(arguments, "PathArgs", {"requestId", "path"});
  const std::string request_id = reader.text("requestId");
  const std::string path = reader.text("path");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  if (name == "add_image" || name == "add_paste_image") return add_image_record(call, name, request_id, path);

  // add_file_reference
  auto resolved = resolve_agent_path(call, path);
  if (!resolved) return std::unexpected(resolved.error());
  const auto& excluded = call.scope.record_filter.excluded_reference_folders;
  // The folder is compared before the file's facts are read, so this refusal does not depend on
  // whether the file exists.
  if (std::find(excluded.begin(), excluded.end(), reference_folder_key(*resolved)) != excluded.end())
    return std::unexpected(std::string(kRecordUnavailable));
  auto st = platform::path_facts(*resolved, true);
  if (!st) return std::unexpected(std::string("File is unavailable"));
  if (st->type == platform::FileType::kDirectory) return std::unexpected(std::string("Choose an individual file"));
  auto id = new_record_id();
  if (!id) return std::unexpected(id.error());
  const std::string filename = std::filesystem::path(*resolved).filename().string();
  if (filename.empty()) return std::unexpected(std::string("Missing filename"));
  // The checks above used the path as resolved, while the record gets text made valid as UTF-8. No
  // backup path is set, and the size is the one found a moment ago.
  records::PathRefPasteItem item{.id = *id,
                                 .original_path = utf8_lossy(*resolved),
                                 .filename = utf8_lossy(filename),
                                 .backup_path = std::nullopt,
                                 .byte_size = st->size,
                                 .created_at_ms = unix_now_ms()};
  auto stored = records::path_ref_paste_batch(call.store, call.settings, {item});
  if (!stored) return store_failure(stored.error());
  return record_write_confirmation(request_id, RecordKind::kPathRef, *id);
}

}  // namespace tessmark::automation::workspace
