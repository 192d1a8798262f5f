// Privacy marks kept in a record's unknown_json, the record privacy facts the store computes
// (stored mark, content fingerprint, OCR completeness), and the reconciliation of the mark
// with the stored system:private tag when a user changes that tag.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "storage/facet_sql.h"
#include "storage/privacy_marks.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "support/hash.h"

namespace tessmark::storage {

namespace {

// The position of each text is the number of its PrivacyMarkReason value, because both conversions
// below cast between index and enum. "batch_pending" stands at index 4 and so means kBatchPending
// = 4. A new reason must take the same place in both lists. The texts are also what stored marks
// hold, so a changed spelling would stop old marks from parsing.
constexpr std::string_view kReasonTexts[] = {"too_large",     "unreadable",    "model_error",
                                             "model_pending", "batch_pending", "review_required"};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StorageError mark_error(const std::string& what) { return StorageError::json(std::nullopt, what); }

}  // namespace

// The match is exact and case-sensitive. Reasons outside the table, such as "manual", "clear",
// "rules" or "dismissed", give none, and private_tag_reconcile relies on that to tell them from
// the six listed here.
std::optional<PrivacyMarkReason> privacy_reason_parse(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kReasonTexts); ++i)
    if (kReasonTexts[i] == text) return static_cast<PrivacyMarkReason>(i);
  return std::nullopt;
}

// The index is not range-checked, so `reason` must be one of the declared values, 0 to 5.
std::string_view privacy_reason_text(PrivacyMarkReason reason) { return kReasonTexts[static_cast<int>(reason)]; }

namespace {

// The reader refuses a member given twice, which a parsed object can no longer show.
bool has_duplicate_members(std::string_view json_text) {
  bool duplicate = false;
  // One list of names per open object, innermost last. A name counts as repeated only within its
  // own object: {"a":{"id":1},"id":2} passes, while {"id":1,"id":2} does not. Objects at any depth
  // are covered, so a repeated name inside a span or a rule is caught too.
  std::vector<std::vector<std::string>> seen;
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    (void)depth;
    if (event == Json::parse_event_t::object_start) seen.emplace_back();
    else if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    else if (event == Json::parse_event_t::key && !seen.empty()) {
      auto key = parsed.get<std::string>();
      auto& keys = seen.back();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) duplicate = true;
      keys.push_back(std::move(key));
    }
    // Returning false would make the parser drop the value; the callback only observes.
    return true;
  };
  try {
    // The last argument turns parse exceptions off, so malformed text yields a discarded value
    // instead of a throw.
    Json walked = Json::parse(json_text, check, false);
    (void)walked;
  } catch (...) {
    return false;  // the parse proper reports it
  }
  return duplicate;
}

// Equal size plus the presence of every key rules out extra members, provided the names in `keys`
// are distinct. An object with start, end, category and one more member has size 4 against 3 and
// is refused.
bool exact_members(const Json& v, std::initializer_list<const char*> keys) {
  if (!v.is_object() || v.size() != keys.size()) return false;
  for (const char* k : keys)
    if (!v.contains(k)) return false;
  return true;
}

// Strict on purpose of shape: both members must be there, nothing else may be, and a single bad
// span discards the whole redaction instead of returning the spans read so far.
std::optional<PrivacyRedaction> redaction_read(const Json& v) {
  if (!exact_members(v, {"fingerprint", "spans"}) || !v["fingerprint"].is_string() || !v["spans"].is_array())
    return std::nullopt;
  PrivacyRedaction out;
  out.fingerprint = v["fingerprint"].get<std::string>();
  for (const auto& s : v["spans"]) {
    // Offsets must parse as unsigned integers, so -1 and 2.0 are both refused.
    if (!exact_members(s, {"start", "end", "category"}) || !s["start"].is_number_unsigned() ||
        !s["end"].is_number_unsigned() || !s["category"].is_string())
      return std::nullopt;
    // The values are positional and follow the field order of PrivacySpan, category first, which
    // differs from the order in the JSON. Reordering that struct would swap start and end here
    // without a compile error.
    out.spans.push_back({s["category"].get<std::string>(), s["start"].get<std::uint64_t>(), s["end"].get<std::uint64_t>()});
  }
  return out;
}

// Looser than redaction_read: each list may be missing and unknown members are ignored, so {}
// gives empty details, which is not the same as none. A list that is present must be an array, and
// null does not count as one.
std::optional<PrivacyMatchDetails> matches_read(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  PrivacyMatchDetails out;
  if (v.contains("rules")) {
    if (!v["rules"].is_array()) return std::nullopt;
    for (const auto& r : v["rules"]) {
      if (!r.is_object() || !r.contains("id") || !r.contains("name") || !r["id"].is_string() || !r["name"].is_string())
        return std::nullopt;
      out.rules.push_back({r["id"].get<std::string>(), r["name"].get<std::string>()});
    }
  }
  if (v.contains("model_categories")) {
    if (!v["model_categories"].is_array()) return std::nullopt;
    for (const auto& c : v["model_categories"]) {
      if (!c.is_string()) return std::nullopt;
      out.model_categories.push_back(c.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Members that are missing keep the defaults of PrivacyMark and unknown members are ignored, but
// one known member of the wrong type fails the whole mark. The duplicate check walks the text a
// second time and comes after the parse, since it reports malformed text as having no duplicates.
StorageResult<PrivacyMark> privacy_mark_deserialize(std::string_view json_text) {
  JsonParseError perr;
  auto value = json_parse(json_text, &perr);
  if (!value) return storage_fail(mark_error(perr.message));
  if (!value->is_object()) return storage_fail(mark_error("privacy mark is not an object"));
  if (has_duplicate_members(json_text)) return storage_fail(mark_error("privacy mark repeats a member"));
  PrivacyMark mark;
  const Json& v = *value;
  auto present = [&](const char* key) { return v.contains(key); };
  // A plain text member may be missing but not null; opt_text below treats null and missing alike,
  // because the writer stores an unset optional as null.
  auto text = [&](const char* key, std::string& out) -> bool {
    if (!present(key)) return true;
    if (!v[key].is_string()) return false;
    out = v[key].get<std::string>();
    return true;
  };
  auto opt_text = [&](const char* key, std::optional<std::string>& out) -> bool {
    if (!present(key) || v[key].is_null()) return true;
    if (!v[key].is_string()) return false;
    out = v[key].get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) -> bool {
    if (!present(key)) return true;
    if (!v[key].is_boolean()) return false;
    out = v[key].get<bool>();
    return true;
  };
  bool ok = text("reason", mark.reason) && text("source", mark.source) && opt_text("token", mark.token) &&
            opt_text("redaction_checked", mark.redaction_checked) && opt_text("content_hash", mark.content_hash) &&
            opt_text("config_hash", mark.config_hash) && opt_text("awaiting_text_hash", mark.awaiting_text_hash) &&
            flag("redaction_pending", mark.redaction_pending) && flag("automatic", mark.automatic) &&
            flag("ocr_incomplete", mark.ocr_incomplete);
  if (!ok) return storage_fail(mark_error("privacy mark field has the wrong type"));
  if (present("marked_at_ms") && !v["marked_at_ms"].is_null()) {
    if (!v["marked_at_ms"].is_number_integer()) return storage_fail(mark_error("marked_at_ms is not an integer"));
    mark.marked_at_ms = v["marked_at_ms"].get<std::int64_t>();
  }
  if (present("categories")) {
    if (!v["categories"].is_array()) return storage_fail(mark_error("categories is not a list"));
    for (const auto& c : v["categories"]) {
      if (!c.is_string()) return storage_fail(mark_error("a category is not a string"));
      mark.categories.push_back(c.get<std::string>());
    }
  }
  // Null is accepted as no redaction, which is how privacy_mark_to_json writes one that is not
  // set. Anything else must read completely.
  if (present("redaction") && !v["redaction"].is_null()) {
    mark.redaction = redaction_read(v["redaction"]);
    if (!mark.redaction) return storage_fail(mark_error("redaction is malformed"));
  }
  if (present("matches") && !v["matches"].is_null()) {
    mark.matches = matches_read(v["matches"]);
    if (!mark.matches) return storage_fail(mark_error("matches is malformed"));
  }
  return mark;
}

// Writes the form privacy_mark_deserialize reads back. Unset optionals are written as null, except
// `matches`, which is left out altogether. The assignments follow the field order of PrivacyMark,
// and a new field belongs at the same place in both.
Json privacy_mark_to_json(const PrivacyMark& mark) {
  auto opt = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json j = Json::object();
  if (mark.redaction) {
    Json spans = Json::array();
    for (const auto& s : mark.redaction->spans) {
      // redaction_read accepts exactly these three members. Another member added here alone would
      // make every stored redaction malformed, and record_privacy_mark_read would then return an
      // empty mark in place of the stored one.
      Json span = Json::object();
      span["start"] = s.start;
      span["end"] = s.end;
      span["category"] = s.category;
      spans.push_back(std::move(span));
    }
    Json redaction = Json::object();
    redaction["fingerprint"] = mark.redaction->fingerprint;
    redaction["spans"] = std::move(spans);
    j["redaction"] = std::move(redaction);
  } else {
    j["redaction"] = nullptr;
  }
  j["redaction_pending"] = mark.redaction_pending;
  j["redaction_checked"] = opt(mark.redaction_checked);
  j["marked_at_ms"] = opt(mark.marked_at_ms);
  j["automatic"] = mark.automatic;
  j["reason"] = mark.reason;
  j["categories"] = mark.categories;
  if (mark.matches) {
    Json rules = Json::array();
    for (const auto& r : mark.matches->rules) {
      Json rule = Json::object();
      rule["id"] = r.id;
      rule["name"] = r.name;
      rules.push_back(std::move(rule));
    }
    Json matches = Json::object();
    matches["rules"] = std::move(rules);
    matches["model_categories"] = mark.matches->model_categories;
    j["matches"] = std::move(matches);
  }
  j["source"] = mark.source;
  j["token"] = opt(mark.token);
  j["content_hash"] = opt(mark.content_hash);
  j["config_hash"] = opt(mark.config_hash);
  j["awaiting_text_hash"] = opt(mark.awaiting_text_hash);
  j["ocr_incomplete"] = mark.ocr_incomplete;
  return j;
}

// Looks only at `automatic` and `reason` in the raw JSON, so it can answer even when another
// member would make the full mark unreadable. `automatic` must be the boolean true; a 1 or "true"
// gives none, and so does an automatic mark whose reason is outside the table, such as "rules".
std::optional<PrivacyMarkReason> privacy_automatic_reason_of(const Json& unknown_json) {
  if (!unknown_json.is_object() || !unknown_json.contains("privacyManagement")) return std::nullopt;
  const Json& pm = unknown_json["privacyManagement"];
  if (!pm.is_object() || !pm.contains("automatic") || pm["automatic"] != Json(true)) return std::nullopt;
  if (!pm.contains("reason") || !pm["reason"].is_string()) return std::nullopt;
  return privacy_reason_parse(pm["reason"].get<std::string>());
}

// The fragment names r.id from the query around it, so that query must alias its record table as
// r. The kind is written in as a literal, which leaves the caller's parameter numbers unchanged.
// Notes with empty content do not count.
std::string record_note_exists_sql(RecordKind kind) {
  return "EXISTS(SELECT 1 FROM record_notes rn WHERE rn.kind='" + std::string(record_kind_text(kind)) +
         "' AND rn.record_id=r.id AND rn.content<>'')";
}

StorageResult<std::optional<std::string>> privacy_load_record_text(Connection& conn, RecordKind kind,
                                                                   const std::string& id) {
  const char* sql = nullptr;
  switch (kind) {
    case RecordKind::kOcr: sql = "SELECT result FROM ocr_records WHERE id=?1 AND deleted_at_ms IS NULL"; break;
    // A NULL text becomes "" and not none, so an image item without text still has a text result
    // and thereby a content hash. None is left for a missing row.
    case RecordKind::kPaste: sql = "SELECT COALESCE(text_content,'') FROM paste_items WHERE id=?1"; break;
    case RecordKind::kPathRef: return std::optional<std::string>{};
  }
  auto st = facet_sql::prepare_bound(conn, sql, id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto text = st->text_at(0);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

StorageResult<void> privacy_store_record_mark(Connection& conn, RecordKind kind, const std::string& id,
                                              const PrivacyMark& mark) {
  // json_set replaces only this one member and leaves the rest of unknown_json as it was. The
  // json(?3) wrapper makes SQLite store an object; without it the mark would be saved as a quoted
  // string.
  std::string sql = "UPDATE " + std::string(record_kind_table(kind).record_table) +
                    " SET unknown_json=json_set(unknown_json, ?2, json(?3)) WHERE id=?1";
  auto r = facet_sql::execute(conn, sql, id, "$.privacyManagement", json_compact(privacy_mark_to_json(mark)));
  if (!r) return std::unexpected(r.error());
  // A record that was private stays remembered for the AI history's views.
  if (mark.reason == "rules" || mark.reason == "model" || mark.reason == "combined" || mark.reason == "manual") {
    auto tags = record_tag_ids(conn, kind, id);
    if (!tags) return std::unexpected(tags.error());
    // The row is added only if the private tag is on the record at this moment, so the tag has to
    // be written before the mark for the record to be remembered. OR IGNORE makes storing a mark
    // again harmless.
    if (std::find(tags->begin(), tags->end(), kSystemTagPrivate) != tags->end())
      if (auto m = conn.execute("INSERT OR IGNORE INTO ai_private_records(kind,record_id) VALUES(?1,?2)",
                                std::string(record_kind_text(kind)), id);
          !m)
        return std::unexpected(m.error());
  }
  // Must follow the UPDATE, because paste_privacy_check_record reads the mark back from the row.
  if (kind == RecordKind::kPaste && mark.reason == "clear") return paste_privacy_check_record(conn, id);
  return {};
}

// Takes out only the mark. Rows already made in ai_private_records and paste_text_privacy_checks
// stay, and a record without a mark is left unchanged.
StorageResult<void> privacy_remove_record_mark(Connection& conn, RecordKind kind, const std::string& id) {
  std::string sql = "UPDATE " + std::string(record_kind_table(kind).record_table) +
                    " SET unknown_json=json_remove(unknown_json, ?2) WHERE id=?1";
  auto r = facet_sql::execute(conn, sql, id, "$.privacyManagement");
  if (!r) return std::unexpected(r.error());
  return {};
}

StorageResult<std::optional<std::pair<std::string, Json>>> privacy_load_record_text_json(Connection& conn,
                                                                                         RecordKind kind,
                                                                                         const std::string& id) {
  using Loaded = std::optional<std::pair<std::string, Json>>;
  const char* sql = nullptr;
  switch (kind) {
    case RecordKind::kOcr:
      sql = "SELECT result, unknown_json FROM ocr_records WHERE id=?1 AND deleted_at_ms IS NULL";
      break;
    case RecordKind::kPaste: sql = "SELECT COALESCE(text_content, ''), unknown_json FROM paste_items WHERE id=?1 "; break;
    case RecordKind::kPathRef: return Loaded{};
  }
  // Text and JSON come from a single query, so both belong to the same state of the row.
  auto row = conn.query_row(
      sql,
      [](const Row& r) -> StorageResult<std::pair<std::string, std::string>> {
        auto text = r.get<std::string>(0);
        if (!text) return std::unexpected(text.error());
        auto extra = r.get<std::string>(1);
        if (!extra) return std::unexpected(extra.error());
        return std::pair{std::move(*text), std::move(*extra)};
      },
      id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return Loaded{};
  JsonParseError perr;
  auto extra = json_parse((*row)->second, &perr);
  if (!extra) return storage_fail(StorageError::json(std::nullopt, perr.message));
  return Loaded(std::pair{std::move((*row)->first), std::move(*extra)});
}

StorageResult<void> paste_privacy_check_record(Connection& conn, const std::string& item_id) {
  auto mark = record_privacy_mark_read(conn, RecordKind::kPaste, item_id);
  if (!mark) return std::unexpected(mark.error());
  // A record without a readable mark arrives here as an empty mark and stops at the reason test.
  // Both hashes are required because they are the values the check row is later looked up by.
  if (mark->reason != "clear" || mark->automatic || mark->ocr_incomplete || !mark->content_hash || !mark->config_hash)
    return {};
  auto current = record_privacy_content_hash(conn, RecordKind::kPaste, item_id);
  if (!current) return std::unexpected(current.error());
  // Stops when the content has changed since the mark was made. A record whose text is gone has no
  // hash, which also compares unequal.
  if (*current != mark->content_hash) return {};
  // The check is tied to the version whose text equals the item's current text; without such a
  // version nothing is inserted. A version holds one check, so a later one replaces its hashes.
  // SQLite also needs the WHERE before ON CONFLICT, since after a bare SELECT it could read ON as
  // a join condition.
  auto r = conn.execute(
      "INSERT INTO paste_text_privacy_checks(version_id,content_hash,config_hash)\n"
      "SELECT v.id,?2,?3 FROM paste_items p JOIN paste_text_versions v ON v.item_pk=p.item_pk\n"
      "WHERE p.id=?1 AND p.kind='text' AND v.text_content=p.text_content\n"
      "ON CONFLICT(version_id) DO UPDATE SET content_hash=excluded.content_hash,config_hash=excluded.config_hash",
      item_id, *mark->content_hash, *mark->config_hash);
  if (!r) return std::unexpected(r.error());
  return {};
}

// All three must agree: the version text with the current text, the content hash and the
// configuration hash. A check therefore stops counting when the text or the configuration changes,
// and counts again if the text returns to that version's wording under the same configuration.
StorageResult<bool> paste_privacy_check_exists(Connection& conn, const std::string& item_id,
                                               const std::string& content_hash, const std::string& config_hash) {
  auto found = conn.query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM paste_text_privacy_checks c\n"
      "JOIN paste_text_versions v ON v.id=c.version_id JOIN paste_items p ON p.item_pk=v.item_pk\n"
      "WHERE p.id=?1 AND p.kind='text' AND v.text_content=p.text_content AND c.content_hash=?2 AND c.config_hash=?3)",
      item_id, content_hash, config_hash);
  if (!found) return std::unexpected(found.error());
  return *found != 0;
}

StorageResult<void> privacy_write_record_tags(Connection& conn, RecordKind kind, const std::string& id,
                                              const std::vector<std::string>& tag_ids) {
  auto previous = conn.query_row(
      "SELECT source FROM ai_write_context WHERE singleton=1", [](const Row& r) { return r.get<std::string>(0); });
  if (!previous) return std::unexpected(previous.error());
  // Writers without an AI context have no row; one is made for this write and removed
  // after it, so the change triggers always see who wrote.
  StorageResult<std::int64_t> switched =
      *previous ? conn.execute("UPDATE ai_write_context SET source='privacy' WHERE singleton=1")
                : conn.execute(
                      "INSERT INTO ai_write_context(singleton, operation_id, source, approved_json, sequence_start) "
                      "VALUES (1, NULL, 'privacy', '[]', (SELECT COALESCE(MAX(sequence), 0) FROM ai_changes))");
  if (!switched) return std::unexpected(switched.error());
  // The result is held back and not returned at once, so the previous source is restored even when
  // setting the tags failed. If both steps fail, the restore error is the one reported.
  StorageResult<RecordTagsResult> written = record_tags_set_quiet(conn, kind, id, tag_ids);
  auto restored = *previous ? conn.execute("UPDATE ai_write_context SET source=?1 WHERE singleton=1", **previous)
                            : conn.execute("DELETE FROM ai_write_context WHERE singleton=1");
  if (!restored) return std::unexpected(restored.error());
  if (!written) return std::unexpected(written.error());
  return {};
}

StorageResult<std::optional<Json>> record_unknown_json_read(Connection& conn, RecordKind kind, const std::string& id) {
  auto text = conn.query_row("SELECT unknown_json FROM " + std::string(record_kind_table(kind).record_table) +
                                 " WHERE id=?1",
                             [](const Row& r) { return r.get<std::string>(0); }, id);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Json>{};
  JsonParseError perr;
  auto value = json_parse(**text, &perr);
  if (!value) return storage_fail(StorageError::invalid_data(perr.message));
  return std::optional<Json>(std::move(*value));
}

StorageResult<std::optional<PrivacyRecordContent>> privacy_record_content_read(Connection& conn, RecordKind kind,
                                                                               const std::string& id) {
  using Found = std::optional<PrivacyRecordContent>;
  if (kind == RecordKind::kPathRef) {
    auto path = conn.query_value<std::string>("SELECT original_path FROM path_references WHERE id=?1", id);
    if (!path) return std::unexpected(path.error());
    return Found(PrivacyRecordContent{std::move(*path), std::nullopt});
  }
  // Loading the text first also settles whether the record exists: a deleted OCR record or a
  // missing row ends here, before the image is looked up.
  auto text = privacy_load_record_text(conn, kind, id);
  if (!text) return std::unexpected(text.error());
  if (!*text) return Found{};
  // The CASE asks whether an annotation document was joined, not whether its rendering is set. An
  // annotated image whose rendering is NULL thus gives no image; a COALESCE would fall back to the
  // image without its annotations.
  const char* sql =
      kind == RecordKind::kOcr
          ? "SELECT CASE WHEN a.source_asset_file_pk IS NOT NULL THEN a.rendered_asset_file_pk ELSE "
            "r.image_asset_file_pk END FROM ocr_records r LEFT JOIN annotation_documents a ON "
            "a.source_asset_file_pk=r.image_asset_file_pk WHERE r.id=?1 AND r.deleted_at_ms IS NULL"
          : "SELECT CASE WHEN a.source_asset_file_pk IS NOT NULL THEN a.rendered_asset_file_pk ELSE r.asset_file_pk "
            "END FROM paste_items r LEFT JOIN annotation_documents a ON a.source_asset_file_pk=r.asset_file_pk WHERE "
            "r.id=?1 AND r.kind='image'";
  auto image = conn.query_row(sql, [](const Row& r) { return r.get<std::optional<std::int64_t>>(0); }, id);
  if (!image) return std::unexpected(image.error());
  // The outer optional is empty when no row matched, as for a text paste item, and the inner one
  // when the column is NULL. Both become no image.
  return Found(PrivacyRecordContent{std::move(**text), *image ? **image : std::nullopt});
}

namespace {
// Guards the three hooks below, which any thread may set or read.
std::mutex g_hook_mutex;
PrivacyPrivateTagHook g_tag_hook;
PrivacyRecordWriteHook g_write_hook;
PrivacyWrittenRecordHook g_written_hook;

// Copies the hook under the lock and releases it before the caller runs the copy. A hook can
// therefore set or trigger hooks itself without deadlock, and one that is replaced while running
// finishes as the old function.
template <class H>
H hook_copy(const H& hook) {
  std::lock_guard lock(g_hook_mutex);
  return hook;
}
}  // namespace

void privacy_private_tag_hook_set(PrivacyPrivateTagHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_tag_hook = std::move(hook);
}

void privacy_record_write_hook_set(PrivacyRecordWriteHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_write_hook = std::move(hook);
}

void privacy_written_record_hook_set(PrivacyWrittenRecordHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_written_hook = std::move(hook);
}

StorageResult<void> privacy_check_written_record(Connection& conn, RecordKind kind, const std::string& id,
                                                 const std::optional<std::string>& source) {
  auto hook = hook_copy(g_written_hook);
  if (!hook || kind == RecordKind::kPathRef) return {};
  return hook(conn, kind, id, source, false);
}

StorageResult<void> privacy_check_written_record_text_pending(Connection& conn, const std::string& id) {
  auto hook = hook_copy(g_written_hook);
  if (!hook) return {};
  return hook(conn, RecordKind::kOcr, id, std::nullopt, true);
}

StorageResult<void> privacy_after_record_write(Connection& conn, RecordKind kind, const std::string& id) {
  auto hook = hook_copy(g_write_hook);
  if (!hook || kind == RecordKind::kPathRef) return {};
  return hook(conn, kind, id);
}

// Every field of `start` is kept except content_hash and ocr_incomplete, which are overwritten
// from the record as it is now. A record without text gets no content hash, and the mark is stored
// all the same.
StorageResult<void> privacy_evaluate_record(Connection& conn, RecordKind kind, const std::string& id,
                                            const PrivacyMark& start) {
  PrivacyMark mark = start;
  auto hash = record_privacy_content_hash(conn, kind, id);
  if (!hash) return std::unexpected(hash.error());
  mark.content_hash = *hash;
  auto incomplete = ocr_record_is_incomplete(conn, kind, id);
  if (!incomplete) return std::unexpected(incomplete.error());
  mark.ocr_incomplete = *incomplete;
  return privacy_store_record_mark(conn, kind, id, mark);
}

// A missing row, a missing member and a mark that does not deserialize all give a default mark:
// empty reason, not automatic, no hashes. Callers cannot tell these cases apart; errors come only
// from preparing or running the query.
StorageResult<PrivacyMark> record_privacy_mark_read(Connection& conn, RecordKind kind, const std::string& id) {
  std::string sql = "SELECT json_extract(unknown_json, ?2) FROM " + std::string(record_kind_table(kind).record_table) +
                    " WHERE id=?1";
  auto st = facet_sql::prepare_bound(conn, sql, id, "$.privacyManagement");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || st->is_null(0)) return PrivacyMark{};
  auto text = st->text_at(0);
  if (!text) return PrivacyMark{};
  auto mark = privacy_mark_deserialize(*text);
  return mark ? *mark : PrivacyMark{};
}

// The result is the hash of the text's hex hash, a colon and the image key: ":Some(42)" for image
// asset 42, ":None" without one. Stored marks and paste checks are compared with this string, so
// any change to the format makes all of them stale. The record's own image counts, not the
// annotated rendering that privacy_record_content_read prefers.
StorageResult<std::optional<std::string>> record_privacy_content_hash(Connection& conn, RecordKind kind,
                                                                      const std::string& id) {
  auto text = privacy_load_record_text(conn, kind, id);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::string>{};
  std::optional<std::int64_t> image;
  const char* sql = kind == RecordKind::kOcr     ? "SELECT image_asset_file_pk FROM ocr_records WHERE id=?1"
                    : kind == RecordKind::kPaste ? "SELECT asset_file_pk FROM paste_items WHERE id=?1 AND kind='image'"
                                                 : nullptr;
  if (sql) {
    auto st = facet_sql::prepare_bound(conn, sql, id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // For a text paste item the kind='image' condition matches no row, so the key stays "None".
    if (*row) {
      auto v = st->opt_int_at(0);
      if (!v) return std::unexpected(v.error());
      image = *v;
    }
  }
  std::string inner = sha256_hex(**text);
  std::string key = image ? "Some(" + std::to_string(*image) + ")" : "None";
  return std::optional<std::string>(sha256_hex(inner + ":" + key));
}

StorageResult<bool> ocr_record_is_incomplete(Connection& conn, RecordKind kind, const std::string& id) {
  if (kind != RecordKind::kOcr) return false;
  // With a NULL status the comparison is NULL as well, and COALESCE turns that into 0, meaning not
  // incomplete.
  auto st = facet_sql::prepare_bound(
      conn, "SELECT COALESCE(ocr_status='incomplete',0) FROM ocr_records WHERE id=?1 AND deleted_at_ms IS NULL", id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto v = st->int_at(0);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// Expects the tag state before and after the change. Tag present now: a "manual" mark is stored,
// unless the tag was already there and the mark is no automatic one with a listed reason. Tag just
// removed: a "dismissed" mark is stored. Absent before and after: nothing happens.
StorageResult<void> private_tag_reconcile(Connection& conn, RecordKind kind, const std::string& id, bool had_private,
                                          bool has_private) {
  if (PrivacyTagReconcileSuppressed::active()) return {};
  // An installed hook takes over completely; none of the marking below runs, and its result is
  // returned as it is.
  if (auto hook = hook_copy(g_tag_hook)) return hook(conn, kind, id, had_private, has_private);
  if (has_private) {
    auto current = record_privacy_mark_read(conn, kind, id);
    if (!current) return std::unexpected(current.error());
    // With the tag on before and after, an automatic "model_pending" mark becomes manual, since
    // the user has now confirmed the tag. An automatic "rules" mark is left alone, because "rules"
    // is not in the reason table.
    bool automatic_known = current->automatic && privacy_reason_parse(current->reason).has_value();
    if (had_private && !automatic_known) return {};
    // Built from an empty mark, so the earlier redaction, categories, matches and source are
    // dropped and not carried over.
    PrivacyMark manual;
    manual.marked_at_ms = now_ms();
    manual.reason = "manual";
    return privacy_evaluate_record(conn, kind, id, manual);
  }
  if (!had_private) return {};
  auto current = record_privacy_mark_read(conn, kind, id);
  if (!current) return std::unexpected(current.error());
  // Only the source survives from the earlier mark. The content hash records which content the
  // user dismissed, so a later change of that content can be told from it.
  PrivacyMark dismissed;
  dismissed.reason = "dismissed";
  dismissed.source = current->source;
  auto hash = record_privacy_content_hash(conn, kind, id);
  if (!hash) return std::unexpected(hash.error());
  dismissed.content_hash = *hash;
  auto incomplete = ocr_record_is_incomplete(conn, kind, id);
  if (!incomplete) return std::unexpected(incomplete.error());
  dismissed.ocr_incomplete = *incomplete;
  return privacy_store_record_mark(conn, kind, id, dismissed);
}

}  // namespace tessmark::storage
