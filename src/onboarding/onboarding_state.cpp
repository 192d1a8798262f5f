// onboarding.json and onboarding-tips.json: reading, validation, writing and the revision.
#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "onboarding/onboarding.h"
#include "support/atomic_file.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::onboarding {
namespace {

// Membership here decides which file a dismissed tip is stored in. Moving a name in or out changes
// how existing files are read, since onboarding.json may hold only these names.
constexpr std::array<std::string_view, 3> kKnownTips = {"organize", "devices", "copy"};
constexpr std::array<std::string_view, 4> kRoles = {"office", "writer", "developer", "research"};
// The order matters: it is the element order of the array form and the index order that
// from_values expects.
constexpr std::array<std::string_view, 5> kMembers = {"completed", "roles", "tipsEnabled", "dismissedTips",
                                                      "copyCount"};
constexpr std::size_t kMaxOtherTips = 32;
// Counted in bytes, which equals characters for the ASCII names that is_tip_name allows.
constexpr std::size_t kMaxTipLength = 32;

bool is_known_tip(std::string_view tip) { return std::ranges::find(kKnownTips, tip) != kKnownTips.end(); }

// Accepts 1 to 32 lower-case letters, digits or underscores, so "tip_2" passes while "Tip", "a-b"
// and the empty string do not.
bool is_tip_name(std::string_view tip) {
  if (tip.empty() || tip.size() > kMaxTipLength) return false;
  return std::ranges::all_of(tip, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A set keeps one copy of each string, so it is smaller than the list exactly when something
// repeats.
bool has_duplicates(const std::vector<std::string>& list) {
  return std::set<std::string>(list.begin(), list.end()).size() != list.size();
}

// Known tips go to `first`, the others to `second`. Each keeps its input order, on which
// known_tips_first and the comparison in write_onboarding_preferences rely.
std::pair<std::vector<std::string>, std::vector<std::string>> split_known_tips(const std::vector<std::string>& tips) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& t : tips) (is_known_tip(t) ? out.first : out.second).push_back(t);
  return out;
}

// Describes the value found, for the "invalid type" messages. Scalars show their value, as in
// integer `7`, while arrays and objects are named by kind only.
std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_unsigned() || v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected("invalid type: " + type_name(v) + ", expected a boolean");
  return v.get<bool>();
}

std::expected<std::vector<std::string>, std::string> read_strings(const Json& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + type_name(v) + ", expected a sequence");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected("invalid type: " + type_name(item) + ", expected a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Takes whole numbers from 0 to 255: 255 passes, 256 and -1 are invalid values, and 3.0 is an
// invalid type because it is stored as floating point. The tighter limit of 3 is left to
// validate_onboarding_preferences.
std::expected<std::uint8_t, std::string> read_count(const Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
      return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u8");
    if (v.get<std::uint64_t>() > 255) return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u8");
    return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  }
  return std::unexpected("invalid type: " + type_name(v) + ", expected u8");
}

// All five pointers must be non-null and in kMembers order. The first member that fails, in that
// order, supplies the error.
std::expected<Preferences, std::string> from_values(const Json* values[5]) {
  Preferences p;
  auto completed = read_bool(*values[0]);
  if (!completed) return std::unexpected(completed.error());
  auto roles = read_strings(*values[1]);
  if (!roles) return std::unexpected(roles.error());
  auto tips = read_bool(*values[2]);
  if (!tips) return std::unexpected(tips.error());
  auto dismissed = read_strings(*values[3]);
  if (!dismissed) return std::unexpected(dismissed.error());
  auto count = read_count(*values[4]);
  if (!count) return std::unexpected(count.error());
  return Preferences{*completed, std::move(*roles), *tips, std::move(*dismissed), *count};
}

// "at line L column C" of a byte offset, both from 1.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A whole JSON file whose top-level members must each appear once.
std::expected<Json, std::string> parse_record_file(std::string_view text) {
  std::vector<RepeatedJsonKey> repeats;
  JsonParseError error;
  auto parsed = json_parse_noting_repeats(text, repeats, &error);
  if (!parsed) return std::unexpected(error.message + position_text(text, error.byte_offset));
  // An empty path marks a repeat at the top level. Repeats inside nested objects do not cause an
  // error here.
  for (const auto& r : repeats)
    if (r.path.empty()) return std::unexpected("duplicate field `" + r.key + "`");
  return std::move(*parsed);
}

// Keeps three outcomes apart: an error, no file (an empty optional), and a file's text. An empty
// file counts as present, so its empty text goes on to the parser.
std::expected<std::optional<std::string>, std::string> read_optional_file(const std::string& path) {
  std::string text;
  if (auto ec = read_file(path, text)) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(ec.message());
  }
  return std::optional<std::string>(std::move(text));
}

// Reads the dismissed tips that are not in kKnownTips. No file, or an object without "shown",
// means no such tips, and other members are ignored.
std::expected<std::vector<std::string>, std::string> read_later_tips(const std::string& data_dir) {
  auto text = read_optional_file(data_dir + "/onboarding-tips.json");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<std::string>();
  auto doc = parse_record_file(**text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("invalid type: " + type_name(*doc) + ", expected struct LaterTips");
  std::vector<std::string> shown;
  if (auto it = doc->find("shown"); it != doc->end()) {
    auto list = read_strings(*it);
    if (!list) return std::unexpected(list.error());
    shown = std::move(*list);
  }
  // The same limits that validation puts on the other tips: at most 32, no repeats, well-formed
  // names. One breach rejects the whole file instead of dropping single entries.
  if (shown.size() > kMaxOtherTips || has_duplicates(shown) || !std::ranges::all_of(shown, is_tip_name))
    return std::unexpected(std::string(kInvalid));
  return shown;
}

std::error_code write_json_file(const std::string& path, const Json& value) {
  return atomic_replace_file(path, json_pretty(value));
}

}  // namespace

// Used for the page, the stored file and the revision hash alike. The names must match kMembers,
// or preferences_from_json would refuse what was written.
Json preferences_to_json(const Preferences& p) {
  Json j = Json::object();
  j["completed"] = p.completed;
  j["roles"] = p.roles;
  j["tipsEnabled"] = p.tips_enabled;
  j["dismissedTips"] = p.dismissed_tips;
  j["copyCount"] = p.copy_count;
  return j;
}

// Both forms are reduced to five pointers into `value`, which stay valid because `value` outlives
// the call. The array [true, ["writer"], true, [], 0] equals an object with completed true, one
// role, tips enabled, none dismissed and a count of 0.
std::expected<Preferences, std::string> preferences_from_json(const Json& value) {
  const Json* values[5] = {};
  if (value.is_array()) {
    if (value.size() != kMembers.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct Preferences with 5 elements");
    for (std::size_t i = 0; i < kMembers.size(); ++i) values[i] = &value[i];
    return from_values(values);
  }
  if (!value.is_object()) return std::unexpected("invalid type: " + type_name(value) + ", expected struct Preferences");
  for (const auto& [key, member] : value.items()) {
    auto at = std::ranges::find(kMembers, key);
    // Unknown names are errors, so a file with an additional member cannot be read by this code.
    if (at == kMembers.end())
      return std::unexpected("unknown field `" + key +
                             "`, expected one of `completed`, `roles`, `tipsEnabled`, `dismissedTips`, `copyCount`");
    values[at - kMembers.begin()] = &member;
  }
  // Slots still null were never named in the object; the first one in kMembers order is reported.
  for (std::size_t i = 0; i < kMembers.size(); ++i)
    if (!values[i]) return std::unexpected("missing field `" + std::string(kMembers[i]) + "`");
  return from_values(values);
}

// Checks content only, since types were settled during decoding. Tips of both groups may be mixed
// here; the rule that onboarding.json holds known ones alone is applied in
// read_onboarding_preferences.
bool validate_onboarding_preferences(const Preferences& p) {
  if (p.roles.size() > kRoles.size() || has_duplicates(p.roles)) return false;
  for (const auto& r : p.roles)
    if (std::ranges::find(kRoles, r) == kRoles.end()) return false;
  if (has_duplicates(p.dismissed_tips) || !std::ranges::all_of(p.dismissed_tips, is_tip_name)) return false;
  // Only the other tips count towards the limit, so 3 known and 32 others, 35 in all, still pass.
  if (split_known_tips(p.dismissed_tips).second.size() > kMaxOtherTips) return false;
  return p.copy_count <= 3;
}

std::vector<std::string> known_tips_first(const std::vector<std::string>& tips) {
  auto [known, other] = split_known_tips(tips);
  known.insert(known.end(), other.begin(), other.end());
  return known;
}

// Joins the two files into one state. An error in either fails the whole read instead of falling
// back to defaults.
std::expected<Preferences, std::string> read_onboarding_preferences(const std::string& data_dir,
                                                                    bool onboarding_pending) {
  auto text = read_optional_file(data_dir + "/onboarding.json");
  if (!text) return std::unexpected(text.error());
  Preferences p;
  if (*text) {
    auto doc = parse_record_file(**text);
    if (!doc) return std::unexpected(doc.error());
    auto read = preferences_from_json(*doc);
    if (!read) return std::unexpected(read.error());
    p = std::move(*read);
  } else {
    // Without a file the other members keep their defaults: no roles, tips enabled, nothing
    // dismissed, a count of 0.
    p.completed = !onboarding_pending;
  }
  // Stricter than validation alone: a well-formed tip outside kKnownTips is refused in this file,
  // because such tips belong in onboarding-tips.json.
  if (!validate_onboarding_preferences(p) || !std::ranges::all_of(p.dismissed_tips, is_known_tip))
    return std::unexpected(std::string(kInvalid));
  auto shown = read_later_tips(data_dir);
  if (!shown) return std::unexpected(shown.error());
  // Appends after the known tips and skips names already present, so the result has no repeats
  // even if the tips file also lists a known one.
  for (auto& tip : *shown)
    if (std::ranges::find(p.dismissed_tips, tip) == p.dismissed_tips.end()) p.dismissed_tips.push_back(std::move(tip));
  return p;
}

std::expected<void, std::string> write_onboarding_preferences(const std::string& data_dir,
                                                              const std::vector<std::string>& previous_dismissed,
                                                              const Preferences& preferences) {
  auto [known, other] = split_known_tips(preferences.dismissed_tips);
  std::error_code ec;
  // A directory that already exists is not an error.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  // The tips file first: when it fails, onboarding.json stays as it was.
  if (other != split_known_tips(previous_dismissed).second) {
    Json tips = Json::object();
    tips["shown"] = other;
    if (auto e = write_json_file(data_dir + "/onboarding-tips.json", tips)) return std::unexpected(e.message());
  }
  Preferences stored = preferences;
  // Just the known tips are stored here, as the next read demands; the others are already in their
  // own file.
  stored.dismissed_tips = std::move(known);
  if (auto e = write_json_file(data_dir + "/onboarding.json", preferences_to_json(stored)))
    return std::unexpected(e.message());
  return {};
}

// The path is part of the hash, so equal preferences in two data directories give different
// revisions. Tip order counts too, which is why callers pass a state in the order a read would
// give.
std::expected<std::string, std::string> onboarding_revision(const std::string& data_dir,
                                                            const Preferences& preferences) {
  const std::string path = data_dir + "/onboarding.json";
  // The path becomes a JSON string, which must be valid UTF-8, while a file system path may hold
  // other bytes.
  if (!is_valid_utf8(path)) return std::unexpected("path contains invalid UTF-8 characters");
  Json pair = Json::array({path, preferences_to_json(preferences)});
  return sha256_hex(json_compact(pair));
}

}  // namespace tessmark::onboarding
