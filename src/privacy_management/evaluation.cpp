// Record evaluation: the concealment of one record, the marks after a user's tag change,
// and the automatic decision after every write of a record's text or image. Everything
// runs on the writer's connection inside its transaction; nothing here commits.
#include <atomic>
#include <chrono>
#include <unordered_map>

#include "privacy_management/privacy_management.h"
#include "settings/privacy_rules.h"
#include "settings/settings_store.h"
#include "settings/value_readers.h"
#include "storage/record_facets.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::privacy_management {

namespace {

using storage::RecordKind;
using storage::StorageResult;

// Decides whether a record is tagged private, for what reason and with which text ranges
// concealed, and stores the result as tags plus a PrivacyMark. privacy_evaluate_automatically
// gathers the facts, settles blank, awaited, dismissed, already private and unchanged records
// early, and passes the rest to the decision step, which uses the rule scan or leaves a pending
// reason. privacy_private_tag_hook handles tag changes; both paths use privacy_evaluate_record to
// renew the concealment of a record that stays private. Content hashes and the config key tell
// whether earlier work still applies, and two process-wide counters feed tokens and that key.
std::atomic<std::uint64_t> g_sequence{1};
std::atomic<std::uint64_t> g_retry_generation{1};

std::int64_t evaluation_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// Tells whether a cut at pos splits no UTF-8 character. Positions 0 and size are accepted before
// the text is indexed; larger ones must be ruled out by the caller. In "é" (C3 A9) position 1
// holds A9, and A9 & C0 is 80, so it is refused.
bool on_char_boundary(std::string_view text, std::uint64_t pos) {
  return pos == 0 || pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

PrivacySnapshot privacy_settings_snapshot(settings::SettingsState& settings_state) {
  auto in_force = settings_state.store.privacy().snapshot();
  return {std::make_shared<const settings::PrivacyManagementSettings>(std::move(in_force.settings)),
          std::move(in_force.rules)};
}

std::uint64_t privacy_sequence_next() { return g_sequence.fetch_add(1); }
std::uint64_t privacy_model_retry_generation() { return g_retry_generation.load(); }
void privacy_model_retry_generation_advance() { g_retry_generation.fetch_add(1); }

// Changes with the serialised settings and with each retry, whose number is the suffix, for
// example ":1" and then ":2"; checks stored under an earlier key are then not found again.
std::string privacy_config_key(const settings::PrivacyManagementSettings& settings) {
  return sha256_hex(json_compact(settings::privacy_management_settings_to_json(settings))) + ":" +
         std::to_string(privacy_model_retry_generation());
}

bool privacy_reason_is_review_pending(std::string_view reason) {
  return storage::privacy_reason_parse(reason).has_value();
}

bool privacy_mark_is_review_pending(const PrivacyMark& mark) {
  return mark.automatic && privacy_reason_is_review_pending(mark.reason);
}

bool privacy_json_review_pending(const Json& unknown_json) {
  if (!unknown_json.is_object()) return false;
  auto pm = unknown_json.find("privacyManagement");
  if (pm == unknown_json.end() || !pm->is_object()) return false;
  auto automatic = pm->find("automatic");
  auto reason = pm->find("reason");
  return automatic != pm->end() && *automatic == Json(true) && reason != pm->end() && reason->is_string() &&
         privacy_reason_is_review_pending(reason->get<std::string>());
}

bool tags_contain_system_private(const std::vector<std::string>& tag_ids) {
  return std::find(tag_ids.begin(), tag_ids.end(), storage::kSystemTagPrivate) != tag_ids.end();
}

void tag_ids_remove_system_private(std::vector<std::string>& tag_ids) {
  std::erase(tag_ids, std::string(storage::kSystemTagPrivate));
}

PrivacyRuleEval privacy_rule_eval_record(const PrivacyRuleSet& rules, std::string_view text) {
  auto scan = privacy_regex_scan(rules, text);
  std::unordered_map<std::string, std::string> names;
  for (const auto& rule : rules.custom) names[rule.id] = rule.name;
  PrivacyRuleEval out{std::move(scan.categories), std::move(scan.hits), {}};
  for (const auto& id : scan.matched_rule_ids) {
    auto found = names.find(id);
    out.matches.rules.push_back({id, found == names.end() ? std::string() : found->second});
  }
  return out;
}

// Builds the concealed ranges all or nothing: any doubt about the hits yields no redaction, which
// is a normal result, while a storage failure is an error.
StorageResult<std::optional<Redaction>> privacy_redaction_build(storage::Connection& conn, RecordKind kind,
                                                                const std::string& id, std::string_view text,
                                                                const PrivacyRuleEval& scan) {
  using None = std::optional<Redaction>;
  if (scan.hits.empty() || scan.hits.size() > kMaxHits) return None{};
  // The order of tests matters: start below end and end within the text keep both boundary lookups
  // in range. An empty hit such as 3 to 3 rejects the whole set.
  for (const auto& h : scan.hits)
    if (h.start >= h.end || h.end > text.size() || !on_char_boundary(text, h.start) || !on_char_boundary(text, h.end))
      return None{};
  // Hits cut at the scan's limits leave a category without ranges: no partial concealment.
  for (const auto& category : scan.categories)
    if (std::none_of(scan.hits.begin(), scan.hits.end(), [&](const Span& s) { return s.category == category; }))
      return None{};
  auto hash = storage::record_privacy_content_hash(conn, kind, id);
  if (!hash) return std::unexpected(hash.error());
  if (!*hash) return None{};
  return None(Redaction{**hash, scan.hits});
}

// Renews the concealment and leaves the tags as they are; mark is a copy, so the caller's own is
// not altered.
StorageResult<void> privacy_evaluate_record(storage::Connection& conn, RecordKind kind, const std::string& id,
                                            PrivacyMark mark, const PrivacySnapshot& snapshot, bool skip_scan) {
  auto hash = storage::record_privacy_content_hash(conn, kind, id);
  if (!hash) return std::unexpected(hash.error());
  // This content was already examined, so nothing is written, not even after a settings change;
  // skip_scan forces a rewrite.
  if (mark.redaction_checked && *hash && *mark.redaction_checked == **hash && !skip_scan) return {};
  // Cleared ahead of the early stores, so ranges for former content cannot survive in a mark that
  // gets no new ones.
  mark.redaction.reset();
  mark.redaction_pending = false;
  mark.redaction_checked = *hash;
  auto store = [&]() { return storage::privacy_store_record_mark(conn, kind, id, mark); };

  auto text = storage::privacy_load_record_text(conn, kind, id);
  if (!text) return std::unexpected(text.error());
  if (!*text || skip_scan) return store();
  auto incomplete = storage::ocr_record_is_incomplete(conn, kind, id);
  if (!incomplete) return std::unexpected(incomplete.error());
  if (*incomplete || is_blank(**text) || (*text)->size() > kMaxScannedTextBytes) return store();
  // With the model on, the rules are not run here; the mark is stored as pending with the text
  // hash, config key and a fresh token.
  if (snapshot.settings->model_enabled) {
    mark.redaction_pending = true;
    mark.content_hash = sha256_hex(**text);
    mark.config_hash = privacy_config_key(*snapshot.settings);
    mark.token = "redact-" + std::to_string(privacy_sequence_next());
    return store();
  }
  if (snapshot.rules->rejected_enabled) return store();
  auto scan = privacy_rule_eval_record(*snapshot.rules, **text);
  auto redaction = privacy_redaction_build(conn, kind, id, **text, scan);
  if (!redaction) return std::unexpected(redaction.error());
  mark.redaction = std::move(*redaction);
  if (mark.automatic && !scan.categories.empty()) mark.matches = std::move(scan.matches);
  return store();
}

// Reads the change from the two flags: newly private, or private and still pending, becomes a
// manual mark; private and settled stays; private removed becomes a dismissal; not private before
// or after does nothing.
StorageResult<void> privacy_private_tag_hook(storage::Connection& conn, RecordKind kind, const std::string& id,
                                             bool had_private, bool has_private, const PrivacySnapshot& snapshot) {
  if (storage::PrivacyTagReconcileSuppressed::active()) return {};
  if (has_private) {
    auto stored = storage::record_privacy_mark_read(conn, kind, id);
    if (!stored) return std::unexpected(stored.error());
    if (had_private && !privacy_mark_is_review_pending(*stored)) return {};
    // A fresh mark drops the automatic flag, reason and matches, and its empty redaction_checked
    // makes privacy_evaluate_record examine the content.
    PrivacyMark manual;
    manual.marked_at_ms = evaluation_now_ms();
    manual.reason = std::string(kReasonManual);
    return privacy_evaluate_record(conn, kind, id, std::move(manual), snapshot, false);
  }
  if (!had_private) return {};
  auto stored = storage::record_privacy_mark_read(conn, kind, id);
  if (!stored) return std::unexpected(stored.error());
  auto hash = storage::record_privacy_content_hash(conn, kind, id);
  if (!hash) return std::unexpected(hash.error());
  auto incomplete = storage::ocr_record_is_incomplete(conn, kind, id);
  if (!incomplete) return std::unexpected(incomplete.error());
  PrivacyMark dismissed;
  dismissed.reason = std::string(kReasonDismissed);
  dismissed.source = stored->source;
  // privacy_evaluate_automatically compares this hash on later writes, so the same content is not
  // tagged again after the tag was taken away.
  dismissed.content_hash = *hash;
  dismissed.ocr_incomplete = *incomplete;
  return storage::privacy_store_record_mark(conn, kind, id, dismissed);
}

namespace {

// What the automatic evaluation reads of a record before it decides.
struct RecordFacts {
  RecordKind kind;
  const std::string& id;
  std::string text{};
  PrivacyMark stored{};
  std::string source{};
  bool detect = false;
  std::vector<std::string> tags{};
  bool is_private = false;
  bool incomplete = false;
  std::string text_hash{};
  // True while other text is expected to replace the present one, so no verdict is formed on it.
  bool text_awaited = false;
  bool review_pending = false;
};

// First answer wins: the given source, the stored one, the kind, then traces in the JSON and the
// id prefix. A non-paste record without a source whose id starts with "paste-" counts as
// "clipboard"; without any trace it is "screenshot".
std::string record_source(const RecordFacts& r, const Json& extra, const std::optional<std::string>& given) {
  if (given) return *given;
  if (!r.stored.source.empty()) return r.stored.source;
  if (r.kind == RecordKind::kPaste) return "clipboard";
  bool collected = extra.is_object() && (extra.contains("clipboard_collection") ||
                                         (extra.contains("lanSyncClipboardCollected") &&
                                          extra["lanSyncClipboardCollected"] == Json(true)));
  if (collected || r.id.starts_with("paste-") || r.id.starts_with("clipboard-")) return "clipboard";
  return "screenshot";
}

// The "unchecked" and "clear" marks: the content they describe, never private.
StorageResult<void> store_settled(storage::Connection& conn, const RecordFacts& r, std::string_view reason,
                                  const PrivacySnapshot* checked_under) {
  auto hash = storage::record_privacy_content_hash(conn, r.kind, r.id);
  if (!hash) return std::unexpected(hash.error());
  PrivacyMark mark;
  mark.reason = std::string(reason);
  mark.source = r.source;
  mark.content_hash = *hash;
  // A clear verdict is bound to the configuration it was reached under; an unchecked mark has none
  // and, while text is awaited, remembers the hash of the text to be replaced.
  if (checked_under) mark.config_hash = privacy_config_key(*checked_under->settings);
  else if (r.text_awaited) mark.awaiting_text_hash = r.text_hash;
  mark.ocr_incomplete = r.incomplete;
  // The same verdict on the same content is stored already (a record judged when it was
  // written and again when its write ends): rewriting the row would only cost.
  if (mark == r.stored) {
    // The check entry for a paste is still recorded, although the mark itself needs no rewrite.
    if (r.kind == RecordKind::kPaste && mark.reason == kReasonClear) return storage::paste_privacy_check_record(conn, r.id);
    return {};
  }
  return storage::privacy_store_record_mark(conn, r.kind, r.id, mark);
}

StorageResult<void> store_unchecked(storage::Connection& conn, const RecordFacts& r) {
  return store_settled(conn, r, kReasonUnchecked, nullptr);
}

StorageResult<void> store_clear(storage::Connection& conn, const RecordFacts& r, const PrivacySnapshot& snapshot) {
  return store_settled(conn, r, kReasonClear, &snapshot);
}

StorageResult<void> drop_private_tag(storage::Connection& conn, RecordFacts& r) {
  tag_ids_remove_system_private(r.tags);
  return storage::privacy_write_record_tags(conn, r.kind, r.id, r.tags);
}

// The decision step: tags and mark of a text that is neither blank nor awaited.
StorageResult<void> privacy_automatic_mark_decide(storage::Connection& conn, RecordFacts& r,
                                                  const PrivacySnapshot& snapshot, bool rules_run,
                                                  std::optional<PrivacyActivityTicket>& ticket) {
  // Stays empty when the rules are not run, so the choice below then rests on completeness, size
  // and settings.
  PrivacyRuleEval scan;
  if (rules_run) scan = privacy_rule_eval_record(*snapshot.rules, r.text);
  if (ticket) privacy_activity_set_stage(*ticket, PrivacyActivityStage::kCommitting);

  std::string reason;
  // The first matching reason wins. A complete short text without hits becomes "model_pending"
  // with the model on; with it off and rejected_enabled unset it becomes kReasonClear.
  if (r.incomplete) reason = "review_required";
  else if (r.text.size() > kMaxScannedTextBytes) reason = "too_large";
  else if (!scan.categories.empty()) reason = std::string(kReasonRules);
  else if (snapshot.settings->model_enabled) reason = "model_pending";
  else if (snapshot.rules->rejected_enabled) reason = "review_required";
  else reason = std::string(kReasonClear);

  if (reason == kReasonClear) {
    if (r.is_private && r.review_pending)
      if (auto t = drop_private_tag(conn, r); !t) return t;
    return store_clear(conn, r, snapshot);
  }
  if (!r.is_private) r.tags.push_back(std::string(storage::kSystemTagPrivate));
  if (auto t = storage::privacy_write_record_tags(conn, r.kind, r.id, r.tags); !t) return t;

  PrivacyMark mark;
  bool settled_now = !privacy_reason_is_review_pending(reason) && privacy_reason_is_review_pending(r.stored.reason);
  // The time is renewed when the record becomes private or a pending reason turns into a settled
  // one; moving from one pending reason to another keeps the stored time.
  mark.marked_at_ms = (!r.is_private || settled_now) ? std::optional<std::int64_t>(evaluation_now_ms()) : r.stored.marked_at_ms;
  if (!snapshot.rules->rejected_enabled) {
    auto redaction = privacy_redaction_build(conn, r.kind, r.id, r.text, scan);
    if (!redaction) return std::unexpected(redaction.error());
    mark.redaction = std::move(*redaction);
  }
  auto hash = storage::record_privacy_content_hash(conn, r.kind, r.id);
  if (!hash) return std::unexpected(hash.error());
  mark.redaction_checked = *hash;
  mark.automatic = true;
  mark.reason = std::move(reason);
  mark.categories = std::move(scan.categories);
  mark.matches = std::move(scan.matches);
  mark.source = r.source;
  mark.token = std::to_string(evaluation_now_ms()) + "-" + std::to_string(privacy_sequence_next());
  // Hash of the text alone, whereas store_settled and a dismissal put the record's content hash in
  // this field.
  mark.content_hash = r.text_hash;
  mark.config_hash = privacy_config_key(*snapshot.settings);
  mark.ocr_incomplete = r.incomplete;
  return storage::privacy_store_record_mark(conn, r.kind, r.id, mark);
}

}  // namespace

StorageResult<void> privacy_evaluate_automatically(storage::Connection& conn, RecordKind kind, const std::string& id,
                                                   const std::optional<std::string>& source,
                                                   const PrivacySnapshot& snapshot, bool await_new_text) {
  auto loaded = storage::privacy_load_record_text_json(conn, kind, id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return {};
  RecordFacts r{kind, id};
  r.text = std::move((*loaded)->first);
  auto stored = storage::record_privacy_mark_read(conn, kind, id);
  if (!stored) return std::unexpected(stored.error());
  r.stored = std::move(*stored);
  r.source = record_source(r, (*loaded)->second, source);
  const auto& settings = *snapshot.settings;
  // Any source other than "clipboard" follows the screenshot mode.
  r.detect = (r.source == "clipboard" ? settings.clipboard_mode : settings.screenshot_mode) == "detect";
  auto tags = storage::record_tag_ids(conn, kind, id);
  if (!tags) return std::unexpected(tags.error());
  r.tags = std::move(*tags);
  r.is_private = tags_contain_system_private(r.tags);
  auto incomplete = storage::ocr_record_is_incomplete(conn, kind, id);
  if (!incomplete) return std::unexpected(incomplete.error());
  r.incomplete = *incomplete;
  r.text_hash = sha256_hex(r.text);
  // Waiting lasts until the text changes: if the mark stored the hash of an empty text, a later
  // write with "hello" yields another hash and is judged.
  r.text_awaited = await_new_text || r.stored.awaiting_text_hash == r.text_hash;
  r.review_pending = privacy_mark_is_review_pending(r.stored);

  if (is_blank(r.text) || r.text_awaited) {
    if (!r.is_private) return store_unchecked(conn, r);
    // A pending tag has lost the text it was about; a settled private record below keeps its tag
    // and gets its concealment renewed.
    if (r.review_pending) {
      if (auto t = drop_private_tag(conn, r); !t) return t;
      return store_unchecked(conn, r);
    }
    return privacy_evaluate_record(conn, kind, id, r.stored, snapshot, r.text_awaited);
  }

  std::optional<std::string> content_hash;
  // Reads the content hash at most once after a success; an empty string notes that the record has
  // none, which callers see as nullopt.
  auto content = [&]() -> StorageResult<std::optional<std::string>> {
    if (!content_hash) {
      auto h = storage::record_privacy_content_hash(conn, kind, id);
      if (!h) return std::unexpected(h.error());
      content_hash = h->value_or("");
      return *h;
    }
    return content_hash->empty() ? std::nullopt : content_hash;
  };
  // A dismissal holds while the content is unchanged. Otherwise the mark is removed and judging
  // goes on, but r.stored still says dismissed, so with detection off no new mark follows.
  if (!r.is_private && r.stored.reason == kReasonDismissed) {
    auto h = content();
    if (!h) return std::unexpected(h.error());
    if (*h == r.stored.content_hash) return {};
    if (auto d = storage::privacy_remove_record_mark(conn, kind, id); !d) return d;
  }
  if (r.is_private && !r.review_pending) return privacy_evaluate_record(conn, kind, id, r.stored, snapshot, false);
  if (!r.detect) {
    if (r.is_private) return {};
    // With detection off a former clear verdict becomes unchecked; other reasons stay as stored.
    if (r.stored.reason.empty() || r.stored.reason == kReasonClear || r.stored.reason == kReasonUnchecked) {
      r.text_awaited = false;
      return store_unchecked(conn, r);
    }
    return {};
  }
  bool reusable = (r.is_private && r.review_pending && r.stored.reason == "batch_pending") ||
                  (!r.is_private && (r.stored.reason == kReasonClear || r.stored.reason == kReasonUnchecked));
  // Same content and completeness keep the stored verdict; the config key is not compared, so
  // changed settings alone do not lead to a new one here.
  if (reusable) {
    auto h = content();
    if (!h) return std::unexpected(h.error());
    if (*h == r.stored.content_hash && r.stored.ocr_incomplete == r.incomplete) return {};
  }
  if (kind == RecordKind::kPaste && !r.incomplete) {
    auto h = content();
    if (!h) return std::unexpected(h.error());
    if (*h) {
      auto found = storage::paste_privacy_check_exists(conn, id, **h, privacy_config_key(settings));
      if (!found) return std::unexpected(found.error());
      if (*found) {
        if (r.is_private)
          if (auto t = drop_private_tag(conn, r); !t) return t;
        return store_clear(conn, r, snapshot);
      }
    }
  }
  // With the model on, or for an incomplete or oversized text, the decision step gets no scan and
  // no activity ticket is opened.
  bool rules_run = !settings.model_enabled && !r.incomplete && r.text.size() <= kMaxScannedTextBytes;
  std::optional<PrivacyActivityTicket> ticket;
  if (rules_run) ticket = privacy_activity_begin(PrivacyActivitySource::kAutomatic, PrivacyActivityStage::kRules);
  auto decided = privacy_automatic_mark_decide(conn, r, snapshot, rules_run, ticket);
  if (ticket)
    privacy_activity_finish(*ticket, decided ? PrivacyActivityOutcome::kCompleted : PrivacyActivityOutcome::kFailed);
  return decided;
}

StorageResult<void> privacy_evaluate_received_ocr(storage::Connection& conn, const std::string& id,
                                                  const PrivacySnapshot& snapshot) {
  // Treats received text as provisional: a record that is not private gets an unchecked mark
  // holding its hash, and a later different text is judged.
  return privacy_evaluate_automatically(conn, RecordKind::kOcr, id, std::nullopt, snapshot, true);
}

}  // namespace tessmark::privacy_management
