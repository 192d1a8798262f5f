// The update manifest: records, the release version syntax, and the decision
// and release-note selection of one check.
#include <algorithm>
#include <optional>
#include <set>

#include "app_update/app_update.h"
#include "net/net.h"
#include "support/strict_json.h"

namespace tessmark::app_update {
namespace {

using Type = JsonValue::Type;

// Turns a manifest body into the answer of an update check. evaluate_manifest parses the body
// strictly, checks the top-level record, reads this platform's release and compares it with the
// running version; only when an update is available does it select release notes. Records are read
// through record_fields, which hands back pointers into the parsed document, so that document must
// outlive them. A bad top level or platform release fails the check, whereas bad release notes
// only leave the list empty and marked incomplete.
struct Release {
  std::string version;
  std::string url;
};

struct Note {
  std::string title, text;
};

struct ReleaseNotes {
  std::string version, date, date_label, summary;
  std::vector<Note> notes;
};

// The fields of one record in table order: from an object (the later of a
// repeated name counts; unknown names ignored) or from an array of exactly
// that many values. Nothing when the record does not read or a field is missing.
std::optional<std::vector<const JsonValue*>> record_fields(const JsonValue& value,
                                                           std::initializer_list<std::string_view> names) {
  // Null marks a field not yet found; the test at the end turns any that remain into a failure, so
  // callers may dereference every pointer they get.
  std::vector<const JsonValue*> out(names.size(), nullptr);
  if (value.type == Type::kArray) {
    if (value.items.size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &value.items[i];
    return out;
  }
  if (value.type != Type::kObject) return std::nullopt;
  for (const auto& m : value.members) {
    auto at = std::find(names.begin(), names.end(), m.name);
    // Stored at the name's position in the list, whatever the order in the object, so callers can
    // index fields by number.
    if (at != names.end()) out[at - names.begin()] = &m.value;
  }
  if (std::ranges::any_of(out, [](const JsonValue* v) { return v == nullptr; })) return std::nullopt;
  return out;
}

bool all_strings(const std::vector<const JsonValue*>& fields) {
  return std::ranges::all_of(fields, [](const JsonValue* v) { return v->type == Type::kString; });
}

std::optional<Release> read_release(const JsonValue& value) {
  auto f = record_fields(value, {"version", "url"});
  if (!f || !all_strings(*f)) return std::nullopt;
  return Release{(*f)[0]->text, (*f)[1]->text};
}

std::optional<ReleaseNotes> read_release_notes(const JsonValue& value) {
  auto f = record_fields(value, {"version", "date", "dateLabel", "summary", "notes"});
  if (!f) return std::nullopt;
  // The first four fields must be strings and the fifth an array. Changing the name list above
  // means changing these indexes as well.
  std::vector<const JsonValue*> strings(f->begin(), f->begin() + 4);
  if (!all_strings(strings) || (*f)[4]->type != Type::kArray) return std::nullopt;
  ReleaseNotes out{(*f)[0]->text, (*f)[1]->text, (*f)[2]->text, (*f)[3]->text, {}};
  for (const auto& item : (*f)[4]->items) {
    auto n = record_fields(item, {"title", "text"});
    // One unreadable note rejects the whole record.
    if (!n || !all_strings(*n)) return std::nullopt;
    out.notes.push_back({(*n)[0]->text, (*n)[1]->text});
  }
  return out;
}

// The top level refuses a repeated field name.
bool has_repeated_member(const JsonValue& object) {
  // The views borrow the member names, so nothing is copied. Only the top level is checked this
  // way; in nested records record_fields takes the later value.
  std::set<std::string_view> seen;
  for (const auto& m : object.members)
    if (!seen.insert(m.name).second) return true;
  return false;
}

bool is_valid_release_url(const std::string& text) {
  auto url = net::parse_url(text);
  // The parse result is tested first because the other conditions dereference it. An address with
  // a user name or password is refused even over HTTPS.
  return url && url->scheme == "https" && url->host && !url->host->empty() && !url->has_credentials;
}

Json notes_json(const ReleaseNotes& r) {
  Json notes = Json::array();
  for (const auto& n : r.notes) notes.push_back(Json{{"title", n.title}, {"text", n.text}});
  return Json{{"version", r.version}, {"date", r.date}, {"dateLabel", r.date_label}, {"summary", r.summary},
              {"notes", notes}};
}

// Steps 13 and 14: the notes between the running version and the latest one,
// newest first; nothing (and incomplete) when any entry does not read.
std::pair<Json, bool> select_notes(const JsonValue* releases, const ReleaseVersion& running, bool pre_release,
                                   const ReleaseVersion& latest) {
  const std::pair<Json, bool> none{Json::array(), false};
  // Missing or null notes are no error: the update is still reported, with an empty list and
  // notesComplete false.
  if (!releases || releases->is_null() || releases->type != Type::kArray) return none;
  std::vector<std::pair<ReleaseVersion, ReleaseNotes>> entries;
  std::set<ReleaseVersion> seen;
  for (const auto& item : releases->items) {
    auto notes = read_release_notes(item);
    if (!notes) return none;
    auto v = parse_release_version(notes->version);
    // Two entries for the same version discard the whole list, as does an unreadable entry, even
    // one outside the range that would be shown.
    if (!v || !seen.insert(*v).second) return none;
    entries.emplace_back(*v, std::move(*notes));
  }
  // Running 1.2.0 with 1.4.0 as latest, entries 1.2.0 to 1.5.0 give 1.3.0 and 1.4.0. A pre-release
  // such as 1.2.0-beta also gets 1.2.0, since its user has not had that final release.
  std::vector<std::pair<ReleaseVersion, ReleaseNotes>> chosen;
  for (auto& e : entries)
    if ((running < e.first && e.first <= latest) || (pre_release && e.first == running)) chosen.push_back(std::move(e));
  std::ranges::stable_sort(chosen, [](const auto& a, const auto& b) { return b.first < a.first; });
  Json out = Json::array();
  for (const auto& c : chosen) out.push_back(notes_json(c.second));
  // After the sort the first entry is the newest and none exceeds `latest`, so one comparison
  // tells whether the latest release has its own note. Gaps between versions do not clear the
  // flag.
  return {out, !chosen.empty() && chosen.front().first == latest};
}

}  // namespace

std::expected<ReleaseVersion, std::string> parse_release_version(std::string_view text) {
  const auto fail = std::unexpected(std::string(kInvalidManifest));
  std::uint64_t parts[3] = {};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const auto end = i < 2 ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return fail;
    const auto part = text.substr(start, end - start);
    // "0" is a valid part, but "" and "01" are not.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return fail;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return fail;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 so far, the digit 5 still
      // fits and gives the 64-bit maximum, while 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) return fail;
      value = value * 10 + digit;
    }
    parts[i] = value;
    start = end + 1;
  }
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

std::expected<Json, std::string> evaluate_manifest(std::string_view body, std::string_view language,
                                                   std::string_view running_version) {
  const auto invalid = std::unexpected(std::string(kInvalidManifest));
  auto doc = json_read_strict(body);
  if (!doc || (doc->type == Type::kObject && has_repeated_member(*doc))) return invalid;
  // `releases` may be left out of the object form only.
  const JsonValue* releases = nullptr;
  std::optional<std::vector<const JsonValue*>> top;
  // The array form needs all four values, while the object form may lack `releases`, which is
  // therefore looked up apart from the required fields. A document of any other type fails in
  // record_fields.
  if (doc->type == Type::kArray) {
    top = record_fields(*doc, {"schemaVersion", "language", "platforms", "releases"});
    if (top) releases = (*top)[3];
  } else {
    top = record_fields(*doc, {"schemaVersion", "language", "platforms"});
    for (const auto& m : doc->members)
      if (m.name == "releases") releases = &m.value;
  }
  if (!top) return invalid;
  const JsonValue& schema = *(*top)[0];
  const JsonValue& lang = *(*top)[1];
  const JsonValue& platforms = *(*top)[2];
  if (schema.type != Type::kNumber || !schema.is_integer || schema.is_negative || !schema.magnitude_fits ||
      schema.magnitude > UINT32_MAX)
    return invalid;
  if (lang.type != Type::kString || (lang.text != "zh" && lang.text != "en")) return invalid;
  if (platforms.type != Type::kObject) return invalid;
  // Only schema version 2 is accepted, and the manifest must be in the language asked for: an "en"
  // body for a "zh" check is invalid.
  if (schema.magnitude != 2 || lang.text != language) return invalid;

  const JsonValue* platform = nullptr;
  for (const auto& m : platforms.members)
    if (m.name == kPlatformKey) platform = &m.value;  // a repeated key: the later value counts
  std::optional<Release> entry;
  // A manifest without this platform is valid and means no update, with latestVersion null. A
  // platform entry that is present but unreadable is an error.
  if (platform) {
    entry = read_release(*platform);
    if (!entry) return invalid;
  }
  std::optional<ReleaseVersion> latest;
  if (entry) {
    auto version = parse_release_version(entry->version);
    if (!version || !is_valid_release_url(entry->url)) return invalid;
    latest = *version;
  }

  // Build metadata goes first, because it may contain a dash: "1.4.0+a-b" must not count as a
  // pre-release. "1.4.0-beta+7" becomes "1.4.0-beta", then 1.4.0 with pre_release true.
  const std::string_view without_build = running_version.substr(0, running_version.find('+'));
  const auto dash = without_build.find('-');
  const bool pre_release = dash != std::string_view::npos;
  auto running = parse_release_version(without_build.substr(0, dash));
  if (!running) return invalid;

  // The parsed numbers drop the pre-release suffix, so equality needs the flag: 1.4.0-beta is
  // offered 1.4.0, but 1.4.0 is not. An empty `latest` makes this false before it is dereferenced.
  const bool available = latest && (*running < *latest || (*running == *latest && pre_release));
  Json result = Json::object();
  result["language"] = std::string(language);
  result["currentVersion"] = std::string(running_version);
  result["latestVersion"] = entry ? Json(entry->version) : Json(nullptr);
  result["updateAvailable"] = available;
  if (available) {
    auto [notes, complete] = select_notes(releases, *running, pre_release, *latest);
    result["releases"] = std::move(notes);
    result["notesComplete"] = complete;
  } else {
    // With no update there is nothing to show, so the empty list counts as complete. Both branches
    // set the same keys, so the result has one shape.
    result["releases"] = Json::array();
    result["notesComplete"] = true;
  }
  return result;
}

}  // namespace tessmark::app_update
