// The mirror configuration: its file and reply forms, the strict reader, the revision the
// front end sends back, the load with its stored limits, the save, and the check that the
// output folder is this mirror's own (its marker) before anything is written there.
#include "history_export/history_export.h"
#include "markdown_mirror/mirror_internal.h"
#include "platform/file_systems.h"
#include "platform/folder_entries.h"
#include "platform/folders.h"
#include "support/clock.h"
#include "support/hash.h"

namespace tessmark::markdown_mirror {

namespace {

// Holds the mirror settings from text to disk and decides where the mirror may write. Text or a
// front end value goes through one strict reader into a Config, and the load then binds it to the
// data folder by a digest of that folder's path. A save first compares the caller's revision with
// the stored settings, then settles the folder, the mirror id and the start time itself before it
// replaces the file. The id names both the output folder and the state folder, so a new id means a
// fresh mirror. Before output is written, the verify step must find or create the marker in the
// output folder.
constexpr std::int64_t kBackfillMax = 8210266876799999;
// The position of each name is the number of its MirrorScope value: config_json indexes with the
// enum and the reader casts the position back. Reordering one side alone would give stored
// settings another meaning.
constexpr std::string_view kScopeNames[] = {"history", "favorites", "archive"};

Json opt_i64(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Builds both forms from one place. The file form is also what the revision hashes, so a key added
// here without a condition changes the revision of settings nobody touched.
Json config_json(const Config& c, bool reply) {
  Json kinds = Json::array(), scopes = Json::array();
  for (auto k : c.kinds) kinds.push_back(std::string(storage::record_kind_text(k)));
  for (auto s : c.scopes) scopes.push_back(std::string(kScopeNames[static_cast<int>(s)]));
  Json j = Json::object();
  j["enabled"] = c.enabled;
  j["directory"] = c.directory;
  j["kinds"] = kinds;
  j["scopes"] = scopes;
  j["tagIds"] = c.tag_ids;
  j["groupIds"] = c.group_ids;
  j["includeHistory"] = c.include_history;
  j["backfillFrom"] = opt_i64(c.backfill_from);
  j["dailyNotes"] = c.daily_notes;
  j["includeRedacted"] = c.include_redacted;
  j["includeRelated"] = c.include_related;
  j["allowExternalImages"] = c.allow_external_images;
  j["maxImageMib"] = c.max_image_mib;
  j["trashRetentionDays"] = c.trash_retention_days ? Json(*c.trash_retention_days) : Json(nullptr);
  j["includeNotes"] = c.include_notes;
  j["includeCollected"] = c.include_collected;
  j["includeReceived"] = c.include_received;
  j["includeSourceApp"] = c.include_source_app;
  j["obsidianLinks"] = c.obsidian_links;
  if (reply || c.keep_remote_images) {
    j["keepRemoteImages"] = c.keep_remote_images;
    j["startedAt"] = opt_i64(c.started_at);
    j["mirrorId"] = c.mirror_id;
    j["source"] = c.source;
  } else {
    // The file leaves the key out while false, the last key taking its place.
    j["source"] = c.source;
    j["startedAt"] = opt_i64(c.started_at);
    j["mirrorId"] = c.mirror_id;
  }
  return j;
}

// Both ends are allowed: 0 and kBackfillMax itself pass.
bool backfill_valid(std::int64_t v) { return v >= 0 && v <= kBackfillMax; }

}  // namespace

Json mirror_config_file_json(const Config& config) { return config_json(config, false); }
Json mirror_config_reply_json(const Config& config) { return config_json(config, true); }

// Hashes the compact dump of the file form built from the Config, not the bytes on disk, so the
// indentation used for saving has no effect on it.
std::string mirror_config_revision(const Config& config) { return sha256_hex(mirror_config_file_json(config).dump()); }

// Hashes the path as text, so two spellings of one folder give two digests; mirror_data_directory
// resolves the path for this reason.
std::string mirror_source_digest(const std::string& data_dir) { return sha256_hex(data_dir); }

// Exactly 32 hex digits in either case, which also keeps slashes and dots out of the folder names
// built from the id. The cast is needed because isxdigit is undefined for negative char values.
bool mirror_id_valid(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

namespace {

// Reads one `Config` from a strict JSON value; missing keys take their defaults.
MirrorResult<Config> config_from_value(const JsonValue& doc) {
  static const std::vector<std::string_view> kKeys = {
      "enabled", "directory", "kinds", "scopes", "tagIds", "groupIds", "includeHistory", "backfillFrom",
      "dailyNotes", "includeRedacted", "includeRelated", "allowExternalImages", "maxImageMib",
      "trashRetentionDays", "includeNotes", "includeCollected", "includeReceived", "includeSourceApp",
      "obsidianLinks", "keepRemoteImages", "startedAt", "mirrorId", "source"};
  if (auto ok = check_members(doc, kKeys); !ok) return mirror_fail(ok.error());
  Config c;
  for (const auto& m : doc.members) {
    const JsonValue& v = m.value;
    auto flag = [&](bool& out) {
      if (v.type != JsonValue::Type::kBool) return false;
      out = v.boolean;
      return true;
    };
    auto text = [&](std::string& out) {
      if (v.type != JsonValue::Type::kString) return false;
      out = v.text;
      return true;
    };
    // Clears first, so a given list replaces the default instead of adding to it. A wrong item may
    // leave the list half filled, which does no harm because the whole Config is then dropped.
    auto strings = [&](std::vector<std::string>& out) {
      if (v.type != JsonValue::Type::kArray) return false;
      out.clear();
      for (const auto& item : v.items) {
        if (item.type != JsonValue::Type::kString) return false;
        out.push_back(item.text);
      }
      return true;
    };
    // Null is a valid value here and clears the setting; the comma expression resets and then
    // returns true.
    auto opt_int = [&](std::optional<std::int64_t>& out) {
      if (v.is_null()) return out.reset(), true;
      auto n = json_i64(v);
      if (!n) return false;
      out = *n;
      return true;
    };
    // Starts as true, so a name that matches no branch below would be dropped without an error. A
    // new setting needs its name in kKeys, a branch here and a line in config_json.
    bool ok = true;
    const std::string& k = m.name;
    if (k == "enabled") ok = flag(c.enabled);
    else if (k == "directory") ok = text(c.directory);
    else if (k == "kinds" || k == "scopes") {
      std::vector<std::string> names;
      ok = strings(names);
      if (k == "kinds") {
        // The defaults go before the names are read. An unknown name only marks the failure and
        // lets the loop run on, since the check at the end of the branch chain refuses the value.
        c.kinds.clear();
        for (const auto& n : names) {
          auto kind = storage::record_kind_from_text(n);
          if (!kind) ok = false;
          else c.kinds.push_back(*kind);
        }
      } else {
        c.scopes.clear();
        for (const auto& n : names) {
          // The position found becomes the enum value: "archive" is at position 2 and gives the
          // MirrorScope with the number 2.
          auto it = std::find(std::begin(kScopeNames), std::end(kScopeNames), n);
          if (it == std::end(kScopeNames)) ok = false;
          else c.scopes.push_back(static_cast<MirrorScope>(it - std::begin(kScopeNames)));
        }
      }
    } else if (k == "tagIds") ok = strings(c.tag_ids);
    else if (k == "groupIds") ok = strings(c.group_ids);
    else if (k == "includeHistory") ok = flag(c.include_history);
    else if (k == "backfillFrom") ok = opt_int(c.backfill_from);
    else if (k == "dailyNotes") ok = flag(c.daily_notes);
    else if (k == "includeRedacted") ok = flag(c.include_redacted);
    else if (k == "includeRelated") ok = flag(c.include_related);
    else if (k == "allowExternalImages") ok = flag(c.allow_external_images);
    else if (k == "maxImageMib") {
      // Only the type is checked here; the range of 1 to 1024 is held by stored_limits on load and
      // by mirror_config_write on save.
      auto n = json_u64(v);
      ok = n.has_value();
      if (n) c.max_image_mib = *n;
    } else if (k == "trashRetentionDays") {
      // The bound must be tested before the narrowing cast: 4294967297 would otherwise wrap to 1
      // and pass the later limit of 1 to 3650 days.
      if (v.is_null()) c.trash_retention_days.reset();
      else if (auto n = json_u64(v); n && *n <= UINT32_MAX) c.trash_retention_days = static_cast<std::uint32_t>(*n);
      else ok = false;
    } else if (k == "includeNotes") ok = flag(c.include_notes);
    else if (k == "includeCollected") ok = flag(c.include_collected);
    else if (k == "includeReceived") ok = flag(c.include_received);
    else if (k == "includeSourceApp") ok = flag(c.include_source_app);
    else if (k == "obsidianLinks") ok = flag(c.obsidian_links);
    else if (k == "keepRemoteImages") ok = flag(c.keep_remote_images);
    else if (k == "startedAt") ok = opt_int(c.started_at);
    else if (k == "mirrorId") ok = text(c.mirror_id);
    else if (k == "source") ok = text(c.source);
    // One bad value gives up the whole read, so no caller sees a partly filled Config.
    if (!ok) return mirror_fail(kInvalidState);
  }
  return c;
}

// Translates the settings into the filter of the history export, which is used for the mirror's
// selection and for validating the settings.
history_export::ExportFilter export_filter(const Config& c) {
  history_export::ExportFilter f;
  f.kinds = c.kinds;
  // Casts by number, so MirrorScope and ExportScope must keep the same order.
  for (auto s : c.scopes) f.scopes.push_back(static_cast<history_export::ExportScope>(static_cast<int>(s)));
  f.tag_ids = c.tag_ids;
  // The mirror decides on private records itself (redacted text or nothing).
  f.include_private = true;
  // With history included, the start is the chosen backfill time, or open when none is set.
  // Otherwise records count from the moment the mirror started, and a mirror not yet started uses
  // the present, so older records stay out.
  if (c.include_history) f.start_timestamp = c.backfill_from;
  else f.start_timestamp = c.started_at ? *c.started_at : unix_now_ms();
  return f;
}

// Checks what a load is about to return, including plain defaults. An empty directory and an empty
// id are therefore fine while the mirror is off.
MirrorResult<void> stored_limits(const Config& c) {
  if (!c.mirror_id.empty() && !mirror_id_valid(c.mirror_id)) return mirror_fail(kInvalidState);
  // The output folder is built from the directory and the id, so an enabled mirror needs both.
  if (c.enabled && (c.directory.empty() || !mirror_id_valid(c.mirror_id))) return mirror_fail(kInvalidState);
  if (c.max_image_mib < 1 || c.max_image_mib > 1024) return mirror_fail(kInvalidState);
  if (c.trash_retention_days && (*c.trash_retention_days < 1 || *c.trash_retention_days > 3650))
    return mirror_fail(kInvalidState);
  if (c.backfill_from && !backfill_valid(*c.backfill_from)) return mirror_fail(kInvalidState);
  if (auto v = history_export::history_export_validate_filter(export_filter(c)); !v) return mirror_fail(v.error().display());
  return {};
}

}  // namespace

history_export::ExportFilter mirror_export_filter(const Config& config) { return export_filter(config); }

// Bad syntax gives the same error as a bad value; the stored limits are applied later, by
// mirror_config_load.
MirrorResult<Config> mirror_config_from_text(std::string_view text) {
  auto doc = json_read_strict(text);
  if (!doc) return mirror_fail(kInvalidState);
  return config_from_value(*doc);
}

// Repeated keys come in separately from the caller, and only the first is named in the error. The
// value is dumped and read again so that it passes the same strict reader as the file.
MirrorResult<Config> mirror_config_from_json(const Json& value, const std::vector<std::string>& repeated_keys) {
  if (!repeated_keys.empty()) return mirror_fail("duplicate field `" + repeated_keys.front() + "`");
  auto doc = json_read_strict(value.dump());
  if (!doc) return mirror_fail("invalid type: expected struct Config");
  auto c = config_from_value(*doc);
  if (!c) return mirror_fail("invalid value: expected struct Config");
  return c;
}

// An unset or empty data folder counts as storage being unavailable.
MirrorResult<std::string> mirror_data_directory(const storage::StorageState& store) {
  auto dir = store.data_dir();
  if (!dir || dir->empty()) return mirror_fail(kStorageUnavailable);
  auto canonical = platform::canonical_path(*dir);
  if (!canonical) return mirror_fail(os_text(canonical.error()));
  return *canonical;
}

// A missing file is not an error and gives the defaults, while an unreadable or malformed file
// fails the load instead of being replaced by defaults.
MirrorResult<Config> mirror_config_load(const std::string& data_dir) {
  auto text = read_small_file(data_dir + "/markdown-mirror.json", kMaxStateBytes);
  if (!text) return mirror_fail(text.error());
  const std::string digest = mirror_source_digest(data_dir);
  Config config;
  if (*text) {
    auto parsed = mirror_config_from_text(**text);
    if (!parsed) return mirror_fail(kInvalidState);
    // Settings whose source is another data folder path are ignored, so a copied or moved data
    // folder starts without a mirror and does not write into the other one's output.
    if (parsed->source == digest) config = std::move(*parsed);
  }
  // Reached with no file or with foreign settings. The digest is filled in so that the revision of
  // these defaults is the same on each load of this folder.
  if (config.source != digest) {
    config = Config{};
    config.source = digest;
  }
  if (auto ok = stored_limits(config); !ok) return mirror_fail(ok.error());
  return config;
}

// Gives no path until both the directory and the id are set.
std::optional<std::string> mirror_output_root(const Config& config) {
  if (config.directory.empty() || config.mirror_id.empty()) return std::nullopt;
  std::string dir = config.directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The loop above stops at a single slash, which is then emptied here so that the join adds the
  // only one. "/srv/notes//" gives "/srv/notes/Tessmark-" plus the id, and "/" gives "/Tessmark-"
  // plus the id.
  return (dir == "/" ? std::string() : dir) + "/Tessmark-" + config.mirror_id;
}

std::string mirror_state_directory(const std::string& data_dir, const Config& config) {
  return data_dir + "/markdown-mirror-state/" + config.mirror_id;
}

// Expects a resolved path. It refuses the root, the home folder itself though not folders below
// it, and file systems reported as holding kernel files.
bool mirror_folder_refused(const std::string& canonical) {
  if (canonical == "/") return true;
  const std::string home = platform::system_folders().home();
  if (!home.empty()) {
    auto home_canonical = platform::canonical_path(home);
    // If the home folder can't be resolved, its plain spelling is compared instead of skipping the
    // test.
    if (same_path(canonical, home_canonical ? *home_canonical : home)) return true;
  }
  // A folder that can't be opened is refused too, since its file system can't be told.
  auto fd = platform::open_for_facts(canonical, true);
  return !fd || platform::system_file_systems().holds_kernel_files(fd->get());
}

// Returns the settings as stored, which can differ from those passed in: the folder is resolved,
// and the source, id and start time are set here.
MirrorResult<Config> mirror_config_write(const std::string& data_dir, Config next, const std::string& revision) {
  auto current = mirror_config_load(data_dir);
  if (!current) return current;
  // The caller must have started from the settings now stored; if another save came between, its
  // changes would otherwise be lost.
  if (mirror_config_revision(*current) != revision) return mirror_fail(kSettingsChanged);
  if (next.directory.empty() || next.max_image_mib < 1 || next.max_image_mib > 1024 ||
      (next.trash_retention_days && (*next.trash_retention_days < 1 || *next.trash_retention_days > 3650)) ||
      (next.backfill_from && !backfill_valid(*next.backfill_from)) || next.kinds.empty() || next.kinds.size() > 3 ||
      next.scopes.empty() || next.scopes.size() > 3 || next.group_ids.size() > 32 ||
      std::any_of(next.group_ids.begin(), next.group_ids.end(),
                  [](const std::string& g) { return g.empty() || g.size() > 512; }))
    return mirror_fail(kInvalidSettings);
  std::string folder;
  if (!next.enabled && next.directory == current->directory && mirror_id_valid(current->mirror_id)) {
    folder = next.directory;
  } else {
    // The resolved path is what gets stored, because mirror_directory_verify later demands that
    // the directory still resolves to itself.
    auto canonical = platform::canonical_path(next.directory);
    if (!canonical) return mirror_fail(kDirectoryUnavailable);
    auto facts = platform::path_facts(*canonical, false);
    if (!facts || facts->type != platform::FileType::kDirectory) return mirror_fail(kUnsafePath);
    folder = *canonical;
  }
  if (path_inside(folder, data_dir) || mirror_folder_refused(folder)) return mirror_fail(kUnsafePath);
  next.source = mirror_source_digest(data_dir);
  // Compares the resolved folder, so a new spelling of the same place keeps the mirror. Changing
  // the folder or the daily notes setting takes the other branch and gets a new id, and with it
  // new output and state folders.
  if (folder == current->directory && next.daily_notes == current->daily_notes && mirror_id_valid(current->mirror_id)) {
    next.mirror_id = current->mirror_id;
    next.started_at = current->started_at;
    // A mirror saved while off has no start time yet, so the first enabling sets it. Turning it
    // off and on again later keeps the old one.
    if (!next.started_at && next.enabled) next.started_at = unix_now_ms();
  } else {
    auto token = mirror_random_token();
    if (!token) return mirror_fail(token.error());
    next.mirror_id = *token;
    next.started_at = next.enabled ? std::optional(unix_now_ms()) : std::nullopt;
  }
  next.directory = folder;
  // Must follow the choice of started_at, because the filter takes its start from it.
  if (auto v = history_export::history_export_validate_filter(export_filter(next)); !v) return mirror_fail(v.error().display());
  const std::string target = data_dir + "/markdown-mirror.json";
  // A missing target passes; an existing link or folder in its place is refused before the write.
  if (auto facts = platform::path_facts(target, false); facts && is_link_or_folder(*facts)) return mirror_fail(kUnsafePath);
  if (auto ok = mirror_file_write_atomic(target, mirror_config_file_json(next).dump(2), true); !ok) return mirror_fail(ok.error());
  return next;
}

// Works from the outside in: location, output folder, marker, then state folders. The state
// folders are made only once the marker has shown the output folder to be this mirror's.
MirrorResult<MirrorFolders> mirror_directory_verify(const std::string& data_dir, const Config& config) {
  auto canonical = platform::canonical_path(config.directory);
  if (!canonical) return mirror_fail(os_text(canonical.error()));
  // If a part of the stored path has since become a link, it resolves elsewhere and the mirror
  // stops instead of following it.
  if (!same_path(*canonical, config.directory) || mirror_folder_refused(*canonical)) return mirror_fail(kUnsafePath);
  auto root = mirror_output_root(config);
  if (!root) return mirror_fail(kDisabled);
  if (auto ok = mirror_dir_ensure(*root); !ok) return mirror_fail(ok.error());
  auto marker = mirror_safe_join(*root, ".tessmark-mirror.json", false);
  if (!marker) return mirror_fail(marker.error());
  // Used only for writing a new marker; an existing one is compared field by field, so its spacing
  // and key order don't matter.
  const std::string expected =
      Json{{"schemaVersion", 1}, {"mirrorId", config.mirror_id}, {"source", config.source}}.dump();
  auto text = read_small_file(*marker, kMaxStateBytes);
  if (!text) return mirror_fail(text.error());
  if (*text) {
    auto doc = json_read_strict(**text);
    if (!doc) return mirror_fail(kInvalidState);
    const JsonValue* v = member(*doc, "schemaVersion");
    const JsonValue* id = member(*doc, "mirrorId");
    const JsonValue* src = member(*doc, "source");
    // The pointer tests come before the dereferences in this chain and must stay there. Exactly
    // three members are required, so a marker with an extra key counts as foreign.
    const bool equal = doc->type == JsonValue::Type::kObject && doc->members.size() == 3 && v && id && src &&
                       check_members(*doc, {"schemaVersion", "mirrorId", "source"}) && json_u64(*v) == 1u &&
                       !v->is_negative && id->type == JsonValue::Type::kString && id->text == config.mirror_id &&
                       src->type == JsonValue::Type::kString && src->text == config.source;
    if (!equal) return mirror_fail(kForeignDirectory);
  } else {
    auto names = platform::folder_names(*root);
    if (!names) return mirror_fail(os_text(names.error()));
    // Without a marker, only an empty folder may be claimed. A folder that has files but lost its
    // marker is refused, not adopted.
    if (!names->empty()) return mirror_fail(kForeignDirectory);
    if (auto ok = mirror_file_write_atomic(*marker, expected, false); !ok) return mirror_fail(ok.error());
  }
  if (auto ok = mirror_dir_ensure(data_dir + "/markdown-mirror-state"); !ok) return mirror_fail(ok.error());
  const std::string state_dir = mirror_state_directory(data_dir, config);
  if (auto ok = mirror_dir_ensure(state_dir); !ok) return mirror_fail(ok.error());
  return MirrorFolders{*root, state_dir};
}

}  // namespace tessmark::markdown_mirror
