// Capture journal snapshots, session summaries and the snapshot cache (see snapshot.h).
#include "capture_diagnostics/snapshot.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "capture_diagnostics/capture_line.h"

namespace tessmark::capture_diagnostics {

const char* capture_session_status_text(CaptureSessionStatus status) {
  static const char* kNames[] = {"success",     "degraded",    "failed",     "cancelled", "timeout", "no_image",
                                 "superseded", "in_progress", "incomplete", "lifecycle", "unknown"};
  return kNames[static_cast<int>(status)];
}

bool capture_session_needs_attention(const CaptureSessionSummary& s) {
  if (s.has_error || s.has_conflicting_terminals || (!s.is_lifecycle && !s.session_known)) return true;
  switch (s.status) {
    case CaptureSessionStatus::kSuccess:
    case CaptureSessionStatus::kInProgress:
    case CaptureSessionStatus::kLifecycle: return false;
    default: return true;
  }
}

bool capture_session_is_unfinished(const CaptureSessionSummary& s) {
  return s.status == CaptureSessionStatus::kInProgress || s.status == CaptureSessionStatus::kIncomplete;
}

Json capture_session_summary_json(const CaptureSessionSummary& s) {
  Json j = Json::object();
  j["sessionKey"] = s.session_key;
  j["isLifecycle"] = s.is_lifecycle;
  j["captureId"] = s.capture_id;
  if (s.capture_sequence) j["captureSequence"] = *s.capture_sequence;
  j["currentRun"] = s.current_run;
  j["appVersion"] = s.app_version;
  j["firstEventAtMs"] = s.first_event_at_ms;
  j["lastEventAtMs"] = s.last_event_at_ms;
  if (s.duration_ms) j["durationMs"] = *s.duration_ms;
  j["eventCount"] = s.event_count;
  j["status"] = capture_session_status_text(s.status);
  j["lastStage"] = std::string(kStageNames[s.last_stage]);
  if (s.final_outcome) j["finalOutcome"] = std::string(kOutcomeNames[*s.final_outcome]);
  if (s.first_error_kind) j["firstErrorKind"] = std::string(kErrorKindNames[*s.first_error_kind]);
  if (s.final_error_kind) j["finalErrorKind"] = std::string(kErrorKindNames[*s.final_error_kind]);
  j["terminalCount"] = s.terminal_count;
  j["hasConflictingTerminals"] = s.has_conflicting_terminals;
  j["sessionKnown"] = s.session_known;
  j["hasPreviewOverwrite"] = s.has_preview_overwrite;
  j["hasError"] = s.has_error;
  if (s.retention_truncated) j["retentionTruncated"] = true;
  return j;
}

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool is_preview_overwrite(EnumIndex stage) {
  static const EnumIndex kStages[] = {capture_stage_parse("preview_overwritten_by_history"),
                                      capture_stage_parse("preview_overwritten_by_ocr_queue"),
                                      capture_stage_parse("preview_overwritten_by_new_capture"),
                                      capture_stage_parse("preview_overwritten_by_manual_image")};
  return std::find(std::begin(kStages), std::end(kStages), stage) != std::end(kStages);
}

CaptureSessionStatus status_of_outcome(EnumIndex outcome) {
  std::string_view o = kOutcomeNames[outcome];
  if (o == "success" || o == "completed" || o == "preserved") return CaptureSessionStatus::kSuccess;
  if (o == "degraded") return CaptureSessionStatus::kDegraded;
  if (o == "failed" || o == "error" || o == "dropped") return CaptureSessionStatus::kFailed;
  if (o == "cancelled") return CaptureSessionStatus::kCancelled;
  if (o == "timeout") return CaptureSessionStatus::kTimeout;
  if (o == "no_image") return CaptureSessionStatus::kNoImage;
  if (o == "superseded") return CaptureSessionStatus::kSuperseded;
  return CaptureSessionStatus::kUnknown;
}

struct GroupKey {
  std::string run_id, capture_id;
  std::uint64_t disambiguator;
  bool operator<(const GroupKey& o) const {
    return std::tie(run_id, capture_id, disambiguator) < std::tie(o.run_id, o.capture_id, o.disambiguator);
  }
};

struct Group {
  GroupKey key;
  std::vector<std::size_t> positions;
  std::int64_t first_event_at_ms = 0;
  std::uint64_t min_sequence = 0;
};

}  // namespace

std::expected<SnapshotPtr, DiagnosticsCommandError> capture_diagnostics_snapshot_build(
    const CaptureSnapshotFiles& read, const std::string& current_run_id, const std::set<std::string>& open_ids,
    bool capture_in_progress, std::uint64_t snapshot_number) {
  auto snap = std::make_shared<CaptureDiagnosticsSnapshot>();
  snap->generated_at_ms = wall_clock_ms();
  snap->expires_at_ms = snap->generated_at_ms + 300'000;
  const auto budget_error = diag_error(DiagnosticsErrorCode::kMalformedData, false);
  std::uint64_t estimate = 0;
  auto malformed = [&] { snap->malformed_line_count = sat_add(snap->malformed_line_count, 1); };
  for (const std::string& file : read.files) {
    std::size_t pos = 0;
    while (pos < file.size()) {
      auto lf = file.find('\n', pos);
      if (lf == std::string::npos) {  // bytes after the last line feed
        malformed();
        break;
      }
      std::string_view line(file.data() + pos, lf - pos);
      pos = lf + 1;
      if (line.empty()) continue;
      if (line.back() == '\r') {
        line.remove_suffix(1);
        if (line.empty()) {
          malformed();
          continue;
        }
      }
      if (line.size() > kMaxLineContentBytes) {
        malformed();
        continue;
      }
      auto version = capture_schema_probe(line);
      if (!version) {
        malformed();
        continue;
      }
      if (*version != 1) {
        snap->unsupported_schema_count = sat_add(snap->unsupported_schema_count, 1);
        continue;
      }
      auto record = capture_log_line_accept(line);
      if (!record) {
        malformed();
        continue;
      }
      estimate += 392 + record->timestamp.size() + record->run_id.size() + record->app_version.size() +
                  record->capture_id.size() + record->clipboard_formats.size();
      if (record->scroll_capture && record->scroll_capture->capture_id)
        estimate += record->scroll_capture->capture_id->size();
      if (record->record_id) estimate += record->record_id->size();
      if (estimate > kSnapshotBudgetBytes) return std::unexpected(budget_error);
      snap->records.push_back(std::move(*record));
    }
  }
  auto& records = snap->records;
  std::stable_sort(records.begin(), records.end(), [](const CaptureLogRecord& a, const CaptureLogRecord& b) {
    if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms < b.timestamp_ms;
    if (a.run_id != b.run_id) return a.run_id < b.run_id;
    return a.event_sequence < b.event_sequence;
  });
  std::map<std::string, std::uint64_t> dropped_per_run;
  for (const auto& r : records) {
    if (r.capture_id == "lifecycle") ++snap->lifecycle_event_count;
    if (r.capture_id == "unknown-session") ++snap->unattributed_event_count;
    snap->oldest_event_at_ms = std::min(snap->oldest_event_at_ms.value_or(r.timestamp_ms), r.timestamp_ms);
    snap->newest_event_at_ms = std::max(snap->newest_event_at_ms.value_or(r.timestamp_ms), r.timestamp_ms);
    if (r.dropped_events) {
      auto& best = dropped_per_run[r.run_id];
      best = std::max(best, *r.dropped_events);
    }
  }
  for (const auto& [run, dropped] : dropped_per_run) {
    snap->dropped_events = sat_add(snap->dropped_events, dropped);
    if (run == current_run_id) snap->current_run_dropped_events = dropped;
  }
  // Sessions: group, order each group's events, order the groups.
  std::map<GroupKey, std::size_t> group_of;
  std::vector<Group> groups;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    GroupKey key{r.run_id, r.capture_id, r.capture_id == "unknown-session" ? r.event_sequence : 0};
    auto [it, inserted] = group_of.emplace(key, groups.size());
    if (inserted) groups.push_back(Group{key, {}, 0, 0});
    groups[it->second].positions.push_back(i);
  }
  auto event_order = [&](std::size_t a, std::size_t b) {
    if (records[a].event_sequence != records[b].event_sequence)
      return records[a].event_sequence < records[b].event_sequence;
    return records[a].timestamp_ms < records[b].timestamp_ms;
  };
  for (auto& g : groups) {
    std::stable_sort(g.positions.begin(), g.positions.end(), event_order);
    std::size_t last_terminal = g.positions.size();
    for (std::size_t k = g.positions.size(); k-- > 0;)
      if (records[g.positions[k]].stage == kStageFinalOutcome) {
        last_terminal = k;
        break;
      }
    std::size_t counted_end = last_terminal == g.positions.size() ? g.positions.size() : last_terminal + 1;
    g.first_event_at_ms = records[g.positions[0]].timestamp_ms;
    for (std::size_t k = 0; k < counted_end; ++k)
      g.first_event_at_ms = std::min(g.first_event_at_ms, records[g.positions[k]].timestamp_ms);
    g.min_sequence = UINT64_MAX;
    for (std::size_t p : g.positions) g.min_sequence = std::min(g.min_sequence, records[p].event_sequence);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.first_event_at_ms != b.first_event_at_ms) return a.first_event_at_ms > b.first_event_at_ms;
    if (a.min_sequence != b.min_sequence) return a.min_sequence > b.min_sequence;
    if (a.key.run_id != b.key.run_id) return a.key.run_id < b.key.run_id;
    if (a.key.capture_id != b.key.capture_id) return a.key.capture_id < b.key.capture_id;
    return a.key.disambiguator < b.key.disambiguator;
  });
  static const EnumIndex kOutFailed = capture_outcome_parse("failed");
  static const EnumIndex kOutError = capture_outcome_parse("error");
  static const EnumIndex kOutDropped = capture_outcome_parse("dropped");
  std::size_t ordinal = 0;
  for (auto& g : groups) {
    ++ordinal;
    CaptureSessionSummary s;
    s.session_key = "session-" + std::to_string(snapshot_number) + "-" + std::to_string(ordinal);
    s.capture_id = g.key.capture_id;
    s.is_lifecycle = s.capture_id == "lifecycle";
    if (capture_id_is_valid(s.capture_id)) {
      auto last_dash = s.capture_id.rfind('-');
      std::string_view digits = std::string_view(s.capture_id).substr(last_dash + 1);
      std::uint64_t v = 0;
      bool ok = true;
      for (char c : digits) {
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + d;
      }
      if (ok) s.capture_sequence = v;
    }
    s.current_run = g.key.run_id == current_run_id;
    const auto& first = records[g.positions.front()];
    s.app_version = first.app_version;
    s.event_count = g.positions.size();
    std::optional<std::size_t> last_terminal;
    std::optional<std::size_t> first_terminal;
    for (std::size_t k = 0; k < g.positions.size(); ++k) {
      const auto& r = records[g.positions[k]];
      if (r.stage == kStageFinalOutcome) {
        ++s.terminal_count;
        if (!first_terminal) first_terminal = k;
        last_terminal = k;
      }
      if (is_preview_overwrite(r.stage)) s.has_preview_overwrite = true;
      if (r.retention_truncated) s.retention_truncated = true;
    }
    std::size_t counted_end = last_terminal ? *last_terminal + 1 : g.positions.size();
    s.first_event_at_ms = g.first_event_at_ms;
    bool all_known = true;
    for (std::size_t k = 0; k < counted_end; ++k) {
      const auto& r = records[g.positions[k]];
      if (!s.first_error_kind && r.error_kind) s.first_error_kind = r.error_kind;
      if (!r.session_known) all_known = false;
      if (r.error_kind || (r.outcome && (*r.outcome == kOutFailed || *r.outcome == kOutError || *r.outcome == kOutDropped)))
        s.has_error = true;
    }
    s.session_known = s.is_lifecycle || all_known;
    if (last_terminal) {
      const auto& t = records[g.positions[*last_terminal]];
      s.last_event_at_ms = t.timestamp_ms;
      s.last_stage = t.stage;
      s.final_outcome = t.outcome;
      s.final_error_kind = t.error_kind;
      if (t.elapsed_ms) s.duration_ms = t.elapsed_ms;
      const auto& f = records[g.positions[*first_terminal]];
      for (std::size_t k = 0; k < g.positions.size(); ++k) {
        const auto& r = records[g.positions[k]];
        if (r.stage == kStageFinalOutcome && (r.outcome != f.outcome || r.error_kind != f.error_kind))
          s.has_conflicting_terminals = true;
      }
    } else {
      s.last_event_at_ms = records[g.positions.front()].timestamp_ms;
      for (std::size_t p : g.positions) s.last_event_at_ms = std::max(s.last_event_at_ms, records[p].timestamp_ms);
      s.last_stage = records[g.positions.back()].stage;
    }
    if (!s.duration_ms && s.last_event_at_ms >= s.first_event_at_ms)
      s.duration_ms = static_cast<std::uint64_t>(s.last_event_at_ms - s.first_event_at_ms);
    if (s.is_lifecycle) s.status = CaptureSessionStatus::kLifecycle;
    else if (s.capture_id == "unknown-session" || !s.session_known) s.status = CaptureSessionStatus::kUnknown;
    else if (s.final_outcome) s.status = status_of_outcome(*s.final_outcome);
    else if (s.current_run && open_ids.contains(s.capture_id)) s.status = CaptureSessionStatus::kInProgress;
    else s.status = CaptureSessionStatus::kIncomplete;
    estimate += 152 + 2 * s.session_key.size() + s.capture_id.size() + s.app_version.size() + 8 * g.positions.size();
    if (estimate > kSnapshotBudgetBytes) return std::unexpected(budget_error);
    if (capture_session_needs_attention(s)) ++snap->attention_count;
    if (s.status == CaptureSessionStatus::kIncomplete) ++snap->incomplete_count;
    snap->session_index.emplace(s.session_key, g.positions);
    snap->sessions.push_back(std::move(s));
  }
  snap->estimated_bytes = estimate;
  snap->snapshot_id = "snapshot-" + std::to_string(snap->generated_at_ms) + "-" + std::to_string(snapshot_number);
  snap->created = std::chrono::steady_clock::now();
  snap->file_count = read.files.size();
  snap->total_bytes = read.total_bytes;
  snap->revision = read.request_revision;
  snap->generation = read.clear_generation;
  snap->capture_in_progress = capture_in_progress;
  return SnapshotPtr(std::move(snap));
}

// ---- cache ----

namespace {

// Caller holds the cache lock.
void prune(CaptureDiagnostics& state) {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(state.cache, [&](const SnapshotPtr& s) { return now > s->created && now - s->created > kSnapshotLifetime; });
  state.cache_total_bytes = 0;
  for (const auto& s : state.cache) state.cache_total_bytes = sat_add(state.cache_total_bytes, s->estimated_bytes);
}

}  // namespace

std::uint64_t capture_current_generation(const CaptureDiagnostics& state) {
  auto q = state.writer();
  return q ? q->clear_generation.load() : 0;
}

std::expected<void, DiagnosticsCommandError> capture_snapshot_cache_insert(CaptureDiagnostics& state, SnapshotPtr snapshot) {
  if (snapshot->estimated_bytes > kSnapshotBudgetBytes)
    return std::unexpected(diag_error(DiagnosticsErrorCode::kMalformedData, false));
  std::lock_guard guard(state.cache_lock);
  prune(state);
  if (snapshot->generation != capture_current_generation(state))
    return std::unexpected(diag_error(DiagnosticsErrorCode::kSnapshotExpired, true));
  auto evict_front = [&] {
    std::uint64_t b = state.cache.front()->estimated_bytes;
    state.cache_total_bytes = state.cache_total_bytes > b ? state.cache_total_bytes - b : 0;
    state.cache.pop_front();
  };
  while (state.cache.size() >= 2) evict_front();
  if (state.cache.size() == 1 && sat_add(state.cache_total_bytes, snapshot->estimated_bytes) > kSnapshotBudgetBytes)
    evict_front();
  state.cache_total_bytes = sat_add(state.cache_total_bytes, snapshot->estimated_bytes);
  state.cache.push_back(std::move(snapshot));
  return {};
}

SnapshotPtr capture_snapshot_find_reusable(CaptureDiagnostics& state, std::uint64_t revision, std::uint64_t generation) {
  std::lock_guard guard(state.cache_lock);
  prune(state);
  for (auto it = state.cache.rbegin(); it != state.cache.rend(); ++it)
    if ((*it)->revision == revision && (*it)->generation == generation) return *it;
  return nullptr;
}

std::expected<SnapshotPtr, DiagnosticsCommandError> capture_snapshot_lookup(CaptureDiagnostics& state, std::string_view id) {
  if (id.size() > 96) return std::unexpected(diag_error(DiagnosticsErrorCode::kInvalidRequest, false));
  for (char c : id)
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(diag_error(DiagnosticsErrorCode::kInvalidRequest, false));
  std::lock_guard guard(state.cache_lock);
  prune(state);
  const std::uint64_t generation = capture_current_generation(state);
  for (const auto& s : state.cache)
    if (s->snapshot_id == id && s->generation == generation) return s;
  return std::unexpected(diag_error(DiagnosticsErrorCode::kSnapshotExpired, true));
}

void capture_snapshot_cache_clear(CaptureDiagnostics& state) {
  std::lock_guard guard(state.cache_lock);
  state.cache.clear();
  state.cache_total_bytes = 0;
}

}  // namespace tessmark::capture_diagnostics
