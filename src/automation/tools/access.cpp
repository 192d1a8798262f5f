// The AI access records (grants, record filter, query limits) in their JSON forms, their
// validation, and the permission gate that ties each tool to the grants it needs.
#include <array>

#include "automation/automation.h"
#include "support/hash.h"

namespace tessmark::automation {

namespace {

using Reader = std::expected<void, std::string>;

// Reads `json` as an object whose keys all appear in `keys`; `read` gets each present key.
template <class F>
Reader read_object(const Json& json, const char* record, std::initializer_list<const char*> keys, F&& read) {
  // The checks run in a fixed order: object type, then for each key present its name, then its
  // value, and the first failure ends the read. Keys that are absent are not reported, so a field
  // keeps whatever the caller's record started with, and an empty object succeeds. A record that
  // needs all its keys has to count them itself, as record_query_limits_from_json does.
  if (!json.is_object()) return std::unexpected(std::string("invalid type: expected struct ") + record);
  for (const auto& [key, value] : json.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    // Refusing a strange key before `read` runs is what lets the callbacks treat their last key as
    // a plain fall-through and look names up without a check of their own.
    if (!known) return std::unexpected("unknown field `" + key + "` of struct " + record);
    // Fields read before a failing key are already written by now, so callers must drop the
    // half-filled record and return the error.
    if (auto r = read(key, value); !r) return r;
  }
  return {};
}

// Only a JSON true or false passes; 1 and "true" are refused. `out` is untouched on failure.
Reader read_bool(const Json& value, const std::string& key, bool& out) {
  if (!value.is_boolean()) return std::unexpected("invalid type: `" + key + "` expected a boolean");
  out = value.get<bool>();
  return {};
}

Json workspaces_json(const ContentWorkspaces& w) { return Json{{"images", w.images}, {"paste", w.paste}}; }

// Just two keys can get through read_object, so whatever is not "images" must be "paste". A key
// left out keeps the value already in `out`.
Reader read_workspaces(const Json& json, ContentWorkspaces& out) {
  return read_object(json, "ContentWorkspaces", {"images", "paste"}, [&](const std::string& key, const Json& value) {
    return read_bool(value, key, key == "images" ? out.images : out.paste);
  });
}

// Replaces the list instead of adding to it. If a later item is not a string, `out` keeps the
// items before it, which is harmless only because the callers discard the whole record on an
// error.
Reader read_strings(const Json& value, const std::string& key, std::vector<std::string>& out) {
  if (!value.is_array()) return std::unexpected("invalid type: `" + key + "` expected a sequence");
  out.clear();
  for (const Json& item : value) {
    if (!item.is_string()) return std::unexpected("invalid type: `" + key + "` expected strings");
    out.push_back(item.get<std::string>());
  }
  return {};
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: byte C2 would be negative there, hence below 0x20,
    // and ordinary non-ASCII text would count as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  return false;
}

}  // namespace

// The keys written here must stay the same as those permissions_from_json accepts, since that
// reader refuses a whole record for one unknown key. A new grant therefore has to be added on both
// sides.
Json permissions_to_json(const Permissions& p) {
  const ActionPermissions& a = p.actions;
  return Json{{"images", p.images},
              {"paste", p.paste},
              {"references", p.references},
              {"transfer", p.transfer},
              {"groups", p.groups},
              {"tags", p.tags},
              {"favorites", p.favorites},
              {"readText", workspaces_json(p.read_text)},
              {"readNotes", p.read_notes},
              {"imagePaths", workspaces_json(p.image_paths)},
              {"actions",
               {{"createRecords", a.create_records},
                {"editText", a.edit_text},
                {"removeTags", a.remove_tags},
                {"removeFavorites", a.remove_favorites},
                {"manageGroups", a.manage_groups},
                {"managePins", a.manage_pins},
                {"suggestCleanup", a.suggest_cleanup}}}};
}

std::expected<Permissions, std::string> permissions_from_json(const Json& json) {
  Permissions p;
  // Maps each plain switch to its field in the local `p`, so the pointers are good only during
  // this call. The nested records are handled apart, in the callback.
  std::map<std::string, bool*> flags = {{"images", &p.images},       {"paste", &p.paste},
                                        {"references", &p.references}, {"transfer", &p.transfer},
                                        {"groups", &p.groups},       {"tags", &p.tags},
                                        {"favorites", &p.favorites},   {"readNotes", &p.read_notes}};
  auto read = read_object(
      json, "Permissions",
      {"images", "paste", "references", "transfer", "groups", "tags", "favorites", "readText", "readNotes",
       "imagePaths", "actions"},
      [&](const std::string& key, const Json& value) -> Reader {
        if (auto it = flags.find(key); it != flags.end()) return read_bool(value, key, *it->second);
        if (key == "readText") return read_workspaces(value, p.read_text);
        if (key == "imagePaths") return read_workspaces(value, p.image_paths);
        // "actions" is the one key left at this point: the flags and the two workspace records
        // have returned above, and read_object refused anything else.
        ActionPermissions& a = p.actions;
        std::map<std::string, bool*> actions = {
            {"createRecords", &a.create_records},   {"editText", &a.edit_text},
            {"removeTags", &a.remove_tags},         {"removeFavorites", &a.remove_favorites},
            {"manageGroups", &a.manage_groups},     {"managePins", &a.manage_pins},
            {"suggestCleanup", &a.suggest_cleanup}};
        // This key list and the `actions` map must name the same keys. A name found only in the
        // list would make at() throw instead of giving an error result.
        return read_object(value, "ActionPermissions",
                           {"createRecords", "editText", "removeTags", "removeFavorites", "manageGroups", "managePins",
                            "suggestCleanup"},
                           [&](const std::string& k, const Json& v) { return read_bool(v, k, *actions.at(k)); });
      });
  if (!read) return std::unexpected(read.error());
  return p;
}

// A bound that is not set is written as null, which record_filter_from_json reads back as not set.
Json record_filter_to_json(const RecordFilter& f) {
  return Json{{"privateRecords", f.private_records == PrivateRecordsMode::kRedact ? "redact" : "exclude"},
              {"excludeFavorites", f.exclude_favorites},
              {"excludeGrouped", f.exclude_grouped},
              {"excludeArchived", f.exclude_archived},
              {"excludedTagIds", f.excluded_tag_ids},
              {"excludedReferenceFolders", f.excluded_reference_folders},
              {"fromMs", f.from_ms ? Json(*f.from_ms) : Json()},
              {"toMs", f.to_ms ? Json(*f.to_ms) : Json()}};
}

// Checks shapes and types only; sizes, signs and the order of the bounds are left to
// validate_record_filter. A `fromMs` of -5 is read here without complaint and refused there.
std::expected<RecordFilter, std::string> record_filter_from_json(const Json& json) {
  RecordFilter f;
  auto read = read_object(
      json, "RecordFilter",
      {"privateRecords", "excludeFavorites", "excludeGrouped", "excludeArchived", "excludedTagIds",
       "excludedReferenceFolders", "fromMs", "toMs"},
      [&](const std::string& key, const Json& value) -> Reader {
        if (key == "privateRecords") {
          // Comparing the JSON value directly also covers values that are not strings: they equal
          // neither word and end in the variant error.
          if (value == "exclude") f.private_records = PrivateRecordsMode::kExclude;
          else if (value == "redact") f.private_records = PrivateRecordsMode::kRedact;
          else return std::unexpected("unknown variant, expected `exclude` or `redact`");
          return {};
        }
        if (key == "excludeFavorites") return read_bool(value, key, f.exclude_favorites);
        if (key == "excludeGrouped") return read_bool(value, key, f.exclude_grouped);
        if (key == "excludeArchived") return read_bool(value, key, f.exclude_archived);
        if (key == "excludedTagIds") return read_strings(value, key, f.excluded_tag_ids);
        if (key == "excludedReferenceFolders") return read_strings(value, key, f.excluded_reference_folders);
        // Only "fromMs" and "toMs" get this far, so one reference serves both, and a null returns
        // without touching the field.
        std::optional<std::int64_t>& bound = key == "fromMs" ? f.from_ms : f.to_ms;
        if (value.is_null()) return {};
        if (!value.is_number_integer()) return std::unexpected("invalid type: `" + key + "` expected i64");
        // is_number_integer is also true for unsigned values, and one above INT64_MAX would turn
        // negative in the conversion below. 9223372036854775808 is refused here; one less is
        // accepted.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)
          return std::unexpected("invalid value: `" + key + "`");
        bound = value.get<std::int64_t>();
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return f;
}

Json record_query_limits_to_json(const RecordQueryLimits& l) {
  return Json{{"images", l.images}, {"paste", l.paste}, {"references", l.references}};
}

// Unlike the other records, all three keys are required. Zero and values above 100 still pass
// here, as that range belongs to validate_record_query_limits.
std::expected<RecordQueryLimits, std::string> record_query_limits_from_json(const Json& json) {
  RecordQueryLimits l;
  int seen = 0;
  auto read = read_object(json, "RecordQueryLimits", {"images", "paste", "references"},
                          [&](const std::string& key, const Json& value) -> Reader {
                            // The type test comes first, so negative numbers and fractions such as
                            // 10.0 are refused before the conversion; the range test then makes
                            // the narrowing to 32 bits lossless.
                            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX)
                              return std::unexpected("invalid value: `" + key + "`");
                            const auto n = static_cast<std::uint32_t>(value.get<std::uint64_t>());
                            (key == "images" ? l.images : key == "paste" ? l.paste : l.references) = n;
                            ++seen;
                            return {};
                          });
  if (!read) return std::unexpected(read.error());
  // An object holds a key once and unknown keys are already refused, so a count of three means
  // that each limit was given.
  if (seen != 3) return std::unexpected("missing field of struct RecordQueryLimits");
  return l;
}

// Every failure gives the same error text, so a caller cannot tell which rule was broken. Lengths
// are counted in bytes, not characters.
std::expected<void, std::string> validate_record_filter(const RecordFilter& f) {
  const std::unexpected<std::string> invalid("TRANSFER_AI_RECORD_FILTER_INVALID");
  if (f.excluded_tag_ids.size() > 2000 || f.excluded_reference_folders.size() > 2000) return invalid;
  std::size_t total = 0;
  for (const std::string& folder : f.excluded_reference_folders) {
    total += folder.size();
    if (folder.size() > 4096 || has_control(folder)) return invalid;
    // A folder that is not empty must end in a separator of either style: "/a/b/" passes and
    // "/a/b" does not. An empty folder string is accepted, whereas an empty tag id is refused
    // below.
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') return invalid;
  }
  // The cap on the sum is stricter than the single caps together: eight folders of 4096 bytes
  // reach exactly 32768 and pass, and one more byte fails.
  if (total > 32768) return invalid;
  total = 0;
  for (const std::string& id : f.excluded_tag_ids) {
    total += id.size();
    if (id.empty() || id.size() > 1024 || has_control(id)) return invalid;
  }
  if (total > 131072) return invalid;
  if ((f.from_ms && *f.from_ms < 0) || (f.to_ms && *f.to_ms < 0)) return invalid;
  // Either bound may stand alone, but together they must span something: 1000 to 1001 passes, 1000
  // to 1000 is refused.
  if (f.from_ms && f.to_ms && *f.from_ms >= *f.to_ms) return invalid;
  return {};
}

std::expected<void, std::string> validate_record_query_limits(const RecordQueryLimits& l) {
  for (std::uint32_t n : {l.images, l.paste, l.references})
    if (n < 1 || n > 100) return std::unexpected("TRANSFER_AI_QUERY_LIMIT_INVALID");
  return {};
}

// Works out the answer for every tool from the grants and then picks the row with the given name.
// For record tools a true result says that at least one kind of record is open, not which one.
bool tool_allowed(const Permissions& p, std::string_view name) {
  const ActionPermissions& a = p.actions;
  const bool any_kind = p.images || p.paste || p.references;
  // Each kind is paired with its own flag. With `images` granted but only `read_text.paste` set,
  // this stays false, because the paste kind itself is closed.
  const bool read_text = (p.images && p.read_text.images) || (p.paste && p.read_text.paste);
  const bool image_paths = (p.images && p.image_paths.images) || (p.paste && p.image_paths.paste);
  // Text or image paths of one open kind are enough: `paste` with `image_paths.paste` gives a
  // basis even when no text may be read.
  const bool cleanup_basis = (p.images && (p.read_text.images || p.image_paths.images)) ||
                             (p.paste && (p.read_text.paste || p.image_paths.paste));
  struct Rule {
    std::string_view name;
    bool allowed;
  };
  // Some rows need more than their action grant: update_record_text also requires text reading, so
  // an agent cannot edit what it may not read. Listing is wider: list_tags and list_groups open
  // with either the adding or the managing grant.
  const Rule rules[] = {
      {"list_records", any_kind},
      {"read_record_text", read_text},
      {"read_record_note", any_kind && p.read_notes},
      {"get_record_image_path", image_paths},
      {"add_image", p.images && a.create_records},
      {"add_paste_text", p.paste && a.create_records},
      {"add_paste_image", p.paste && a.create_records},
      {"add_file_reference", p.references && a.create_records},
      {"update_record_text", a.edit_text && read_text},
      {"add_favorite", any_kind && p.favorites},
      {"remove_favorite", any_kind && a.remove_favorites},
      {"set_record_pins", any_kind && a.manage_pins},
      {"add_record_tags", any_kind && p.tags},
      {"remove_record_tags", any_kind && a.remove_tags},
      {"create_tag", p.tags},
      {"list_tags", p.tags || a.remove_tags},
      {"list_groups", any_kind && (p.groups || a.manage_groups)},
      {"create_group", any_kind && p.groups},
      {"add_group_members", any_kind && p.groups},
      {"rename_group", any_kind && a.manage_groups},
      {"remove_group_members", any_kind && a.manage_groups},
      {"reorder_group", any_kind && a.manage_groups},
      {"dissolve_group", any_kind && a.manage_groups},
      {"suggest_cleanup", a.suggest_cleanup && cleanup_basis},
      {"send_text", p.transfer},
      {"fill_text", p.transfer},
      {"send_files", p.transfer},
      {"list_devices", p.transfer},
      {"get_transfer", p.transfer},
      {"cancel_transfer", p.transfer},
      {"find_files", p.transfer || any_kind},
      {"get_ai_access", true},
      {"search_app_guide", true},
      {"get_settings_diagnosis", true},
  };
  for (const Rule& rule : rules)
    if (rule.name == name) return rule.allowed;
  // A name without a row is refused, so a new tool stays closed until it gets one.
  return false;
}

// The array size must match the number of names. With fewer names the spare entries would be empty
// views, and an empty `name` would then match.
bool is_workspace_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kNames = {
      "list_records",     "read_record_text",   "read_record_note", "get_record_image_path", "add_image",
      "add_paste_text",   "add_paste_image",    "add_file_reference", "list_groups",         "create_group",
      "add_group_members", "rename_group",      "remove_group_members", "reorder_group",     "dissolve_group",
      "list_tags",        "create_tag",         "add_record_tags",  "remove_record_tags",    "add_favorite",
      "remove_favorite",  "update_record_text", "suggest_cleanup",  "set_record_pins"};
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

// These six are a subset of the names in is_workspace_tool. suggest_cleanup is not among them and
// so counts as not read-only.
bool is_read_only_workspace_tool(std::string_view name) {
  for (std::string_view n :
       {"list_records", "read_record_text", "read_record_note", "get_record_image_path", "list_groups", "list_tags"})
    if (n == name) return true;
  return false;
}

// The tool name is part of the hashed text, so equal arguments to two tools give different
// results: list_tags with an empty object hashes "list_tags:{}". The order of items in an array
// changes the result too.
std::string request_fingerprint(std::string_view name, const Json& arguments) {
  return sha256_hex(std::string(name) + ":" + arguments.dump());
}

// In "all" mode any device ids held by the target are left out, so they do not survive a round
// trip.
Json target_to_json(const Target& target) {
  if (target.all) return Json{{"mode", "all"}};
  return Json{{"mode", "selected"}, {"deviceIds", target.device_ids}};
}

// Looser than read_object: extra keys are ignored, and with mode "all" `deviceIds` is not even
// looked at. An empty `deviceIds` array is accepted and gives a selection of no devices.
std::expected<Target, std::string> target_from_json(const Json& json) {
  // The presence test must come before the lookup, because [] on a const JSON object requires the
  // key to exist.
  if (!json.is_object() || !json.contains("mode") || !json["mode"].is_string())
    return std::unexpected(std::string("expected an object with a string `mode`"));
  const std::string mode = json["mode"].get<std::string>();
  if (mode == "all") return Target{};
  if (mode != "selected") return std::unexpected("unknown variant `" + mode + "`, expected `all` or `selected`");
  if (!json.contains("deviceIds")) return std::unexpected(std::string("missing field `deviceIds`"));
  const Json& ids = json["deviceIds"];
  if (!ids.is_array()) return std::unexpected(std::string("`deviceIds` must be an array of strings"));
  Target target{.all = false, .device_ids = {}};
  for (const Json& id : ids) {
    if (!id.is_string()) return std::unexpected(std::string("`deviceIds` must be an array of strings"));
    target.device_ids.push_back(id.get<std::string>());
  }
  return target;
}

// All keys are written each time, with null for an optional value that is absent. The test is for
// presence, so a submittedAt of 0 or an empty error text is written as it is.
Json live_text_state_to_json(const LiveTextState& s) {
  auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  return Json{{"version", s.version},
              {"localPeerId", s.local_peer_id},
              {"targets", s.targets},
              {"target", target_to_json(s.target)},
              {"text", s.text},
              {"submitted", s.submitted},
              {"submittedAt", or_null(s.submitted_at)},
              {"liveVersion", or_null(s.live_version)},
              {"error", or_null(s.error)}};
}

}  // namespace tessmark::automation
