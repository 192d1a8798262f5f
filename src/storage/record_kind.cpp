// Record kinds: the per-kind table, legacy group objects and LAN change marks.

#include "storage/storage_sql.h"
#include "support/hash.h"

namespace tessmark::storage {
namespace {

// record_kind_table indexes this table with the enum's number, so the rows must stand in enum
// order: kPathRef = 2 picks the third. A kind added or moved in RecordKind needs its row at the
// same place here. Only OCR has a live condition, since a paste item or path reference is live as
// long as its row exists.
constexpr RecordKindTable kTables[] = {
    {"ocr", "Ocr", "ocr_records", "record_pk", "ocr_record_tags", "timestamp_ms", "deleted_at_ms IS NULL",
     "图片处理记录", "imageGroup", "history_pins", "ocr_archive_pins", "favorite_pins"},
    {"paste", "Paste", "paste_items", "item_pk", "paste_item_tags", "modified_at_ms", "", "粘贴内容记录",
     "recordGroup", "paste_pins", "paste_archive_pins", "paste_favorite_pins"},
    {"path_ref", "PathRef", "path_references", "path_ref_pk", "path_reference_tags", "created_at_ms", "", "文件引用",
     "recordGroup", "path_reference_pins", "path_reference_archive_pins", "path_reference_favorite_pins"},
};

// Both flags are kept per thread, so a scope opened on one thread leaves the others alone. A
// thread without a scope reads false for both.
thread_local bool t_lan_mark_intent = false;
thread_local bool t_lan_edit_here = false;

}  // namespace

const RecordKindTable& record_kind_table(RecordKind kind) { return kTables[static_cast<int>(kind)]; }
std::string_view record_kind_text(RecordKind kind) { return record_kind_table(kind).text; }
std::string_view record_kind_debug(RecordKind kind) { return record_kind_table(kind).debug; }

// Compares the stored text exactly: "path_ref" gives kPathRef, while "PathRef", which is the debug
// name, gives nullopt.
std::optional<RecordKind> record_kind_from_text(std::string_view text) {
  for (RecordKind kind : kRecordKinds) {
    if (record_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

std::optional<std::string_view> record_kind_pin_table(RecordKind kind, std::string_view scope) {
  const RecordKindTable& t = record_kind_table(kind);
  if (scope == "history") return t.history_pin_table;
  if (scope == "archive") return t.archive_pin_table;
  if (scope == "favorites") return t.favorites_pin_table;
  return std::nullopt;
}

Json legacy_group_to_json(const LegacyGroupRef& group) {
  Json value = Json::object();
  value["id"] = group.id;
  value["name"] = group.name;
  value["position"] = group.position;
  // An absent time writes no key rather than null. legacy_group_from_json takes either as absent,
  // so a group survives the round trip.
  if (group.created_at_ms) value["createdAtMs"] = *group.created_at_ms;
  return value;
}

StorageResult<std::string> legacy_group_to_text(const LegacyGroupRef& group) {
  try {
    // The strict handler makes dump throw when the id or name is not valid UTF-8. The catch turns
    // that into a storage error, so no text with replaced or dropped bytes is returned.
    return legacy_group_to_json(group).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return storage_fail(StorageError::invalid_data("SYNC_INVALID_DATA"));
  }
}

std::optional<LegacyGroupRef> legacy_group_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto name = value.find("name");
  auto position = value.find("position");
  // All three keys are required. A parsed position of -1 or 1.0 is not an unsigned number and
  // rejects the whole object.
  if (id == value.end() || !id->is_string() || name == value.end() || !name->is_string() || position == value.end() ||
      !position->is_number_unsigned()) {
    return std::nullopt;
  }
  LegacyGroupRef group{id->get<std::string>(), name->get<std::string>(), position->get<std::uint64_t>(), std::nullopt};
  // A missing or null time is accepted, but one of another type, such as "12" in quotes, rejects
  // the group instead of being dropped.
  if (auto created = value.find("createdAtMs"); created != value.end() && !created->is_null()) {
    if (!created->is_number_integer()) return std::nullopt;
    group.created_at_ms = created->get<std::int64_t>();
  }
  return group;
}

bool lan_mark_intent_active() { return t_lan_mark_intent; }
bool lan_edit_here_active() { return t_lan_edit_here; }
// The old values are saved before the new ones are set, so scopes can nest: an inner (true, false)
// inside an outer (true, true) stops marks until it ends. Scopes must end on the thread that
// opened them, in reverse order.
LanMarkIntentScope::LanMarkIntentScope(bool edit_here, bool adds_marks)
    : previous_edit_(t_lan_edit_here), previous_marks_(t_lan_mark_intent) {
  t_lan_edit_here = edit_here;
  t_lan_mark_intent = adds_marks;
}
LanMarkIntentScope::~LanMarkIntentScope() {
  t_lan_edit_here = previous_edit_;
  t_lan_mark_intent = previous_marks_;
}

StorageResult<void> lan_mark_intent_add(Connection& conn, RecordKind kind, std::string_view record_id,
                                        std::string_view marker) {
  // A temporary table belongs to one connection. Where it does not exist the mark is dropped and
  // the call still succeeds, so callers need not know whether marks are being collected.
  auto exists = conn.query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND name='tessmark_lan_mark_intents')");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto r = conn.execute("INSERT OR IGNORE INTO temp.tessmark_lan_mark_intents(kind,id,marker) VALUES (?1,?2,?3)",
                        record_kind_text(kind), record_id, marker);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string lan_auto_group_id(std::string_view a, std::string_view b) {
  // The order of the parts counts: swapping a and b gives another id, while the same pair gives
  // the same id every time. The colon keeps "ab" + "c" apart from "a" + "bc".
  std::string joined(a);
  joined += ':';
  joined += b;
  return "lan-auto-group-" + sha256_hex(joined);
}

}  // namespace tessmark::storage
