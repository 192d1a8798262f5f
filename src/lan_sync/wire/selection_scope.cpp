// Selection rules, peer lists, pins, sync scopes and scope patches: written forms, strict
// readers, the rule fingerprint and validity, and patch application.
#include <cstring>

#include "lan_sync/wire/records.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::lan_sync {
namespace {

// Reads, writes and compares the records that say what is shared: selection rules, peer lists,
// pins, scopes and patches to scopes. Readers receive fields in the order of a key table, so an
// index here stands for a member. The flags of a scope sit in one array, and writers, readers and
// patches walk it in the order of kScopeFlagNames. The functions ending in _from_json pass their
// value through the strict reader first and then share the same deserializers.
constexpr std::string_view kSelectionKeys[] = {
    "includeExisting", "markedOnly", "favorites", "pins", "groups", "allGroups",
    "groupKeys", "wholeGroups", "tagsEnabled", "notes", "allTags", "tagNames"};
constexpr std::string_view kPeerKeys[] = {"id", "name"};
constexpr std::string_view kPinKeys[] = {"history", "favorites", "archive"};


// The numbers are positions in kSelectionKeys, so reordering that table means renumbering here.
// Positions 6 and 11 are the two string lists and give nullptr; the caller must deal with them
// before it dereferences the result.
bool* selection_bool(SelectionRule& r, std::size_t i) {
  switch (i) {
    case 0: return &r.include_existing;
    case 1: return &r.marked_only;
    case 2: return &r.favorites;
    case 3: return &r.pins;
    case 4: return &r.groups;
    case 5: return &r.all_groups;
    case 7: return &r.whole_groups;
    case 8: return &r.tags_enabled;
    case 9: return &r.notes;
    case 10: return &r.all_tags;
    default: return nullptr;
  }
}

// Decodes without checking validity; the lead byte alone decides the length. For the bytes C3 A9,
// n is 2, cp starts as 3, and (3 << 6) | 0x29 gives 0xE9.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The bound on i + k stops a sequence cut off at the end of the text from being read past it.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// A tag name equals its own normal form: no control character, 1 to 40 characters, words
// separated by single spaces with no other white space.
bool tag_name_is_normal(std::string_view name) {
  auto chars = decode_utf8(name);
  // The limit counts code points, not bytes: forty letters of two bytes each pass.
  if (chars.empty() || chars.size() > 40) return false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (is_unicode_white_space(c)) {
      if (c != U' ') return false;
      // Refuses a space at either end or before another space. In "a  b" the space at index 1
      // fails because index 2 is a space too.
      if (i == 0 || i + 1 == chars.size() || chars[i + 1] == U' ') return false;
    }
  }
  return true;
}

bool group_key_is_valid(std::string_view key) {
  // The first colon splits the key, so "paste:ab_1" passes, while a second colon lands in the id
  // and fails the character test.
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  auto kind = key.substr(0, colon);
  if (kind != "ocr" && kind != "paste" && kind != "path_ref") return false;
  auto id = key.substr(colon + 1);
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// all_groups and all_tags take effect only once groups and tags_enabled are on, so this rule
// selects nothing yet. It differs from a rule read from an empty object, where all_tags stays
// false.
SelectionRule default_selection_rule() {
  SelectionRule rule;
  rule.all_groups = true;
  rule.all_tags = true;
  return rule;
}

// Writes the members in the order of kSelectionKeys, defaults included. This text is what
// selection_rule_fingerprint hashes, so a changed name or order changes the fingerprints, and
// markers made earlier stop matching in sync_scope_allows_change.
bool serialize_selection_rule(BoundedJsonWriter& w, const SelectionRule& r) {
  JsonObjectWriter o(w);
  return o.bool_field("includeExisting", r.include_existing) &&
         o.bool_field("markedOnly", r.marked_only) && o.bool_field("favorites", r.favorites) &&
         o.bool_field("pins", r.pins) && o.bool_field("groups", r.groups) &&
         o.bool_field("allGroups", r.all_groups) && o.str_array_field("groupKeys", r.group_keys) &&
         o.bool_field("wholeGroups", r.whole_groups) &&
         o.bool_field("tagsEnabled", r.tags_enabled) && o.bool_field("notes", r.notes) &&
         o.bool_field("allTags", r.all_tags) && o.str_array_field("tagNames", r.tag_names) &&
         o.end();
}

LanResult<SelectionRule> selection_rule_deserialize(const JsonValue& v) {
  RecordFields f;
  // A minimum of 0 lets the array form stop after any element; the members after it keep their
  // defaults.
  LAN_TRY_ASSIGN(f, json_record_fields(v, "SelectionRule", kSelectionKeys, 0));
  SelectionRule rule;  // member defaults: "allGroups" true, everything else false or empty
  for (std::size_t i = 0; i < std::size(kSelectionKeys); ++i) {
    // Absence keeps the default. A JSON null is not absence: it reaches the typed reader below and
    // fails there.
    if (f[i] == nullptr) continue;
    if (i == 6) LAN_TRY_ASSIGN(rule.group_keys, json_take_string_list(*f[i], kSelectionKeys[i]));
    else if (i == 11) LAN_TRY_ASSIGN(rule.tag_names, json_take_string_list(*f[i], kSelectionKeys[i]));
    else LAN_TRY_ASSIGN(*selection_bool(rule, i), json_take_bool(*f[i], kSelectionKeys[i]));
  }
  return rule;
}

std::string selection_rule_fingerprint(const SelectionRule& rule) {
  // The unbounded budget keeps a long rule from being cut short, which would give it the hash of a
  // different text.
  BoundedJsonWriter w(kUnboundedBudget);
  // The lists go in as they are held, unsorted, so the same two tags in another order give another
  // fingerprint.
  serialize_selection_rule(w, rule);
  return sha256_hex(w.text());
}

// Reading a rule does not run these tests. They are made when sync_scope_allows_change meets a
// marked-only rule, and a rule that breaks a limit then lets no change through.
bool sync_selection_is_valid(const SelectionRule& rule) {
  if (rule.tag_names.size() > 32 || rule.group_keys.size() > 128) return false;
  for (const auto& key : rule.group_keys)
    if (!group_key_is_valid(key)) return false;
  for (const auto& name : rule.tag_names)
    if (!tag_name_is_normal(name)) return false;
  return true;
}

bool json_write_id_name_list(JsonObjectWriter& o, std::string_view key, std::span<const PeerInfo> list) {
  if (!o.key(key) || !o.out().raw("[")) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i && !o.out().raw(",")) return false;
    JsonObjectWriter p(o.out());
    if (!(p.str_field("id", list[i].id) && p.str_field("name", list[i].name) && p.end())) return false;
  }
  return o.out().raw("]");
}

LanResult<std::vector<PeerInfo>> peer_info_deserialize(const JsonValue& v) {
  if (v.type != JsonValue::Type::kArray) return lan_fail_described("invalid type: expected a sequence of PeerInfo");
  std::vector<PeerInfo> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    RecordFields f;
    LAN_TRY_ASSIGN(f, json_record_fields(item, "PeerInfo", kPeerKeys, 2));
    PeerInfo peer;
    // Needed for the object form, which may lack a member; the minimum of 2 covers only the array
    // form.
    LAN_TRY(json_require(f[0], "id"));
    LAN_TRY(json_require(f[1], "name"));
    LAN_TRY_ASSIGN(peer.id, json_take_string(*f[0], "id"));
    LAN_TRY_ASSIGN(peer.name, json_take_string(*f[1], "name"));
    out.push_back(std::move(peer));
  }
  return out;
}

bool serialize_sync_pins(BoundedJsonWriter& w, const SyncPins& pins) {
  JsonObjectWriter o(w);
  return o.bool_field("history", pins.history) && o.bool_field("favorites", pins.favorites) &&
         o.bool_field("archive", pins.archive) && o.end();
}

LanResult<std::optional<SyncPins>> sync_pins_deserialize(const JsonValue& v) {
  // Null is a valid answer here and means no pins. Anything else must be a record with its three
  // booleans present.
  if (v.is_null()) return std::optional<SyncPins>{};
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "SyncPins", kPinKeys, 3));
  SyncPins pins;
  // The order follows kPinKeys, as the loop uses one index for the key, the field and the target.
  bool* targets[] = {&pins.history, &pins.favorites, &pins.archive};
  for (std::size_t i = 0; i < 3; ++i) {
    LAN_TRY(json_require(f[i], kPinKeys[i]));
    LAN_TRY_ASSIGN(*targets[i], json_take_bool(*f[i], kPinKeys[i]));
  }
  return std::optional<SyncPins>(pins);
}

// ---------------------------------------------------------------- scope

const std::array<std::string_view, kScopeFlagCount> kScopeFlagNames = {
    "images", "ocr", "favorites", "annotations", "paste", "pasteText", "pasteImages",
    "pasteFavorites", "files", "fileFavorites", "groups", "pins", "tags", "notes",
    "clipboardCollected", "pasteGroups", "pastePins", "pasteTags", "pasteNotes",
    "pasteClipboardCollected", "fileGroups", "filePins", "fileTags", "fileNotes",
    "fileClipboardCollected"};

namespace {
// Puts "selection" in front of the flag names, so that flag i is found at key i + 1. The names are
// spelled out again because kScopeFlagNames is const but not constexpr and cannot be read at
// compile time. Both lists must keep the same order, or a value read under one name would land in
// the flag of another.
constexpr std::array<std::string_view, kScopeFlagCount + 1> scope_keys() {
  std::array<std::string_view, kScopeFlagCount + 1> keys{};
  keys[0] = "selection";
  const std::string_view names[] = {
      "images", "ocr", "favorites", "annotations", "paste", "pasteText", "pasteImages",
      "pasteFavorites", "files", "fileFavorites", "groups", "pins", "tags", "notes",
      "clipboardCollected", "pasteGroups", "pastePins", "pasteTags", "pasteNotes",
      "pasteClipboardCollected", "fileGroups", "filePins", "fileTags", "fileNotes",
      "fileClipboardCollected"};
  for (std::size_t i = 0; i < kScopeFlagCount; ++i) keys[i + 1] = names[i];
  return keys;
}
constexpr auto kScopeKeys = scope_keys();

std::size_t flag_index(std::string_view name) {
  for (std::size_t i = 0; i < kScopeFlagCount; ++i)
    if (kScopeFlagNames[i] == name) return i;
  // One past the last flag means unknown, and flags.at turns that into an exception in both
  // versions of SyncScope::flag.
  return kScopeFlagCount;
}
}  // namespace

bool& SyncScope::flag(std::string_view name) { return flags.at(flag_index(name)); }
bool SyncScope::flag(std::string_view name) const { return flags.at(flag_index(name)); }

SyncScope default_sync_scope() {
  SyncScope scope;
  // "paste" and "files" are not in this list. As sync_scope_admits_kind asks for "paste" along
  // with "pasteText" or "pasteImages", those two have no effect until "paste" is switched on as
  // well.
  for (auto name : {"images", "ocr", "favorites", "annotations", "pasteText", "pasteImages",
                    "pasteFavorites", "fileFavorites"})
    scope.flag(name) = true;
  return scope;
}

// Gives the position in kScopeKeys, not the flag index: "selection" is 0 and "images" is 1,
// although "images" is flag 0.
LanResult<std::size_t> sync_scope_field_id(std::string_view name) {
  for (std::size_t i = 0; i < kScopeKeys.size(); ++i)
    if (kScopeKeys[i].size() == name.size() && kScopeKeys[i] == name) return i;
  std::string expected;
  for (auto k : kScopeKeys) expected += (expected.empty() ? "" : ", ") + std::string(k);
  return lan_fail_described("unknown member \"" + std::string(name) + "\", expected one of: " + expected);
}

bool json_write_sync_scope(BoundedJsonWriter& w, const SyncScope& scope) {
  JsonObjectWriter o(w);
  if (!o.key("selection") || !serialize_selection_rule(w, scope.selection)) return false;
  // Selection first and then the flags gives the same order as kScopeKeys, which the positional
  // form is read by.
  for (std::size_t i = 0; i < kScopeFlagCount; ++i)
    if (!o.bool_field(kScopeFlagNames[i], scope.flags[i])) return false;
  return o.end();
}

bool json_write_sync_scope_field(JsonObjectWriter& o, const SyncScope& scope) {
  return o.key("scope") && json_write_sync_scope(o.out(), scope);
}

bool json_write_scope_patch_field(JsonObjectWriter& o, const std::optional<ScopePatch>& patch) {
  if (!o.key("scope")) return false;
  BoundedJsonWriter& w = o.out();
  // An absent patch is written as null rather than left out, and so is each unset member below. A
  // patch that only switches "files" off writes false for it and null for the others, which
  // scope_patch_deserialize reads back as no change.
  if (!patch) return w.null();
  JsonObjectWriter p(w);
  if (!p.key("selection")) return false;
  if (!(patch->selection ? serialize_selection_rule(w, *patch->selection) : w.null())) return false;
  for (std::size_t i = 0; i < kScopeFlagCount; ++i) {
    const auto& value = patch->flags[i];
    if (!p.key(kScopeFlagNames[i]) || !(value ? w.boolean(*value) : w.null())) return false;
  }
  return p.end();
}

bool json_write_interval_seconds_field(JsonObjectWriter& o, const std::optional<std::uint32_t>& seconds) {
  return o.key("interval_seconds") && (seconds ? o.out().uint(*seconds) : o.out().null());
}

LanResult<SyncScope> json_read_sync_scope(const JsonValue& v) {
  // The positional form: the selection, the ten required flags, then up to fifteen more.
  RecordFields f;
  // The minimum applies to the array form alone, so the loop below has to look for absent flags in
  // an object itself.
  LAN_TRY_ASSIGN(f, json_record_fields(v, "SyncScope", kScopeKeys, 1 + kScopeRequiredFlags));
  SyncScope scope;
  if (f[0] != nullptr) LAN_TRY_ASSIGN(scope.selection, selection_rule_deserialize(*f[0]));
  for (std::size_t i = 0; i < kScopeFlagCount; ++i) {
    const JsonValue* value = f[i + 1];
    if (value == nullptr) {
      // The required flags come first: an object without "fileFavorites" (i = 9) fails, while one
      // without "groups" (i = 10) reads it as false. An explicit null fails for both, since it is
      // not absent and json_take_bool refuses it.
      if (i < kScopeRequiredFlags)
        return lan_fail_described("missing member \"" + std::string(kScopeFlagNames[i]) + "\"");
      scope.flags[i] = false;
      continue;
    }
    LAN_TRY_ASSIGN(scope.flags[i], json_take_bool(*value, kScopeFlagNames[i]));
  }
  return scope;
}

LanResult<ScopePatch> scope_patch_deserialize(const JsonValue& v) {
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "ScopePatch", kScopeKeys, 0));
  ScopePatch patch;
  // In a patch, absent and null mean the same: leave the rule as it is.
  if (!json_absent_or_null(f[0])) {
    SelectionRule rule;
    LAN_TRY_ASSIGN(rule, selection_rule_deserialize(*f[0]));
    patch.selection = std::move(rule);
  }
  for (std::size_t i = 0; i < kScopeFlagCount; ++i)
    LAN_TRY_ASSIGN(patch.flags[i], json_take_opt_bool(f[i + 1], kScopeFlagNames[i]));
  return patch;
}

namespace {
// Parsed arguments and files go through the same strict reader; a value tree holds no
// duplicate names, so that rule is moot there.
LanResult<JsonValue> to_strict(const Json& value) {
  std::string text;
  try {
    // dump throws when a string in the tree is not valid UTF-8; the catch turns that into an
    // ordinary failure for the caller.
    text = value.dump();
  } catch (const std::exception& e) {
    return lan_fail_described(std::string("invalid JSON value: ") + e.what());
  }
  auto read = json_read_strict(text);
  if (!read) return lan_fail_described(std::move(read.error()));
  return std::move(*read);
}
}  // namespace

LanResult<SyncScope> sync_scope_from_json(const Json& value) {
  auto v = to_strict(value);
  if (!v) return std::unexpected(v.error());
  return json_read_sync_scope(*v);
}

LanResult<ScopePatch> scope_patch_from_json(const Json& value) {
  auto v = to_strict(value);
  if (!v) return std::unexpected(v.error());
  return scope_patch_deserialize(*v);
}

LanResult<SelectionRule> selection_rule_from_json(const Json& value) {
  auto v = to_strict(value);
  if (!v) return std::unexpected(v.error());
  return selection_rule_deserialize(*v);
}

SyncScope scope_patch_apply(const SyncScope& scope, const ScopePatch& patch) {
  SyncScope out = scope;
  // The rule is replaced whole, not merged member by member. Flags change one at a time, so a
  // patch holding only "files" leaves the rest of the scope as it was.
  if (patch.selection) out.selection = *patch.selection;
  for (std::size_t i = 0; i < kScopeFlagCount; ++i)
    if (patch.flags[i]) out.flags[i] = *patch.flags[i];
  return out;
}

// Puts the same rule in place of the scope's own, so two scopes that differ in nothing but their
// rule compare equal afterwards.
SyncScope sync_scope_without_selection(const SyncScope& scope) {
  SyncScope out = scope;
  out.selection = default_selection_rule();
  return out;
}

bool sync_scope_eq(const SyncScope& a, const SyncScope& b) { return a == b; }

}  // namespace tessmark::lan_sync
