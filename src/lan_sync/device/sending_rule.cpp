// The sending rule file.
#include "lan_sync/device/sending_rule.h"

#include <filesystem>
#include <system_error>

#include "lan_sync/wire/scope_rules.h"
#include "support/atomic_file.h"

namespace tessmark::lan_sync {

namespace {

// Keeps the sending rule on disk and turns it into the JSON held in the shared status. Loading
// tries the rule's own file, then the room's selection in the recovery record, and passes what it
// finds through one parse and one validity check. At start-up the outcome is published under the
// state's mutex, with a narrower rule when loading fails. Saving replaces the file in one step.
constexpr std::size_t kMaxFileBytes = 1 << 20;

LanResult<SelectionRule> checked(LanResult<SelectionRule> rule) {
  // The first test stops the second from reading a rule that is not there.
  if (!rule || !sync_selection_is_valid(*rule)) return lan_fail(LanFailure::kSendingLoadFailed);
  return rule;
}

}  // namespace

Json selection_rule_json(const SelectionRule& rule) {
  BoundedJsonWriter out(1 << 20);
  if (!serialize_selection_rule(out, rule)) return Json::object();
  return json_parse(out.text()).value_or(Json::object());
}

Json sync_scope_json(const SyncScope& scope) {
  BoundedJsonWriter out(1 << 20);
  if (!json_write_sync_scope(out, scope)) return Json();
  return json_parse(out.text()).value_or(Json());
}

void load_sending_rule_into(LanSyncState& state, const std::string& data_dir) {
  // The file is read before the lock is taken, so the state's mutex is not held during disk
  // access.
  auto rule = load_lan_sending_rule(data_dir);
  SyncScope scope = default_sync_scope();
  // A missing file is no failure: it yields a rule and sets no error. The marked-only rule stands
  // in when stored data was present but unusable.
  scope.selection = rule ? *rule : marked_only_selection_rule();
  std::lock_guard lock(state.mutex);
  state.session.sending_selection = selection_rule_json(scope.selection);
  state.session.scope = sync_scope_json(scope);
  if (!rule) state.session.error = rule.error().text();
}

LanResult<SelectionRule> parse_sending_rule(const Json& value) {
  auto rule = selection_rule_from_json(value);
  if (!rule) return lan_fail(LanFailure::kSendingLoadFailed);
  // Names kept while tags are switched off block this repair, so such a rule stays as read.
  if (!rule->tags_enabled && rule->tag_names.empty()) rule->all_tags = true;
  return rule;
}

LanResult<SelectionRule> load_lan_sending_rule(const std::string& data_dir) {
  std::string bytes;
  const std::error_code read = read_file(data_dir + "/" + kSendingFileName, bytes, kMaxFileBytes);
  if (!read) {
    auto value = json_parse(bytes);
    if (!value) return lan_fail(LanFailure::kSendingLoadFailed);
    return checked(parse_sending_rule(*value));
  }
  // Just a missing file leads on to the older source. A damaged or unreadable one fails here, so
  // an outdated room selection cannot quietly replace it.
  if (read != std::errc::no_such_file_or_directory) return lan_fail(LanFailure::kSendingLoadFailed);
  bytes.clear();
  const std::error_code older = read_file(data_dir + "/lan-group-recovery.json", bytes, kMaxFileBytes);
  if (older == std::errc::no_such_file_or_directory) return default_selection_rule();
  if (older) return lan_fail(LanFailure::kSendingLoadFailed);
  auto document = json_parse(bytes);
  if (!document || !document->is_object() || !document->contains("room")) return lan_fail(LanFailure::kSendingLoadFailed);
  const Json& room = (*document)["room"];
  // A null room or a scope without a selection means nothing was chosen, hence the default; a
  // wrong shape is an error.
  if (room.is_null()) return default_selection_rule();
  if (!room.is_object() || !room.contains("scope") || !room["scope"].is_object())
    return lan_fail(LanFailure::kSendingLoadFailed);
  if (!room["scope"].contains("selection")) return default_selection_rule();
  return checked(parse_sending_rule(room["scope"]["selection"]));
}

LanStatus save_lan_sending_rule(const std::string& data_dir, const SelectionRule& rule) {
  std::error_code made;
  // With the error code argument a failure is reported instead of thrown, and a folder that
  // already exists is no error.
  std::filesystem::create_directories(data_dir, made);
  if (made) return lan_fail(LanFailure::kSendingSaveFailed);
  if (atomic_replace_file(data_dir + "/" + kSendingFileName, selection_rule_json(rule).dump(2)))
    return lan_fail(LanFailure::kSendingSaveFailed);
  return {};
}

}  // namespace tessmark::lan_sync
