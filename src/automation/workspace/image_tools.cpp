// The tools around a record's saved image and note: the image path for a local agent, the
// note text, adding an image record or pasted image, and a cleanup suggestion.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "automation/workspace/workspace_internal.h"
#include "image_codec/image_codec.h"
#include "platform/file_facts.h"
#include "records/record_ai.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace tessmark::automation::workspace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;

namespace {

// Answers questions about a record's saved image and note, and files cleanup suggestions for the
// user. This struct is a snapshot of the image facts stored for a record; image_path takes one
// before it opens the file and another after reading it, and refuses if they differ.
// suggest_cleanup calls image_path when its basis is the image, then does its own checks and write
// in one transaction. Reads turn storage errors into fixed messages, while the suggestion passes
// them through store_failure.
struct ImageLookup {
  bool is_image = false;
  std::optional<std::int64_t> own, rendered;
  bool annotated = false;
  std::optional<std::int64_t> shown;
  bool operator==(const ImageLookup&) const = default;
};

std::expected<ImageLookup, std::string> lookup_record_image(const WorkspaceCall& call, RecordKind kind,
                                                            const std::string& id) {
  storage::SqlValues values{id};
  // A kind without a grant gets the predicate "0", false in SQL, so the lookup finds no row and
  // the answer is the same as for an unavailable record.
  const std::string predicate = kind_granted(call.scope.permissions, kind)
                                    ? workspace_filter_sql(call.scope, kind, values, true)
                                    : std::string("0");
  // The guard lasts until this function returns. The two lookups in image_path therefore lock
  // separately, and the record can change between them.
  auto guard = storage::storage_lock_connection(call.store);
  const std::string failed = "AI_IMAGE_LOOKUP_FAILED: Cannot read the saved image";
  if (!guard) return std::unexpected(failed);
  auto row = records::tool_image_row(guard->connection(), kind, predicate, values);
  if (!row) return std::unexpected(failed);
  if (!*row) return std::unexpected(std::string(kRecordUnavailable));
  const records::ToolImageRow& r = **row;
  return ImageLookup{r.kind == "image", r.own, r.rendered, r.annotated != 0, r.shown};
}

// The names must match exactly, including case. Anything else, such as a file the probe does not
// recognize, gives no type, and image_path refuses it.
std::optional<std::string> mime_of_format(std::string_view format) {
  if (format == "PNG") return "image/png";
  if (format == "JPEG") return "image/jpeg";
  if (format == "GIF") return "image/gif";
  if (format == "BMP") return "image/bmp";
  if (format == "WebP") return "image/webp";
  if (format == "TIFF") return "image/tiff";
  return std::nullopt;
}

ToolAnswer image_path(const WorkspaceCall& call, const Json& arguments) {
  const Permissions& p = call.scope.permissions;
  ArgReader reader(arguments, "Args", {"kind", "recordId"});
  const RecordKind kind = reader.kind("kind");
  const std::string id = reader.text("recordId");
  if (auto done = reader.finish("AI_IMAGE_INVALID_ARGUMENTS"); !done) return std::unexpected(done.error());
  if (kind == RecordKind::kPathRef)
    return std::unexpected(std::string("AI_IMAGE_UNSUPPORTED_KIND: Only saved OCR and pasted images are supported"));
  // Two grants are needed: one for the kind as a whole, and one for handing out image paths of
  // that kind.
  if (!kind_granted(p, kind) || !content_granted(p.image_paths, kind))
    return std::unexpected(automation::access_denied("AI permission denied for this record's workspace"));
  if (id.empty() || id.size() > 1024)
    return std::unexpected(std::string("AI_IMAGE_INVALID_RECORD_ID: Provide a record ID returned by list_records"));
  auto first = lookup_record_image(call, kind, id);
  if (!first) return std::unexpected(first.error());
  const std::string unavailable = "AI_IMAGE_UNAVAILABLE: The saved image is unavailable; no original-image fallback is allowed";
  // Tested before shown, so a text paste gets its own message instead of being reported as a
  // missing image.
  if (!first->is_image)
    return std::unexpected(std::string("AI_IMAGE_NOT_IMAGE: This pasted record contains text, not a saved image"));
  // The own and rendered ids are not tried in place of shown; if no image is set to be shown, the
  // call fails.
  if (!first->shown) return std::unexpected(unavailable);
  auto path = storage::asset_file_resolve_verified(call.store, *first->shown);
  if (!path || !*path) return std::unexpected(unavailable);
  // The canonical path has links resolved. The same path is opened, probed and returned, so the
  // type in the answer belongs to the file it names.
  auto resolved = platform::canonical_path(path->value());
  if (!resolved)
    return std::unexpected(std::string("AI_IMAGE_ACCESS_DENIED: The image is outside the authorized folders or record scope"));
  const std::string& real = *resolved;
  auto fd = platform::open_for_reading(real, false);
  if (!fd) return std::unexpected(unavailable);
  std::array<char, 8192> head{};
  auto n = platform::read_some(fd->get(), head);
  if (!n) return std::unexpected(unavailable);
  // The type comes from the file's first bytes, at most 8192, and not from its name: a JPEG saved
  // as a.png is answered as image/jpeg. Just the *n bytes actually read are passed on, as the rest
  // of the buffer is zero filling.
  const auto mime = mime_of_format(
      image_codec::probe_image_header({reinterpret_cast<const std::uint8_t*>(head.data()), *n}).format);
  if (!mime) return std::unexpected(std::string("AI_IMAGE_UNSUPPORTED_FORMAT: The saved file is not a recognized image"));
  auto second = lookup_record_image(call, kind, id);
  if (!second) return std::unexpected(second.error());
  // All five fields are compared. If shown was 7 at first and is 9 now, the path found above
  // belongs to the earlier image and must not be returned.
  if (!(*second == *first))
    return std::unexpected(std::string("AI_IMAGE_CHANGED: The saved image changed; request its path again"));
  Json out = Json::object();
  out["kind"] = std::string(storage::record_kind_text(kind));
  out["recordId"] = id;
  out["path"] = utf8_lossy(real);
  out["mimeType"] = *mime;
  out["localClientOnly"] = true;
  return out;
}

ToolAnswer record_note(const WorkspaceCall& call, const Json& arguments) {
  ArgReader reader(arguments, "Args", {"kind", "recordId"});
  const RecordKind kind = reader.kind("kind");
  const std::string id = reader.text("recordId");
  // Failures of the reader and bad ids share one code, and the reader's own message is dropped.
  // The id limit here is 512 bytes, lower than the 1024 in image_path.
  if (!reader.finish() || id.empty() || id.size() > 512) return std::unexpected(std::string("AI_NOTE_INVALID_ARGUMENTS"));
  storage::SqlValues values{id};
  const std::string predicate = kind_granted(call.scope.permissions, kind)
                                    ? workspace_filter_sql(call.scope, kind, values, true)
                                    : std::string("0");
  auto note = records::record_read(call.store, [&](Connection& conn) {
    return records::tool_note_row(conn, kind, predicate, values);
  });
  if (!note) return std::unexpected(std::string("AI_NOTE_READ_FAILED"));
  if (!*note) return std::unexpected(std::string(kRecordUnavailable));
  Json out = Json::object();
  out["kind"] = std::string(storage::record_kind_text(kind));
  out["recordId"] = id;
  out["note"] = (*note)->content;
  // A row with no content is a valid answer, "empty"; a record that finds no row was already
  // refused above.
  out["status"] = (*note)->content.empty() ? "empty" : "ok";
  out["updatedAt"] = (*note)->updated_at_ms ? Json(*(*note)->updated_at_ms) : Json(nullptr);
  return out;
}

// A reason for the user to read: trimmed, at most 500 characters, no control characters
// but line feeds.
bool reason_ok(std::string_view reason) {
  // The limit counts characters, not bytes: 500 characters of three bytes each pass at 1500 bytes.
  if (utf8_scalar_count(reason) > 500) return false;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    // char may be signed, and then a byte such as 0xC2 would be negative and fail the test below
    // as a control character. The cast keeps non-ASCII text acceptable.
    const auto c = static_cast<unsigned char>(reason[i]);
    if (c < 0x20 && c != '\n') return false;
    if (c == 0x7F) return false;
    // In UTF-8 the control characters U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F. So C2 85
    // is refused, while C2 A0, a no-break space, passes.
    if (c == 0xC2 && i + 1 < reason.size() && static_cast<unsigned char>(reason[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(reason[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

StorageResult<void> suggest_cleanup_record(Connection& conn, const AiAccess& scope, RecordKind kind,
                                           const std::string& id, const std::string& expected_version,
                                           const std::string& reason, const std::string& basis) {
  if (auto r = require_visible(conn, scope, kind, {id}); !r) return r;
  const auto fail = [](const char* code) { return std::unexpected(StorageError::invalid_data(code)); };
  if (kind == RecordKind::kPathRef) return fail("AI_CLEANUP_UNSUPPORTED_KIND");
  if (!reason_ok(reason)) return fail("AI_CLEANUP_INVALID_REASON");
  auto version = records::record_cleanup_content_version(conn, kind, id);
  if (!version) return std::unexpected(version.error());
  // The suggestion holds for the content the caller judged, so a record edited since then is
  // refused.
  if (*version != expected_version) return fail("AI_CLEANUP_CONTENT_CHANGED");
  auto favorite = records::record_marked_favorite(conn, kind, id);
  if (!favorite) return std::unexpected(favorite.error());
  auto pinned = records::record_pin_scopes(conn, kind, id);
  if (!pinned) return std::unexpected(pinned.error());
  // One favorite mark, or a pin in a single scope, is enough to protect the record.
  if (*favorite || !pinned->empty()) return fail("AI_CLEANUP_PROTECTED");
  if (basis == "text") {
    auto has_text = records::record_has_saved_text(conn, kind, id);
    if (!has_text) return std::unexpected(has_text.error());
    if (!*has_text) return fail("AI_CLEANUP_NO_TEXT_EVIDENCE");
  } else if (basis != "image") {
    return fail("AI_CLEANUP_INVALID_BASIS");
  }
  auto stored = records::ai_cleanup_suggestion_row(conn, kind, id);
  if (!stored) return std::unexpected(stored.error());
  // For unchanged content a suggestion the user answered with "kept" is refused, and any other
  // stored one succeeds without being rewritten, so its first reason stays. If the content version
  // differs, even a "kept" row no longer blocks a new suggestion.
  if (*stored && (*stored)->content_version == *version) {
    if ((*stored)->state == "kept") return fail("AI_CLEANUP_KEPT_BY_USER");
    return {};
  }
  return records::ai_cleanup_suggestion_put(conn, kind, id, reason, expected_version, unix_now_ms());
}

ToolAnswer suggest_cleanup(const WorkspaceCall& call, const Json& arguments) {
  ArgReader reader(arguments, "CleanupArgs", {"requestId", "kind", "recordId", "expectedVersion", "reason", "basis"});
  const std::string request_id = reader.text("requestId");
  const RecordKind kind = reader.kind("kind");
  const std::string id = reader.text("recordId");
  const std::string expected = reader.text("expectedVersion");
  std::string reason;
  // A "reason" key that is present goes through the strict reader; a missing key or an array goes
  // through the optional one. Either way the field is read before basis, which keeps the declared
  // order.
  if (arguments.is_object() && arguments.contains("reason")) reason = reader.text("reason");
  else reason = reader.optional_text("reason").value_or("");
  const std::string basis = reader.text("basis");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  const std::string refused = "AI cleanup requires authorized text or image evidence";
  // Other values are refused here, so the choices below can treat anything that is not "text" as
  // "image".
  if (basis != "text" && basis != "image") return std::unexpected(refused);
  const Permissions& p = call.scope.permissions;
  if (kind == RecordKind::kPathRef || !content_granted(basis == "text" ? p.read_text : p.image_paths, kind))
    return std::unexpected(refused);
  if (basis == "image") {
    // Called for its checks alone; the path is discarded. It confirms that the image can be opened
    // and recognized under the caller's grants before a suggestion may rest on it.
    auto seen = image_path(call, Json{{"kind", std::string(storage::record_kind_text(kind))}, {"recordId", id}});
    if (!seen) return std::unexpected(seen.error());
  }
  WriteScope write_scope(kind, {id});
  auto done = records::record_write_transaction(call.store, [&](Connection& conn) {
    // The reason is trimmed before it is checked, so outer white space does not count toward the
    // 500 characters and is not stored.
    return suggest_cleanup_record(conn, call.scope, kind, id, expected, trim_unicode_white_space(reason), basis);
  });
  if (!done) return store_failure(done.error());
  Json out = Json::object();
  out["requestId"] = request_id;
  out["kind"] = std::string(storage::record_kind_text(kind));
  out["recordId"] = id;
  out["status"] = "suggested";
  return out;
}

}  // namespace

// Any name other than the two tested runs suggest_cleanup, so a new image tool needs its own test
// here as well as an entry in the dispatcher.
ToolAnswer run_image_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments) {
  if (name == "get_record_image_path") return image_path(call, arguments);
  if (name == "read_record_note") return record_note(call, arguments);
  return suggest_cleanup(call, arguments);
}

}  // namespace tessmark::automation::workspace
