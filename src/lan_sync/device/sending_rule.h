// This device's sending rule in "lan-sending.json": reading (with the recovery record as
// the older source), the one repair, and the atomic write.
#pragma once
#include <string>

#include "lan_sync/lan_sync.h"
#include "lan_sync/wire/records.h"
#include "support/json.h"

namespace tessmark::lan_sync {

inline constexpr const char* kSendingFileName = "lan-sending.json";

// A valid rule, or "SYNC_SENDING_LOAD_FAILED". A missing file falls back to the room's
// selection in "lan-group-recovery.json", then to the default rule.
LanResult<SelectionRule> load_lan_sending_rule(const std::string& data_dir);
// The rule as read; a rule without tags and tag names covers all tags.
LanResult<SelectionRule> parse_sending_rule(const Json& value);
// "SYNC_SENDING_SAVE_FAILED" on any failure; the old file stays then.
LanStatus save_lan_sending_rule(const std::string& data_dir, const SelectionRule& rule);
// The rule's JSON object, every key in declared order.
Json selection_rule_json(const SelectionRule& rule);
Json sync_scope_json(const SyncScope& scope);

// At start-up: the loaded rule becomes the status scope's selection; a rule that cannot be
// loaded leaves "SYNC_SENDING_LOAD_FAILED" in the status and sends marked records only.
void load_sending_rule_into(LanSyncState& state, const std::string& data_dir);

}  // namespace tessmark::lan_sync
