// What a scope lets through: the common part of two scopes, whether a change's record lies
// inside a scope, and the trim that cuts a change down to what a scope admits. Pure
// functions over wire records; the hub, the session and the export share them.
#pragma once
#include "lan_sync/wire/records.h"

namespace tessmark::lan_sync {

// The rule that takes the place of two differing rules: marked records only.
SelectionRule marked_only_selection_rule();

// Every category set only where both have it; A's rule when the rules are equal, else the
// marked-only rule.
SyncScope sync_scope_common(const SyncScope& a, const SyncScope& b);

// The record's kind gate, then the rule (markers and fingerprint), then the clipboard flag.
bool sync_scope_allows_change(const SyncScope& scope, const SyncChange& change);

// Cuts the change to what the scope admits (`allowed` false: to its key and kind). False
// when nothing of the record is left to send or apply.
bool sync_change_trim(const SyncScope& scope, SyncChange& change, bool allowed);

// Whether the kind's category is on in the scope ("paste" gates both paste kinds).
bool sync_scope_admits_kind(const SyncScope& scope, SyncRecordKind kind);

}  // namespace tessmark::lan_sync
