// The reading tools: list_records pages through one workspace, read_record_text hands out a
// saved text in versioned pages. Both read in one transaction and write nothing.
#include <cmath>

#include "automation/workspace/workspace_internal.h"
#include "privacy_management/privacy_management.h"
#include "records/record_ai.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::automation::workspace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageResult;

namespace {

// A kind value outside the three cases falls through to 0. run_list_records refuses a configured
// limit of 0, so such a kind ends in an error rather than a listing.
std::uint32_t configured_limit(const RecordQueryLimits& limits, RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return limits.images;
    case RecordKind::kPaste: return limits.paste;
    case RecordKind::kPathRef: return limits.references;
  }
  return 0;
}

// A private record's text with its private ranges concealed, or none when the privacy
// subsystem cannot give a concealed form (then the record stays hidden).
StorageResult<std::optional<std::string>> redacted_text_for_tools(Connection& conn, RecordKind kind,
                                                                  const std::string& id) {
  auto segments = privacy_management::privacy_redacted_record_text(conn, kind, id);
  if (!segments) return std::unexpected(segments.error());
  // Two kinds of absence are kept apart: a failed read is an error, while no concealed form is an
  // empty optional that the caller turns into "not found". A segment list with no entries is
  // neither, as it yields an empty string, which counts as readable text.
  if (!*segments) return std::optional<std::string>{};
  std::string text;
  for (const auto& segment : **segments) text += segment.text;
  return std::optional<std::string>(std::move(text));
}

// Private records pass only where the filter shows them redacted and the text grant allows.
bool private_records_shown(const AiAccess& scope, RecordKind kind) {
  return scope.record_filter.private_records == PrivateRecordsMode::kRedact && kind != RecordKind::kPathRef &&
         kind_granted(scope.permissions, kind) && content_granted(scope.permissions.read_text, kind);
}

// A kind without a grant gets the constant condition "0", which is false in SQL and so matches no
// row. Otherwise the last argument is the negation of private_records_shown: private records are
// filtered out unless they may be shown concealed, and the caller must then do the concealing
// itself.
std::string tool_record_filter_sql(const AiAccess& scope, RecordKind kind, storage::SqlValues& values) {
  if (!kind_granted(scope.permissions, kind)) return "0";
  return workspace_filter_sql(scope, kind, values, !private_records_shown(scope, kind));
}

StorageResult<void> listing_extras(Connection& conn, const AiAccess& scope, RecordKind kind, Json& entry) {
  // The id is read back from the entry, so the caller must set "id" before calling this.
  const std::string id = entry["id"];
  const Permissions& p = scope.permissions;
  // Without the cleanup action, or with neither the text nor the image path grant for this kind,
  // both cleanup keys are left out of the entry altogether. A null cleanupStatus therefore means
  // something else: the agent may ask, but no current suggestion exists.
  if (p.actions.suggest_cleanup && (content_granted(p.read_text, kind) || content_granted(p.image_paths, kind))) {
    auto version = records::record_cleanup_content_version(conn, kind, id);
    if (!version) return std::unexpected(version.error());
    auto suggestion = records::ai_cleanup_suggestion_row(conn, kind, id);
    if (!suggestion) return std::unexpected(suggestion.error());
    entry["contentVersion"] = *version;
    // A suggestion counts only for the content it was made from. If the stored row carries a
    // different content version than the record has now, the status is null, as if there were no
    // suggestion.
    entry["cleanupStatus"] =
        *suggestion && (*suggestion)->content_version == *version ? Json((*suggestion)->state) : Json(nullptr);
  }
  if (scope.permissions.tags) {
    auto tags = storage::record_tag_ids(conn, kind, id);
    if (!tags) return std::unexpected(tags.error());
    entry["tagIds"] = *tags;
  }
  auto scopes = records::record_pin_scopes(conn, kind, id);
  if (!scopes) return std::unexpected(scopes.error());
  entry["pinScopes"] = *scopes;
  auto favorite = records::record_marked_favorite(conn, kind, id);
  if (!favorite) return std::unexpected(favorite.error());
  entry["isFavorite"] = *favorite;
  return {};
}

// An ungranted kind is not an error here: the predicate becomes "0" and the page simply matches
// nothing. The values list is filled while the predicate is built, so the predicate has to be
// built before both are passed on.
StorageResult<records::ToolRecordPage> listing_page(Connection& conn, const AiAccess& scope, RecordKind kind,
                                                    const std::string& search, std::uint32_t limit,
                                                    std::uint32_t offset) {
  storage::SqlValues values;
  const std::string predicate = kind_granted(scope.permissions, kind)
                                    ? workspace_filter_sql(scope, kind, values, true)
                                    : std::string("0");
  return records::tool_record_page(conn, kind, predicate, values, search, limit, offset);
}

}  // namespace

ToolAnswer run_list_records(const WorkspaceCall& call, const Json& arguments) {
  // Arguments may come as a positional array, which must reach at least the third element: two
  // elements are refused with "invalid length 2", while three leave the offset to its default of
  // 0.
  if (arguments.is_array() && arguments.size() < 3)
    return std::unexpected("Invalid arguments: invalid length " + std::to_string(arguments.size()) +
                           ", expected struct ListArgs with 4 elements");
  ArgReader reader(arguments, "ListArgs", {"kind", "search", "limit", "offset"});
  const RecordKind kind = reader.kind("kind");
  const std::string search = reader.optional_text("search").value_or("");
  // Leaving out the search key means an empty search, but an explicit null in an object is
  // refused. The check has to look at the raw arguments, because value_or has already turned a
  // missing value into an empty string.
  if (arguments.is_object() && arguments.contains("search") && arguments["search"].is_null())
    return std::unexpected(std::string("Invalid arguments: invalid type: null, expected a string for `search`"));
  const auto limit = reader.count("limit", false, true);
  const auto offset_arg = reader.count("offset", false, false);
  // The reader reports argument errors here, so the values taken from it above must not be acted
  // on before this check has passed.
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  const std::uint32_t offset = offset_arg.value_or(0);

  const std::uint32_t configured = configured_limit(call.scope.record_query_limits, kind);
  const std::uint32_t requested = limit.value_or(configured);
  // The configured limit is checked along with the requested one, so a setting of 0 or above 100
  // fails the call even when the agent asks for a valid page size. The search is measured in
  // bytes, not characters.
  if (configured == 0 || configured > 100 || requested < 1 || requested > 100 || offset > 100000 ||
      search.size() > 1024)
    return std::unexpected(std::string("Invalid record search or page"));
  // The agent can lower the page size but not raise it: with 20 configured, a request for 50 gives
  // 20 and a request for 5 gives 5.
  const std::uint32_t effective = std::min(configured, requested);
  std::int64_t total = 0;

  auto page = records::record_read(call.store, [&](Connection& conn) -> StorageResult<std::vector<Json>> {
    auto rows = listing_page(conn, call.scope, kind, search, effective, offset);
    if (!rows) return std::unexpected(rows.error());
    // The callback returns just the entries, so the total leaves through this captured variable.
    // It comes from the same read as the rows, which keeps hasMore and the coverage consistent
    // with them.
    total = rows->total;
    std::vector<Json> entries;
    for (const auto& r : rows->records) {
      Json entry = Json::object();
      entry["id"] = r.id;
      entry["summary"] = r.summary;
      entry["createdAt"] = r.created_at;
      entry["archiveMonth"] = r.archive_month ? Json(*r.archive_month) : Json(nullptr);
      // One record whose extras cannot be read fails the whole page; no partial listing is
      // returned.
      if (auto extras = listing_extras(conn, call.scope, kind, entry); !extras) return std::unexpected(extras.error());
      entries.push_back(std::move(entry));
    }
    return entries;
  });
  if (!page) return store_failure(page.error());

  const auto returned = static_cast<std::int64_t>(page->size());
  const bool has_more = offset + returned < total;
  // Truncated means that more records exist but the next offset would be refused by the check
  // above. Offset 99900 with limit 100 leads to 100000, which is still allowed; offset 99950 leads
  // to 100050, so nextOffset becomes null and the message explains why.
  const bool truncated = has_more && std::uint64_t(offset) + effective > 100000;
  Json out = Json::object();
  out["kind"] = std::string(storage::record_kind_text(kind));
  out["records"] = *page;
  out["defaultLimit"] = configured;
  out["effectiveLimit"] = effective;
  out["returnedCount"] = returned;
  out["total"] = total;
  // The share of the total held by this page alone, rounded to two decimals: 1 of 3 records gives
  // round(3333.33) / 100 = 33.33. A total of 0 is handled apart to avoid dividing by zero.
  out["pageCoveragePercent"] = total == 0 ? 0.0 : std::round(double(returned) * 10000.0 / double(total)) / 100.0;
  out["hasMore"] = has_more;
  out["nextOffset"] = has_more && !truncated ? Json(std::uint64_t(offset) + effective) : Json(nullptr);
  out["truncated"] = truncated;
  out["message"] = truncated ? Json("The maximum offset is 100000. Narrow the search or ask the local user to narrow "
                                    "the fixed time range before continuing.")
                             : Json(nullptr);
  return out;
}

namespace {

// 4 MiB, counted in bytes. It also bounds the offset argument, which counts scalar values: each
// takes at least one byte in UTF-8, so no text within the limit can have a larger valid offset.
constexpr std::int64_t kReadLimitBytes = 4'194'304;

// What leaves the read transaction. The length is kept apart from the text so that an oversized
// text can be reported as such even when the text itself is absent.
struct SavedText {
  std::string kind_text;
  std::optional<std::int64_t> byte_length;
  std::optional<std::string> text;
};

// The version is a hash over the kind, the record id and the whole text, so it differs between
// records with equal text. Changing the layout of the input invalidates versions that agents
// already hold.
std::string text_version(RecordKind kind, const std::string& record_id, const std::string& text) {
  std::string input("tessmark-saved-text-v1", 22);
  input.push_back('\0');
  input += storage::record_kind_text(kind);
  const std::uint64_t n = record_id.size();
  // The id length goes in as eight bytes, highest first, so that id and text cannot run together:
  // id "ab" with text "c" hashes differently from id "a" with text "bc". A length of 300 ends in
  // the bytes 1 and 44.
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((n >> shift) & 0xFF));
  input += record_id;
  input += text;
  return "sha256:" + sha256_hex(input);
}

bool is_version_form(std::string_view v) {
  // 71 is the 7 characters of the prefix plus 64 hex digits, the length of a SHA-256 digest in
  // hex. This tests the form alone; the match with the current text is tested after the read.
  if (v.size() != 71 || v.substr(0, 7) != "sha256:") return false;
  for (char c : v.substr(7))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

ToolAnswer run_read_record_text(const WorkspaceCall& call, const Json& arguments) {
  const AiAccess& scope = call.scope;
  const Permissions& p = scope.permissions;
  ArgReader reader(arguments, "Args", {"kind", "recordId", "offset", "limit", "version"});
  const RecordKind kind = reader.kind("kind");
  const std::string record_id = reader.text("recordId");
  const std::uint32_t offset = reader.count("offset", false, false).value_or(0);
  const std::uint32_t limit = reader.count("limit", false, true).value_or(4096);
  const auto version = reader.optional_text("version");
  if (auto done = reader.finish("AI_TEXT_INVALID_ARGUMENTS"); !done) return std::unexpected(done.error());
  if (kind == RecordKind::kPathRef)
    return std::unexpected(std::string("AI_TEXT_UNSUPPORTED_KIND: Only saved OCR and pasted text are supported"));
  if (!kind_granted(p, kind) || !content_granted(p.read_text, kind))
    return std::unexpected(automation::access_denied("AI permission denied for this record's workspace"));
  if (record_id.empty() || record_id.size() > 1024)
    return std::unexpected(std::string("AI_TEXT_INVALID_RECORD_ID: Provide a record ID returned by list_records"));
  if (limit < 1 || limit > 8192 || offset > kReadLimitBytes)
    return std::unexpected(std::string(
        "AI_TEXT_INVALID_RANGE: limit must be 1\u20138192 and offset must be within the saved text; both count "
        "Unicode scalar values"));
  // A later page must name the version it continues, otherwise pages from two different states of
  // the text could be joined unnoticed.
  if (offset > 0 && !version)
    return std::unexpected(std::string("AI_TEXT_VERSION_REQUIRED: Continue with the version returned by the first page"));
  if (version && !is_version_form(*version))
    return std::unexpected(std::string("AI_TEXT_INVALID_VERSION: Use the exact version returned by the first page"));

  auto row = records::record_read(call.store, [&](Connection& conn) -> StorageResult<std::optional<SavedText>> {
    // The record id and the byte limit go into the list first, and the filter builder is then
    // handed the same list. The row query receives both together, so this order must be kept.
    storage::SqlValues values{record_id, kReadLimitBytes};
    const std::string predicate = tool_record_filter_sql(scope, kind, values);
    auto found = records::tool_saved_text_row(conn, kind, predicate, values);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<SavedText>{};
    SavedText saved{(*found)->kind, (*found)->length, (*found)->text};
    auto tags = storage::record_tag_ids(conn, kind, record_id);
    if (!tags) return std::unexpected(tags.error());
    // The private tag is checked on the record itself, in addition to the filter. A record that
    // may not be shown, or has no concealed form, gives the same empty result as a missing one, so
    // the agent cannot tell these cases apart.
    if (std::find(tags->begin(), tags->end(), "system:private") != tags->end()) {
      if (!private_records_shown(scope, kind)) return std::optional<SavedText>{};
      auto redacted = redacted_text_for_tools(conn, kind, record_id);
      if (!redacted) return std::unexpected(redacted.error());
      if (!*redacted) return std::optional<SavedText>{};
      // The whole struct is replaced, so neither the stored text nor its length goes further. The
      // size limit and the version below then apply to the concealed text.
      saved = SavedText{"text", static_cast<std::int64_t>((*redacted)->size()), **redacted};
    }
    return std::optional<SavedText>(std::move(saved));
  });
  if (!row) return std::unexpected(std::string("AI_TEXT_READ_FAILED: Cannot read saved text"));
  if (!*row) return std::unexpected(std::string("AI_TEXT_NOT_FOUND: The record is unavailable or deleted"));
  const SavedText& saved = **row;
  if (saved.kind_text != "text")
    return std::unexpected(std::string("AI_TEXT_NOT_TEXT: This pasted record is an image, not saved text"));
  // This must come before the check for a missing text, or an oversized record without its text
  // would be reported as a read failure.
  if (saved.byte_length && *saved.byte_length > kReadLimitBytes)
    return std::unexpected(
        std::string("AI_TEXT_TOO_LARGE: Saved text exceeds the 4 MiB reading limit; no text was returned"));
  if (!saved.text) return std::unexpected(std::string("AI_TEXT_READ_FAILED: The saved text is unavailable"));

  // The hash covers the full text on each call, not just the page, so a change anywhere in it
  // stops the agent from continuing. For a private record, a change in what is concealed does the
  // same.
  const std::string current = text_version(kind, record_id, *saved.text);
  if (version && *version != current)
    return std::unexpected(
        std::string("AI_TEXT_CHANGED: Saved text changed; discard prior pages and restart at offset 0 without version"));
  const std::size_t total = utf8_scalar_count(*saved.text);
  // An offset equal to the total is accepted and gives an empty page with hasMore false.
  if (offset > total)
    return std::unexpected(std::string("AI_TEXT_INVALID_RANGE: offset is beyond the end of the saved text"));
  // Positions count Unicode scalar values, not bytes. With 10000 in total, offset 8192 and limit
  // 4096, the end is 10000, the page holds 1808 and nextOffset is null; from offset 4096 the next
  // would be 8192.
  const std::size_t end = std::min<std::size_t>(total, std::size_t(offset) + limit);
  const bool has_more = std::size_t(offset) + limit < total;

  Json out = Json::object();
  out["kind"] = std::string(storage::record_kind_text(kind));
  out["recordId"] = record_id;
  out["version"] = current;
  // "empty" describes the whole saved text. An empty page at the end of a longer text still has
  // the status "ok".
  out["status"] = saved.text->empty() ? "empty" : "ok";
  out["text"] = utf8_scalar_slice(*saved.text, offset, end - offset);
  out["offset"] = offset;
  out["totalChars"] = total;
  out["nextOffset"] = has_more ? Json(std::size_t(offset) + limit) : Json(nullptr);
  out["hasMore"] = has_more;
  return out;
}

}  // namespace tessmark::automation::workspace
