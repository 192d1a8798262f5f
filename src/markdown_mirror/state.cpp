// The mirror's own files in the data directory: state entries (one per record or day), the
// conflict snapshot of an entry, and the seen cache of file stamps. Readers are strict; only
// the seen cache is thrown away when damaged.
#include "markdown_mirror/mirror_internal.h"
#include "platform/folder_entries.h"
#include "support/hash.h"

namespace tessmark::markdown_mirror {

// ---- small readers ----

MirrorResult<std::optional<std::string>> read_small_file(const std::string& path, std::uint64_t limit) {
  // A missing file gives an empty optional, not an error, while a file of zero bytes gives an
  // empty string. Callers rely on that difference to tell "no entry" from "damaged entry".
  auto facts = platform::path_facts(path, false);
  if (!facts) {
    if (facts.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return mirror_fail(os_text(facts.error()));
  }
  if (is_link_or_folder(*facts) || facts->size > limit) return mirror_fail(kInvalidState);
  // The path may have become a link since the check above; opening then fails with the link-level
  // error, which gets the same answer as a link found by that check.
  auto fd = platform::open_for_reading(path, true);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return mirror_fail(kInvalidState);
    return mirror_fail(os_text(fd.error()));
  }
  std::string text;
  std::vector<char> block(65536);
  for (;;) {
    auto n = platform::read_some(fd->get(), block);
    if (!n) return mirror_fail(os_text(n.error()));
    if (*n == 0) break;
    text.append(block.data(), *n);
    // The size is tested again while reading because the file can grow after its facts were taken.
    // Memory use stays within the limit plus one block of 65536 bytes.
    if (text.size() > limit) return mirror_fail(kInvalidState);
  }
  return std::optional<std::string>(std::move(text));
}

// Refuses unknown and repeated names but not absent ones. Callers that need a member must look for
// it themselves, or go through strict_object with all_required set.
MirrorResult<void> check_members(const JsonValue& object, const std::vector<std::string_view>& allowed) {
  if (object.type != JsonValue::Type::kObject) return mirror_fail(kInvalidState);
  std::set<std::string> seen;
  for (const auto& m : object.members) {
    if (std::find(allowed.begin(), allowed.end(), m.name) == allowed.end()) return mirror_fail(kInvalidState);
    if (!seen.insert(m.name).second) return mirror_fail(kInvalidState);
  }
  return {};
}

MirrorResult<JsonValue> strict_object(std::string_view text, const std::vector<std::string_view>& allowed,
                                      bool all_required) {
  auto doc = json_read_strict(text);
  if (!doc) return mirror_fail(kInvalidState);
  if (auto ok = check_members(*doc, allowed); !ok) return mirror_fail(ok.error());
  // Names are already known to be allowed and distinct here, so comparing counts is enough: with
  // six allowed names, five members can only mean that one is absent.
  if (all_required && doc->members.size() != allowed.size()) return mirror_fail(kInvalidState);
  return std::move(*doc);
}

// The returned pointer points into the given object, so that object must outlive it. Null means
// the name is absent, which differs from a member holding a JSON null.
const JsonValue* member(const JsonValue& object, std::string_view name) {
  for (const auto& m : object.members)
    if (m.name == name) return &m.value;
  return nullptr;
}

std::optional<std::int64_t> json_i64(const JsonValue& v) {
  if (v.type != JsonValue::Type::kNumber || !v.is_integer || !v.magnitude_fits) return std::nullopt;
  if (v.is_negative) {
    // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
    // accepted here and becomes INT64_MIN.
    if (v.magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // The subtraction is done unsigned, where wrapping is defined: for magnitude 5 it gives 2^64 -
    // 5, which converts to -5. Negating after a cast would overflow for 2^63.
    return static_cast<std::int64_t>(0 - v.magnitude);
  }
  if (v.magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v.magnitude);
}

std::optional<std::uint64_t> json_u64(const JsonValue& v) {
  if (v.type != JsonValue::Type::kNumber || !v.is_integer || !v.magnitude_fits) return std::nullopt;
  // A negative zero still counts as 0; other negative numbers are refused.
  if (v.is_negative && v.magnitude != 0) return std::nullopt;
  return v.magnitude;
}

// Absent and null both read as nothing. A wrong type only clears `ok` and never sets it back, so a
// caller can read several fields in a row and test the flag once, before using the results.
std::optional<std::string> optional_text(const JsonValue* value, bool& ok) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->type != JsonValue::Type::kString) ok = false;
  return value->text;
}

// ---- entries ----

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// This shape serves both the state file and the conflict token, so changing a member here alters
// the tokens of unchanged entries too. Absent optionals are written as null rather than left out.
Json entry_json(const Entry& entry) {
  Json files = Json::object();
  for (const auto& [path, digest] : entry.files) files[path] = digest;
  Json pending = nullptr;
  if (entry.pending)
    pending = Json{{"path", entry.pending->path},
                   {"expected", opt_json(entry.pending->expected)},
                   {"next", opt_json(entry.pending->next)},
                   {"trash", opt_json(entry.pending->trash)}};
  return Json{{"day", opt_json(entry.day)},
              {"projection", opt_json(entry.projection)},
              {"kind", std::string(storage::record_kind_text(entry.kind))},
              {"id", entry.id},
              {"files", files},
              {"pending", pending}};
}

}  // namespace

std::string mirror_entry_text(const Entry& entry) { return entry_json(entry).dump(2); }

MirrorResult<std::optional<Entry>> mirror_state_deserialize(const std::string& path) {
  auto text = read_small_file(path, kMaxStateBytes);
  if (!text) return mirror_fail(text.error());
  if (!*text) return std::optional<Entry>();
  // Not all members are required: day, projection and pending may be missing and then read as
  // nothing. The ones that must be there are tested by hand below.
  auto doc = strict_object(**text, {"day", "projection", "kind", "id", "files", "pending"}, false);
  if (!doc) return mirror_fail(kInvalidState);
  Entry e;
  bool ok = true;
  e.day = optional_text(member(*doc, "day"), ok);
  e.projection = optional_text(member(*doc, "projection"), ok);
  const JsonValue* kind = member(*doc, "kind");
  const JsonValue* id = member(*doc, "id");
  const JsonValue* files = member(*doc, "files");
  // This also catches a wrong type in day or projection, which the two optional_text calls above
  // could only report through `ok`.
  if (!ok || !kind || !id || !files || kind->type != JsonValue::Type::kString || id->type != JsonValue::Type::kString ||
      files->type != JsonValue::Type::kObject)
    return mirror_fail(kInvalidState);
  auto k = storage::record_kind_from_text(kind->text);
  if (!k) return mirror_fail(kInvalidState);
  e.kind = *k;
  e.id = id->text;
  for (const auto& m : files->members) {
    if (m.value.type != JsonValue::Type::kString) return mirror_fail(kInvalidState);
    e.files[m.name] = m.value.text;  // a repeated path: the last one wins
  }
  if (const JsonValue* p = member(*doc, "pending"); p && !p->is_null()) {
    // The nested object is held to the same strictness as the outer one. Only its path is
    // mandatory; expected, next and trash may be missing or null.
    if (!check_members(*p, {"path", "expected", "next", "trash"})) return mirror_fail(kInvalidState);
    const JsonValue* path_v = member(*p, "path");
    if (!path_v || path_v->type != JsonValue::Type::kString) return mirror_fail(kInvalidState);
    Pending pending{path_v->text, optional_text(member(*p, "expected"), ok), optional_text(member(*p, "next"), ok),
                    optional_text(member(*p, "trash"), ok)};
    if (!ok) return mirror_fail(kInvalidState);
    e.pending = std::move(pending);
  }
  return std::optional<Entry>(std::move(e));
}

// The walk ends at the first entry that can't be read or whose visit fails, and that error is
// returned. A visit returning false ends it early with success. The entry handed over is a local
// copy of the file's content, so changes to it reach the disk only if the visitor writes them.
MirrorResult<void> mirror_state_entries(const std::string& state_dir, bool check_names,
                                        const std::function<MirrorResult<bool>(Entry&)>& visit) {
  auto names = platform::folder_names(state_dir);
  if (!names) return mirror_fail(os_text(names.error()));
  for (const auto& name : *names) {
    if (!name.ends_with(".json")) continue;  // the `cache` and `trash` folders among them
    auto path = mirror_safe_join(state_dir, name, false);
    if (!path) return mirror_fail(path.error());
    auto entry = mirror_state_deserialize(*path);
    if (!entry) return mirror_fail(entry.error());
    if (!*entry) return mirror_fail(kInvalidState);  // removed since the listing
    // The file name must be the key computed from the identity stored inside, so a state file that
    // was copied or renamed by hand is refused when names are checked.
    if (check_names && name != mirror_entry_key((*entry)->identity()) + ".json") return mirror_fail(kInvalidState);
    auto more = visit(**entry);
    if (!more) return mirror_fail(more.error());
    if (!*more) break;
  }
  return {};
}

// The name is derived from the entry's identity, so writing the same entry again replaces its own
// file and passes the name check in mirror_state_entries.
MirrorResult<void> mirror_state_entry_write(const std::string& state_dir, const Entry& entry) {
  auto path = mirror_safe_join(state_dir, mirror_entry_key(entry.identity()) + ".json", false);
  if (!path) return mirror_fail(path.error());
  // Failing to get facts is let through on purpose of the condition: a first write has no file
  // there yet. Only an existing link or folder blocks the write.
  if (auto facts = platform::path_facts(*path, false); facts && is_link_or_folder(*facts)) return mirror_fail(kUnsafePath);
  return mirror_file_write_atomic(*path, mirror_entry_text(entry), true);
}

// Compares the files on disk with the recorded digests. With a.md recorded as d1 but hashing to
// d2, the snapshot holds a.md with d2; a file still matching its record is left out.
MirrorResult<ConflictSnapshot> mirror_entry_conflicts(const std::string& root, const Entry& entry,
                                                      const std::string& config_revision) {
  std::set<std::string> candidates;
  for (const auto& [path, digest] : entry.files) candidates.insert(path);
  // An unfinished change may name a path that isn't among the recorded files yet. The set keeps a
  // path present in both from being hashed twice.
  if (entry.pending) candidates.insert(entry.pending->path);
  ConflictSnapshot snap;
  for (const auto& path : candidates) {
    auto target = mirror_safe_join(root, path, false);
    if (!target) return mirror_fail(target.error());
    auto digest = mirror_file_digest(*target);
    if (!digest) return mirror_fail(digest.error());
    // No digest means there is no file content to lose at this path, so it isn't a conflict.
    if (!*digest) continue;
    auto it = entry.files.find(path);
    // A pending path without a recorded digest falls through and is listed as changed whenever a
    // file exists there, even if it equals the pending `next` digest.
    if (it != entry.files.end() && it->second == **digest) continue;
    snap.changed[path] = **digest;
  }
  Json changed = Json::object();
  for (const auto& [path, digest] : snap.changed) changed[path] = digest;
  // The token covers the configuration revision, the whole entry and the digests found on disk, so
  // a change in one of them yields a different token. A token taken earlier thus matches only
  // while the situation is the same.
  snap.token = sha256_hex(Json::array({config_revision, entry_json(entry), changed}).dump());
  return snap;
}

// ---- seen cache ----

std::optional<Stamp> mirror_file_stamp(const std::string& path) {
  auto facts = platform::path_facts(path, false);
  // Times before 1970 are refused because the seconds are made unsigned next; a negative value
  // would turn into a huge one.
  if (!facts || is_link_or_folder(*facts) || facts->modified_sec < 0) return std::nullopt;
  const auto sec = static_cast<std::uint64_t>(facts->modified_sec);
  // Keeps the multiplication below from wrapping. Seconds and nanoseconds are merged into one
  // number, so 2 s and 5 ns become 2000000005.
  if (sec > UINT64_MAX / 1000000000ull) return std::nullopt;
  return Stamp{facts->size, sec * 1000000000ull + static_cast<std::uint64_t>(facts->modified_nsec)};
}

namespace {

std::optional<Stamp> read_stamp(const JsonValue& v) {
  if (v.type != JsonValue::Type::kArray || v.items.size() != 2) return std::nullopt;
  auto size = json_u64(v.items[0]);
  auto nanos = json_u64(v.items[1]);
  if (!size || !nanos) return std::nullopt;
  return Stamp{*size, *nanos};
}

// Accepts a record as an array in the order of kNames or as an object with those names. A short
// array or a missing name leaves the field at its default, and unknown object names are ignored. A
// value of the wrong type makes the whole record unreadable.
std::optional<Seen> read_seen(const JsonValue& v) {
  Seen seen;
  const JsonValue* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  static constexpr std::string_view kNames[4] = {"fingerprint", "files", "source", "versions"};
  if (v.type == JsonValue::Type::kArray) {
    if (v.items.size() > 4) return std::nullopt;
    for (std::size_t i = 0; i < v.items.size(); ++i) fields[i] = &v.items[i];
  } else if (v.type == JsonValue::Type::kObject) {
    for (const auto& m : v.members)
      for (int i = 0; i < 4; ++i)
        if (m.name == kNames[i]) {
          if (fields[i]) return std::nullopt;  // a field given twice
          fields[i] = &m.value;
        }
  } else {
    return std::nullopt;
  }
  if (fields[0]) {
    if (fields[0]->type != JsonValue::Type::kString) return std::nullopt;
    seen.fingerprint = fields[0]->text;
  }
  if (fields[1]) {
    if (fields[1]->type != JsonValue::Type::kObject) return std::nullopt;
    for (const auto& m : fields[1]->members) {
      auto stamp = read_stamp(m.value);
      if (!stamp) return std::nullopt;
      seen.files[m.name] = *stamp;
    }
  }
  // Null stands for "no source" and is what the writer puts out; otherwise the form is [path,
  // [size, nanos]].
  if (fields[2] && !fields[2]->is_null()) {
    const JsonValue& s = *fields[2];
    if (s.type != JsonValue::Type::kArray || s.items.size() != 2 || s.items[0].type != JsonValue::Type::kString)
      return std::nullopt;
    auto stamp = read_stamp(s.items[1]);
    if (!stamp) return std::nullopt;
    seen.source = std::pair(s.items[0].text, *stamp);
  }
  if (fields[3]) {
    if (fields[3]->type != JsonValue::Type::kArray) return std::nullopt;
    for (const auto& item : fields[3]->items) {
      if (item.type != JsonValue::Type::kString) return std::nullopt;
      seen.versions.push_back(item.text);
    }
  }
  return seen;
}

// One unreadable record rejects the whole set, so a cache is never loaded with some of its records
// silently left out.
std::optional<std::map<std::string, Seen>> read_records(const JsonValue& v) {
  if (v.type != JsonValue::Type::kObject) return std::nullopt;
  std::map<std::string, Seen> out;
  for (const auto& m : v.members) {
    auto seen = read_seen(m.value);
    if (!seen) return std::nullopt;
    out[m.name] = std::move(*seen);  // a repeated key: the later record wins
  }
  return out;
}

Json stamp_json(const Stamp& s) { return Json::array({s.size, s.nanos}); }

}  // namespace

// Takes the same two forms as a record: [verifiedAt, records] or an object. Both parts are
// optional, so an empty array or object parses to a default cache.
MirrorResult<Cache> mirror_seen_cache_parse(std::string_view text) {
  auto doc = json_read_strict(text, 128);
  if (!doc) return mirror_fail(kInvalidState);
  Cache cache;
  const JsonValue* verified = nullptr;
  const JsonValue* records = nullptr;
  if (doc->type == JsonValue::Type::kArray) {
    if (doc->items.size() > 2) return mirror_fail(kInvalidState);
    if (!doc->items.empty()) verified = &doc->items[0];
    if (doc->items.size() > 1) records = &doc->items[1];
  } else if (doc->type == JsonValue::Type::kObject) {
    for (const auto& m : doc->members) {
      // Picks the variable that the name belongs to, or null for an unknown name, which is
      // skipped. A slot already filled means the name came twice, and that is refused.
      const JsonValue** slot = m.name == "verifiedAt" ? &verified : m.name == "records" ? &records : nullptr;
      if (!slot) continue;
      if (*slot) return mirror_fail(kInvalidState);
      *slot = &m.value;
    }
  } else {
    return mirror_fail(kInvalidState);
  }
  if (verified) {
    auto v = json_i64(*verified);
    if (!v) return mirror_fail(kInvalidState);
    cache.verified_at = *v;
  }
  if (records) {
    auto r = read_records(*records);
    if (!r) return mirror_fail(kInvalidState);
    cache.records = std::move(*r);
  }
  return cache;
}

// Writes the object form. The member names must stay equal to those in mirror_seen_cache_parse and
// read_seen, since both skip unknown names and a renamed field would be lost without an error.
std::string mirror_seen_cache_text(const Cache& cache) {
  Json records = Json::object();
  for (const auto& [key, seen] : cache.records) {
    Json files = Json::object();
    for (const auto& [path, stamp] : seen.files) files[path] = stamp_json(stamp);
    Json source = seen.source ? Json::array({seen.source->first, stamp_json(seen.source->second)}) : Json(nullptr);
    records[key] = Json{{"fingerprint", seen.fingerprint}, {"files", files}, {"source", source},
                        {"versions", seen.versions}};
  }
  return Json{{"verifiedAt", cache.verified_at}, {"records", records}}.dump();
}

void mirror_seen_cache_load(Cache& cache, const std::string& state_dir) {
  // A cache already loaded for this directory is kept, along with changes not saved yet. Switching
  // to another directory replaces the contents, so save before that.
  if (!cache.directory.empty() && same_path(cache.directory, state_dir)) return;
  Cache fresh;
  fresh.directory = state_dir;
  const std::string folder = state_dir + "/cache";
  // A failure at any step leaves `fresh` empty but bound to the directory, so a damaged file isn't
  // read again on the next call. The cost is only that files have to be checked anew.
  if (auto path = mirror_safe_join(folder, "seen.json", false)) {
    if (auto text = read_small_file(*path, 268435456); text && *text)
      if (auto parsed = mirror_seen_cache_parse(**text)) {
        fresh.verified_at = parsed->verified_at;
        fresh.records = std::move(parsed->records);
      }
  }
  cache = std::move(fresh);
}

MirrorResult<void> mirror_seen_cache_save(Cache& cache) {
  if (!cache.dirty) return {};
  const std::string folder = cache.directory + "/cache";
  if (auto ok = mirror_dir_ensure(folder); !ok) return ok;
  auto path = mirror_safe_join(folder, "seen.json", false);
  if (!path) return mirror_fail(path.error());
  if (auto facts = platform::path_facts(*path, false); facts && is_link_or_folder(*facts)) return mirror_fail(kUnsafePath);
  if (auto ok = mirror_file_write_atomic(*path, mirror_seen_cache_text(cache), true); !ok) return ok;
  // Cleared only after the write succeeded, so a failed save is tried again by the next call.
  cache.dirty = false;
  return {};
}

namespace {
std::string under(const std::string& root, const std::string& relative) { return root + "/" + relative; }
}  // namespace

// Records the present stamps of the files and the source, for mirror_seen_matches to compare
// later. If one of them has no stamp, the key's record is erased, since a partial record could not
// vouch for the rest.
void mirror_seen_update(Cache& cache, const std::string& key, const std::string& fingerprint, const std::string& root,
                        const std::map<std::string, std::string>& files, const std::optional<std::string>& source) {
  Seen next;
  auto drop = [&] {
    if (cache.records.erase(key)) cache.dirty = true;
  };
  for (const auto& [path, digest] : files) {
    auto stamp = mirror_file_stamp(under(root, path));
    if (!stamp) return drop();
    next.files[path] = *stamp;
  }
  if (source) {
    auto stamp = mirror_file_stamp(*source);
    if (!stamp) return drop();
    next.source = std::pair(*source, *stamp);
  }
  next.fingerprint = fingerprint;
  auto& slot = cache.records[key];
  // The trash history belongs to the key, not to this check, so it is carried over before the slot
  // is overwritten.
  next.versions = std::move(slot.versions);
  slot = std::move(next);
  cache.dirty = true;
}

// Tells from stamps alone whether nothing changed since mirror_seen_update, without reading file
// contents. The comparisons in memory come first, so the disk is touched only when they all agree.
bool mirror_seen_matches(const Cache& cache, const std::string& key, const std::string& fingerprint,
                         const std::string& root, const std::map<std::string, std::string>& files,
                         const std::optional<std::string>& source) {
  auto it = cache.records.find(key);
  if (it == cache.records.end() || it->second.fingerprint != fingerprint) return false;
  const Seen& seen = it->second;
  // Equal counts plus every given path being present prove that both path sets are the same. The
  // digests themselves are not compared.
  if (seen.files.size() != files.size()) return false;
  for (const auto& [path, digest] : files)
    if (!seen.files.contains(path)) return false;
  if (seen.source.has_value() != source.has_value()) return false;
  if (source && seen.source->first != *source) return false;
  // A file that is gone yields no stamp, which never equals a stored one, so it counts as changed.
  for (const auto& [path, stamp] : seen.files)
    if (mirror_file_stamp(under(root, path)) != std::optional(stamp)) return false;
  if (source && mirror_file_stamp(*source) != std::optional(seen.source->second)) return false;
  return true;
}

// Clears what mirror_seen_matches compares but keeps the record for its trash history. An empty
// fingerprint marks a record already forgotten, or one made only by mirror_trash_history_push, so
// the cache isn't marked dirty for nothing.
void mirror_seen_forget(Cache& cache, const std::string& key) {
  auto it = cache.records.find(key);
  if (it == cache.records.end() || it->second.fingerprint.empty()) return;
  it->second.fingerprint.clear();
  it->second.files.clear();
  it->second.source.reset();
  cache.dirty = true;
}

// Keeps the three newest trash names for the key and returns the older ones, oldest first, so the
// caller can deal with them. With a, b, c stored, pushing d returns a and leaves b, c, d.
std::vector<std::string> mirror_trash_history_push(Cache& cache, const std::string& key, const std::string& trash) {
  auto& versions = cache.records[key].versions;
  versions.push_back(trash);
  cache.dirty = true;
  std::vector<std::string> evicted;
  if (versions.size() > 3) {
    evicted.assign(versions.begin(), versions.end() - 3);
    versions.erase(versions.begin(), versions.end() - 3);
  }
  return evicted;
}

void mirror_issue_record(MirrorStatus& status, const Entry& entry, const std::string& text) {
  // Counted before the limit below, so the totals stay right even when the list of issues is full
  // at 50.
  if (text == kConflict) ++status.conflicts;
  else ++status.failures;
  if (status.issues.size() >= 50) return;
  MirrorIssue issue{entry.day.has_value(), entry.kind, entry.id, std::nullopt, text};
  // The first Markdown file of the entry stands for it in the issue; without one the path stays
  // empty.
  for (const auto& [path, digest] : entry.files)
    if (path.size() >= 3 && path.ends_with(".md")) {
      issue.path = path;
      break;
    }
  status.issues.push_back(std::move(issue));
}

}  // namespace tessmark::markdown_mirror
