// What the clipboard holds for collection: the secret mark, a file list, an image (as PNG)
// or text, in that order; the re-read schedule after empty or failed reads; the exclusion
// of source applications; and the pending screenshot trigger that holds images back.

#include <algorithm>
#include <mutex>

#include "app/app_context.h"
#include "clipboard_collection/collection_internal.h"
#include "image_codec/image_codec.h"
#include "records/record_writers.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::clipboard_collection {

namespace {

bool offers(const std::vector<std::string>& targets, std::string_view name) {
  return std::find(targets.begin(), targets.end(), name) != targets.end();
}

}  // namespace


bool clipboard_is_excluded(platform::Clipboard& clipboard, const std::vector<std::string>& targets) {
  if (!offers(targets, platform::kTargetPasswordHint)) return false;
  // A mark that cannot be read is taken as secret: better one copy missed than a password kept.
  auto hint = clipboard.read_target(platform::kTargetPasswordHint, 256);
  if (!hint) return true;
  return trim_ascii_whitespace(*hint) == "secret";
}

namespace {

// The file list among targets already asked for (one round trip fewer per change).
std::expected<std::optional<std::vector<std::string>>, std::string> read_file_list_of(
    platform::Clipboard& clipboard, const std::vector<std::string>& targets) {
  for (const char* name : {platform::kTargetUriList, platform::kTargetGnomeFiles}) {
    if (!offers(targets, name)) continue;
    auto list = clipboard.read_target(name, 64ull << 20);
    if (!list) {
      if (list.error().code == ErrorCode::kNotFound) continue;
      return std::unexpected("Failed to read clipboard files: " + list.error().detail);
    }
    auto paths = paths_of_uri_list(*list);
    if (!paths.empty()) return paths;
  }
  return std::optional<std::vector<std::string>>();
}

}  // namespace

std::expected<std::optional<std::vector<std::string>>, std::string> clipboard_read_file_list(
    platform::Clipboard& clipboard) {
  auto targets = clipboard.targets();
  if (!targets) return std::unexpected("Failed to open clipboard after retries: " + targets.error().detail);
  return read_file_list_of(clipboard, *targets);
}

std::vector<std::string> clipboard_image_targets(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  if (offers(targets, platform::kTargetPng)) out.push_back(platform::kTargetPng);
  for (const auto& t : targets) {
    if (t.starts_with("image/") && t != platform::kTargetPng && t != "image/svg+xml") out.push_back(t);
  }
  return out;
}

std::expected<std::string, ClipboardImageError> clipboard_image_to_png(std::string_view bytes, std::uint64_t cap) {
  auto decoded = decode_clipboard_image_limited(bytes, cap);
  if (!decoded) return std::unexpected(decoded.error());
  auto png = image_codec::encode_png_rgba(decoded->pixels.data(), decoded->width, decoded->height);
  if (!png)
    return std::unexpected(
        ClipboardImageError{ClipboardImageError::Kind::kUndecodable, "Failed to encode clipboard PNG: " + png.error().text});
  if (png->size() > cap) return std::unexpected(ClipboardImageError{ClipboardImageError::Kind::kTooLarge, "too_large"});
  return std::move(*png);
}

const char* read_failure_code(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::kUnavailable: return "clipboard_unavailable";
    case ReadFailure::kUnsupported: return "unsupported_content";
    case ReadFailure::kTooLarge: return "too_large";
    case ReadFailure::kSaveFailed: return "save_failed";
  }
  return "clipboard_unavailable";
}

ReadFailure clipboard_image_failure(const ClipboardImageError& error) {
  return error.kind == ClipboardImageError::Kind::kTooLarge ? ReadFailure::kTooLarge : ReadFailure::kUnsupported;
}

ClipboardCollectedContent clipboard_read_content(platform::Clipboard& clipboard, const ClipboardCollectionConfig& config,
                                                 bool screenshot_pending) {
  auto targets = clipboard.targets();
  if (!targets) return ReadFailed{ReadFailure::kUnavailable};
  if (clipboard_is_excluded(clipboard, *targets)) return ReadSkipped{};

  auto files = read_file_list_of(clipboard, *targets);
  if (!files) return ReadFailed{ReadFailure::kUnavailable};
  if (*files && !(*files)->empty()) {
    if (!config.files) return ReadSkipped{};
    if ((*files)->size() > kMaxCollectedFiles) return ReadFailed{ReadFailure::kTooLarge};
    return ReadFiles{std::move(**files)};
  }

  const auto images = clipboard_image_targets(*targets);
  if (!images.empty()) {
    if (!config.images) return ReadSkipped{};
    if (screenshot_pending) return ReadDeferred{};
    const std::uint64_t cap = std::min(config.max_image_bytes, kMaxCollectedImageBytes);
    std::optional<ReadFailure> error;
    for (const auto& target : images) {
      auto bytes = clipboard.read_target(target, cap);
      if (!bytes) {
        error = bytes.error().code == ErrorCode::kInvalidInput ? ReadFailure::kTooLarge : ReadFailure::kUnavailable;
        continue;
      }
      if (target == platform::kTargetPng) {
        // The owner's PNG is kept as it is, once it proves to be an image.
        auto checked = decode_clipboard_image_limited(*bytes, cap);
        if (!checked) {
          error = clipboard_image_failure(checked.error());
          continue;
        }
        return ReadImage{std::move(*bytes)};
      }
      auto png = clipboard_image_to_png(*bytes, cap);
      if (!png) {
        error = clipboard_image_failure(png.error());
        continue;
      }
      return ReadImage{std::move(*png)};
    }
    return ReadFailed{error.value_or(ReadFailure::kUnavailable)};
  }

  std::optional<std::string> text_target;
  for (const char* name : {platform::kTargetUtf8, platform::kTargetTextPlainUtf8}) {
    if (offers(*targets, name)) {
      text_target = name;
      break;
    }
  }
  if (!text_target) return ReadEmpty{};
  if (!config.text) return ReadSkipped{};
  auto text = clipboard.read_target(*text_target, kMaxCollectedTextBytes);
  if (!text)
    return ReadFailed{text.error().code == ErrorCode::kInvalidInput ? ReadFailure::kTooLarge : ReadFailure::kUnavailable};
  std::string valid = is_valid_utf8(*text) ? std::move(*text) : utf8_lossy(*text);
  if (valid.size() > kMaxCollectedTextBytes) return ReadFailed{ReadFailure::kTooLarge};
  if (trim_unicode_white_space(valid).empty()) return ReadEmpty{};
  return ReadText{std::move(valid)};
}

// ---- the re-read schedule ----

std::chrono::milliseconds read_error_delay(unsigned attempt) {
  if (attempt <= 1) return std::chrono::milliseconds(50);
  if (attempt == 2) return std::chrono::milliseconds(100);
  if (attempt == 3) return std::chrono::milliseconds(200);
  const unsigned capped = std::min(attempt, 10u);
  return std::chrono::milliseconds(250LL << (capped - 3));
}

void retry_after_read_error(ClipboardReadRetry& retry, std::int64_t sequence, ReadFailure failure, SteadyTime now) {
  retry.empty_pending = false;
  if (retry.failed_code && retry.failed_sequence == sequence) {
    if (retry.failed_attempts < 255) ++retry.failed_attempts;
  } else {
    retry.failed_attempts = 1;
  }
  retry.failed_sequence = sequence;
  retry.failed_code = read_failure_code(failure);
  retry.deadline = now + read_error_delay(retry.failed_attempts);
  // Content that will never read differently is not read again.
  if (failure == ReadFailure::kUnsupported || failure == ReadFailure::kTooLarge) retry.handled = sequence;
}

bool retry_after_empty_read(ClipboardReadRetry& retry, std::int64_t sequence, SteadyTime now) {
  if (retry.empty_pending && retry.empty_sequence == sequence && retry.empty_count >= 3) {
    retry.handled = sequence;
    retry.empty_pending = false;
    retry.deadline.reset();
    retry.failed_code.reset();
    retry.failed_attempts = 0;
    return false;
  }
  retry.failed_code.reset();
  retry.failed_attempts = 0;
  if (!retry.empty_pending || retry.empty_sequence != sequence) retry.empty_count = 0;
  retry.empty_pending = true;
  retry.empty_sequence = sequence;
  static constexpr int kDelays[] = {50, 100, 200};
  retry.deadline = now + std::chrono::milliseconds(kDelays[std::min(retry.empty_count, 2)]);
  ++retry.empty_count;
  return true;
}

// ---- source applications ----

std::optional<SourceAppInfo> clipboard_source_app(app::AppContext& app, platform::Clipboard& clipboard) {
  return owner_source_app(app, clipboard.owned_by_self() ? 0 : clipboard.owner_window());
}

std::optional<SourceAppInfo> owner_source_app(app::AppContext& app, std::uint64_t owner_window) {
  auto apps = app.try_state<source_apps::SourceApps>();
  if (!apps) return std::nullopt;
  // No owner, a window of this process, or one whose process cannot be told leaves the
  // window in front.
  if (owner_window != 0) {
    if (auto program = apps->window_program(owner_window))
      return source_apps::with_evidence(*program, SourceAppEvidence::kClipboardOwner);
  }
  if (auto program = apps->foreground_program())
    return source_apps::with_evidence(*program, SourceAppEvidence::kForeground);
  return std::nullopt;
}

bool source_app_changed_since(app::AppContext& app, const SourceAppInfo& candidate) {
  if (candidate.evidence != SourceAppEvidence::kForeground) return false;
  auto apps = app.try_state<source_apps::SourceApps>();
  auto now = apps ? apps->foreground_program() : std::nullopt;
  return !now || now->id != candidate.id;
}

StorageResult<bool> source_apps_enabled(storage::StorageState& store) {
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  auto value = guard->connection().query_row("SELECT enabled FROM source_app_settings WHERE singleton=1",
                                             [](const storage::Row& r) { return r.get_bool(0); });
  if (!value) return std::unexpected(value.error());
  if (!*value) return storage::storage_fail(storage::StorageError::sqlite("Query returned no rows"));
  return **value;
}

StorageResult<bool> source_app_excluded(storage::StorageState& store, const SourceAppInfo& source) {
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  auto value = guard->connection().query_row(
      "SELECT excluded AND (?2 != 'foreground' OR (allow_inferred AND inference_confirmed)) FROM source_apps WHERE id=?1",
      [](const storage::Row& r) { return r.get_bool(0); }, source.id,
      std::string(source_app_evidence_text(source.evidence)));
  if (!value) return std::unexpected(value.error());
  return value->value_or(false);
}

StorageResult<void> record_source_app_evidence(storage::StorageState& store, const SourceAppInfo& source) {
  return storage::storage_write_transaction(store, [&](storage::Connection& conn) -> StorageResult<void> {
    if (auto r = source_app_upsert(conn, source, true); !r) return r;
    auto updated = conn.execute("UPDATE source_apps SET last_evidence=?2 WHERE id=?1", source.id,
                                std::string(source_app_evidence_text(source.evidence)));
    if (!updated) return std::unexpected(updated.error());
    return {};
  });
}

// ---- the pending screenshot trigger ----

bool screenshot_marker_recent() { return clipboard_marker_registry().trigger_recent(); }

}  // namespace tessmark::clipboard_collection
