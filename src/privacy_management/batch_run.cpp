// One batch job from its first check to its final status: the records of the filter's kinds
// are walked in pages by key up to the largest key at the start, each one read, tested for
// skip reasons, scanned by the rules (or the model, when it is on) and committed in a write transaction of its own. The
// job never resumes; a cancel or failure loses at most the record in hand.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "privacy_management/batch_jobs.h"
#include "privacy_management/privacy_management.h"
#include "storage/record_facets.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::privacy_management {

namespace {

using records::PrivacyBatchInput;
using storage::RecordKind;
using Clock = std::chrono::steady_clock;

// Runs a job on the calling thread through one JobRun object. It checks settings and store, fixes
// the key bounds, then takes each record through reading, skip tests, scanning and commit. A
// condition that ends the job is thrown as a JobEnd from any depth and caught in run, which hands
// it to finish for the final phase and counts. The shared status is copied to the batch slot at
// each step, while events to the front end are paced. Settings and store revision are compared
// with the starting ones before every page and record, and again inside each write.
constexpr auto kEventInterval = std::chrono::milliseconds(250);
// A flush happens early once this many ids wait, which limits the size of the buffer.
constexpr std::size_t kFlushIds = 100;

// What ends the job: its code, and whether it was called off (kCancelled), overtaken by a
// change of the settings or the store (kStale), or failed.
struct JobEnd {
  enum class Kind { kFailed, kCancelled, kStale };
  std::string code;
  Kind kind = Kind::kFailed;
};
JobEnd cancel_end() { return {"privacy_model_cancelled", JobEnd::Kind::kCancelled}; }
JobEnd stale_end(std::string code) { return {std::move(code), JobEnd::Kind::kStale}; }

// kChanged: the record no longer matches what was scanned and nothing was written. kNotify:
// written, and the front end must hear of it. kQuiet: a clear mark was written on a record that
// was not private, so there is nothing to announce.
enum class Outcome { kChanged, kNotify, kQuiet };

std::string text_hash(std::string_view text) { return sha256_hex(text); }

// Hashes the text's hex digest, a colon and the image key, written as Some(12) for key 12 or None
// without one, so a new image changes the result even if the text stays. Stored dismissed marks
// are compared with this value, so another format would stop them matching.
std::string content_hash(const PrivacyBatchInput& in) {
  const std::string key = in.image_key ? "Some(" + std::to_string(*in.image_key) + ")" : "None";
  return sha256_hex(text_hash(in.text) + ":" + key);
}

// Covers what the scan and the write rest on. Time and archive state are left to fits_filter, so a
// record moved within the filter still counts as unchanged.
bool inputs_equal(const PrivacyBatchInput& a, const PrivacyBatchInput& b) {
  return a.pk == b.pk && a.id == b.id && a.text == b.text && a.too_large == b.too_large &&
         a.ocr_incomplete == b.ocr_incomplete && a.image_key == b.image_key && a.private_tag == b.private_tag &&
         a.mark == b.mark;
}

// The range is half-open: with start 1000 and end 2000, a record at 1000 fits and one at 2000 does
// not.
bool fits_filter(const PrivacyBatchInput& in, const BatchFilter& f) {
  if (f.scope == records::PrivacyBatchScope::kHistory && in.archived) return false;
  if (f.scope == records::PrivacyBatchScope::kArchive && !in.archived) return false;
  if (f.start_ms && in.time_ms < *f.start_ms) return false;
  if (f.end_ms && in.time_ms >= *f.end_ms) return false;
  return true;
}

// Returns the counter to raise, or null when the record should be scanned. The first reason that
// applies wins: a private record that is also too large counts as already private unless private
// records are included.
std::uint64_t* skip_reason(const PrivacyBatchInput& in, const BatchFilter& f, BatchSkipCounts& c) {
  if (!fits_filter(in, f)) return &c.changed;
  if (in.private_tag) {
    if (!f.include_private) return &c.already_private;
    if (in.too_large) return &c.too_large;
  } else {
    if (in.too_large) return &c.too_large;
    // A dismissal holds just for the content it was given for; once text or image key differs, the
    // record is scanned again.
    if (in.mark.reason == kReasonDismissed && in.mark.content_hash && *in.mark.content_hash == content_hash(in))
      return &c.dismissed;
  }
  if (in.ocr_incomplete) return &c.incomplete;
  // Text still equal to the awaited hash counts as no text, even if it is not blank.
  if (trim_unicode_white_space(in.text).empty() ||
      (in.mark.awaiting_text_hash && *in.mark.awaiting_text_hash == text_hash(in.text)))
    return &c.no_text;
  return nullptr;
}

class JobRun {
 public:
  // The status reference points into the job member, so the job must be declared, and thus built,
  // first.
  explicit JobRun(BatchJob job) : job_(std::move(job)), s_(job_.status) {}

  void run() {
    std::optional<JobEnd> end;
    try {
      begin();
      walk();
    } catch (const JobEnd& e) {
      end = e;
    }
    finish(end);
  }

 private:
  // Both forms throw, so the lines after a failed check can dereference the result without testing
  // it again.
  void fail(const std::string& code) { throw JobEnd{code}; }
  void fail(JobEnd end) { throw std::move(end); }
  bool cancelled() const { return job_.cancel->load(); }

  // Either a different settings value or a different generation ends the job, because earlier
  // records were judged under the starting snapshot.
  void guard_check() {
    if (job_.store->revision.load() != store_instance_) fail("privacy_batch_storage_changed");
    auto now = privacy_settings_versioned(*job_.app);
    if (!(now.settings == job_.snapshot.settings) || now.generation != job_.snapshot.generation)
      fail("privacy_batch_settings_changed");
  }

  void begin() {
    auto now = privacy_settings_versioned(*job_.app);
    if (!(now.settings == job_.snapshot.settings) || now.generation != job_.snapshot.generation)
      fail("privacy_batch_settings_changed");
    const auto& settings = job_.snapshot.settings;
    if (auto bad = settings::privacy_model_categories_validate(settings.model_categories.morvanta_guard)) fail(*bad);
    if (settings.model_enabled && !job_.model_ready) fail("privacy_batch_model_not_ready");
    // A missing rule set, as when there is no settings state, becomes an empty one, so later code
    // can dereference the pointer.
    rules_ = now.rules ? now.rules : std::make_shared<const PrivacyRuleSet>();
    // Without combining, the model alone decides and the rules never run.
    if (rules_->rejected_enabled && (!settings.model_enabled || settings.combine_rules))
      fail("privacy_batch_rules_unavailable");
    // Taken before the tally and the bounds are read, so a store change during those reads is
    // caught by the first guard_check.
    store_instance_ = job_.store->revision.load();
    auto tally = records::privacy_batch_tally(*job_.store, s_.filter.range());
    if (!tally) fail("privacy_batch_read_failed");
    s_.total = batch_filter_total(s_.filter, *tally);
    // The order is fixed here: ocr is walked before paste, whatever order the filter lists them
    // in.
    for (RecordKind kind : {RecordKind::kOcr, RecordKind::kPaste}) {
      if (std::find(s_.filter.kinds.begin(), s_.filter.kinds.end(), kind) == s_.filter.kinds.end()) continue;
      auto bound = records::privacy_batch_key_bound(*job_.store, kind);
      if (!bound) fail("privacy_batch_read_failed");
      bounds_.emplace_back(kind, *bound);
    }
    s_.engine = settings.model_enabled ? "model" : "rules";
    // Set after all the checks; a job refused above goes from preparing straight to failed.
    s_.phase = "running";
    publish(true);
  }

  void walk() {
    for (const auto& [kind, bound] : bounds_) {
      std::int64_t cursor = 0;
      for (;;) {
        if (cancelled()) fail(cancel_end());
        guard_check();
        auto page = records::privacy_batch_candidates(*job_.store, kind, s_.filter.range(), cursor, bound);
        if (!page) fail("privacy_batch_read_failed");
        if (page->empty()) break;
        for (const auto& candidate : *page) {
          // Skipped records return from handle before its own flush, so this call keeps waiting
          // ids moving through a long run of skips.
          flush_changes(false);
          // Advanced before the record is handled, so a skipped record moves the walk on as well.
          cursor = candidate.pk;
          if (cancelled()) fail(cancel_end());
          guard_check();
          handle(kind, candidate);
        }
      }
    }
  }

  void handle(RecordKind kind, const records::PrivacyBatchCandidate& candidate) {
    s_.current_kind = kind;
    s_.stage.reset();
    // Records can enter the filter after the tally. With total 10 and 10 processed, an eleventh
    // raises the total to 11, so progress does not pass its end.
    if (s_.total < s_.processed + 1) s_.total = s_.processed == UINT64_MAX ? UINT64_MAX : s_.processed + 1;
    publish(false);
    // Set while a record is started but not yet counted; finish uses it to count the record that
    // was interrupted.
    in_hand_ = true;
    auto read = records::privacy_batch_record_read(*job_.store, kind, candidate.pk, candidate.id);
    if (!read) fail("privacy_batch_read_failed");
    // The record was listed in the page but is gone by the time it is read.
    if (!*read) {
      ++s_.skipped;
      ++s_.skip_counts.missing;
      ++s_.processed;
      in_hand_ = false;
      return;
    }
    const PrivacyBatchInput& input = **read;
    if (std::uint64_t* reason = skip_reason(input, s_.filter, s_.skip_counts)) {
      ++*reason;
      ++s_.skipped;
      ++s_.processed;
      in_hand_ = false;
      return;
    }
    s_.stage = "rules";
    publish(false);
    // Begun after the skip tests, so skipped records do not appear as activity. If something below
    // throws, the ticket's destructor closes the entry.
    PrivacyActivityTicket activity = privacy_activity_begin(PrivacyActivitySource::kBatch, PrivacyActivityStage::kRules);
    PrivacyRuleEval check;
    const auto& settings = job_.snapshot.settings;
    if (settings.model_enabled) {
      s_.stage = "model";
      publish(false);
      privacy_activity_set_stage(activity, PrivacyActivityStage::kModel);
      auto answer = privacy_model_classify(settings, input.text);
      if (!answer) {
        privacy_activity_finish(activity, PrivacyActivityOutcome::kFailed);
        // A cancelled model call is passed on as a cancellation, and finish decides whether this
        // job was the one called off.
        if (answer.error().cancelled) fail(JobEnd{std::move(answer.error().code), JobEnd::Kind::kCancelled});
        fail(answer.error().code);
      }
      check = privacy_evaluate_with_model(settings, *rules_, input.text, std::move(*answer));
    } else {
      check = privacy_rule_eval_record(*rules_, input.text);
    }
    // Catches a cancel that arrived during the scan, before a write transaction is opened.
    if (cancelled()) {
      privacy_activity_finish(activity, PrivacyActivityOutcome::kCancelled);
      fail(cancel_end());
    }
    privacy_activity_set_stage(activity, PrivacyActivityStage::kCommitting);
    s_.stage = "committing";
    publish(false);
    auto outcome = commit(input, check);
    if (!outcome) {
      const bool stopped = outcome.error().kind != JobEnd::Kind::kFailed;
      privacy_activity_finish(activity, stopped ? PrivacyActivityOutcome::kCancelled : PrivacyActivityOutcome::kFailed);
      fail(std::move(outcome.error()));
    }
    // A record that changed under the scan had no result stored, so its activity ends as cancelled
    // and it is counted as skipped.
    privacy_activity_finish(activity, *outcome == Outcome::kChanged ? PrivacyActivityOutcome::kCancelled
                                                                    : PrivacyActivityOutcome::kCompleted);
    if (*outcome == Outcome::kChanged) {
      ++s_.skipped;
      ++s_.skip_counts.changed;
    } else {
      ++s_.checked;
      if (!check.categories.empty()) {
        ++s_.matched;
        // Counts records that become private or whose pending review is confirmed. A hit on a
        // settled private record raises matched but not marked.
        if (!input.private_tag || privacy_mark_is_review_pending(input.mark)) ++s_.marked;
      }
      if (*outcome == Outcome::kNotify) changes_[kind].push_back(input.id);
    }
    ++s_.processed;
    in_hand_ = false;
    flush_changes(false);
    publish(false);
  }

  // The scan ran outside the transaction, so everything it relied on is checked again inside. The
  // store test here avoids opening a transaction that is bound to fail.
  std::expected<Outcome, JobEnd> commit(const PrivacyBatchInput& input, const PrivacyRuleEval& check) {
    if (job_.store->revision.load() != store_instance_)
      return std::unexpected(stale_end("privacy_batch_storage_changed"));
    // The transaction can return just a storage error, so the job's own reason travels out through
    // this variable.
    std::optional<JobEnd> end;
    auto write = [&](storage::Connection& conn) -> storage::StorageResult<Outcome> {
      auto fail_with = [&](JobEnd e) -> storage::StorageResult<Outcome> {
        end = std::move(e);
        return std::unexpected(storage::StorageError::invalid_data(end->code));
      };
      if (job_.store->revision.load() != store_instance_) return fail_with(stale_end("privacy_batch_storage_changed"));
      auto now = privacy_settings_versioned(*job_.app);
      if (!(now.settings == job_.snapshot.settings))
        return fail_with(cancelled() ? cancel_end() : stale_end("privacy_batch_settings_changed"));
      if (cancelled()) return fail_with(cancel_end());
      if (now.generation != job_.snapshot.generation) return fail_with(stale_end("privacy_batch_settings_changed"));
      auto again = records::privacy_batch_record_load(conn, input.kind, input.pk, input.id);
      if (!again) return std::unexpected(again.error());
      // Without this comparison a mark could be written for text that has since been edited, or
      // for a record that has left the filter.
      if (!*again || !inputs_equal(**again, input) || !fits_filter(**again, s_.filter)) {
        if (cancelled()) return fail_with(cancel_end());
        return Outcome::kChanged;
      }
      auto outcome = decide_and_write(conn, input, check);
      if (!outcome) return outcome;
      // A cancel seen after the writes still turns the result into an error, so the record is not
      // counted as checked.
      if (cancelled()) return fail_with(cancel_end());
      // No record change is noted: a mark is not an edit, and a noted change would run the
      // automatic evaluation over this very write. The front end hears of it by event.
      return outcome;
    };
    auto result = records::record_write_transaction(*job_.store, write);
    if (result) return *result;
    if (end) return std::unexpected(std::move(*end));
    // No reason was set, so the error came from the store itself.
    return std::unexpected(JobEnd{"privacy_batch_write_failed"});
  }

  // Three cases. A settled private record stays private and has its mark refreshed. Otherwise, a
  // hit adds the private tag and a fresh mark. Without a hit a clear mark is stored, and the tag
  // is removed if the record was private with its review pending.
  storage::StorageResult<Outcome> decide_and_write(storage::Connection& conn, const PrivacyBatchInput& in,
                                                   const PrivacyRuleEval& check) {
    const bool p = in.private_tag, a = privacy_mark_is_review_pending(in.mark), c = !check.categories.empty();
    auto built = privacy_redaction_build(conn, in.kind, in.id, in.text, check);
    if (!built) return std::unexpected(built.error());
    const std::optional<Redaction>& redaction = *built;
    if (p && !a) {
      PrivacyMark mark = in.mark;
      mark.redaction = redaction;
      mark.redaction_pending = false;
      // Without hits the earlier matches are kept, and marks that were not automatic keep theirs
      // in either case.
      if (mark.automatic && c) mark.matches = check.matches;
      if (auto r = storage::privacy_store_record_mark(conn, in.kind, in.id, mark); !r) return std::unexpected(r.error());
      return Outcome::kNotify;
    }
    auto tags = storage::record_tag_ids(conn, in.kind, in.id);
    if (!tags) return std::unexpected(tags.error());
    if (c) {
      if (!tags_contain_system_private(*tags)) tags->push_back(std::string(storage::kSystemTagPrivate));
      if (auto r = storage::privacy_write_record_tags(conn, in.kind, in.id, *tags); !r)
        return std::unexpected(r.error());
      PrivacyMark mark;
      mark.marked_at_ms = unix_now_ms();
      mark.automatic = true;
      const bool model = !check.matches.model_categories.empty();
      // Hits from rules alone give the rules reason, from the model alone the model reason, and
      // from both the combined one.
      mark.reason = std::string(!model ? kReasonRules : check.matches.rules.empty() ? kReasonModel : kReasonCombined);
      mark.categories = check.categories;
      mark.matches = check.matches;
      mark.source = in.source;
      mark.redaction = redaction;
      mark.content_hash = text_hash(in.text);
      mark.config_hash = privacy_config_key(job_.snapshot.settings);
      if (auto r = storage::privacy_store_record_mark(conn, in.kind, in.id, mark); !r) return std::unexpected(r.error());
      return Outcome::kNotify;
    }
    PrivacyMark clear;
    clear.reason = std::string(kReasonClear);
    clear.source = in.source;
    clear.content_hash = content_hash(in);
    // The settled case returned above, so a private record here has a pending review that this
    // scan has resolved in its favour.
    if (p) {
      tag_ids_remove_system_private(*tags);
      if (auto r = storage::privacy_write_record_tags(conn, in.kind, in.id, *tags); !r)
        return std::unexpected(r.error());
    }
    if (auto r = storage::privacy_store_record_mark(conn, in.kind, in.id, clear); !r) return std::unexpected(r.error());
    return p ? Outcome::kNotify : Outcome::kQuiet;
  }

  // The slot is updated on every call, the event sent only when forced or 250 ms after the last
  // one. A job that no longer holds the slot sends nothing.
  void publish(bool force) {
    const auto now = Clock::now();
    const bool due = force || now - last_published_ >= kEventInterval;
    if (!batch_slot_publish(s_)) return;
    if (!due) return;
    job_.app->emit("privacy-management-batch-changed", batch_status_to_json(s_));
    last_published_ = now;
  }

  void flush_changes(bool force) {
    const auto now = Clock::now();
    // Within the interval, 99 waiting ids stay buffered and the hundredth sends them all.
    if (!force && now - last_flush_ < kEventInterval) {
      std::size_t waiting = 0;
      for (const auto& [kind, ids] : changes_) waiting += ids.size();
      if (waiting < kFlushIds) return;
    }
    for (auto& [kind, ids] : changes_) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      if (ids.empty()) continue;
      Json payload = Json::object();
      payload["kind"] = std::string(storage::record_kind_text(kind));
      payload["ids"] = ids;
      job_.app->emit("privacy-management-changed", payload);
    }
    changes_.clear();
    last_flush_ = now;
  }

  void finish(const std::optional<JobEnd>& end) {
    if (!end) {
      s_.phase = "completed";
      // The tally was an estimate: if 10 were counted and 8 walked, the total becomes 8 so a
      // completed job shows full progress.
      s_.total = s_.processed;
    } else {
      if (in_hand_) ++s_.processed;
      // Both tests are needed: a model call cancelled while this job's own flag is clear ends the
      // job as failed, with its code kept.
      if (end->kind == JobEnd::Kind::kCancelled && cancelled()) {
        s_.phase = "cancelled";
        s_.error.reset();
      } else {
        s_.phase = "failed";
        s_.error = end->code;
        // Adds a failure only when a processed record has no result yet. With 5 processed, 1
        // skipped and 3 checked, failed becomes 1; if the job ended between records, the sums
        // agree and it stays as it was.
        if (s_.skipped + s_.checked + s_.failed < s_.processed) ++s_.failed;
      }
    }
    s_.current_kind.reset();
    s_.stage.reset();
    // The last record changes go out before the final status, so a listener has them when it sees
    // the job end.
    flush_changes(true);
    publish(true);
  }

  BatchJob job_;
  PrivacyBatchStatus& s_;
  std::shared_ptr<const PrivacyRuleSet> rules_;
  std::uint64_t store_instance_ = 0;
  std::vector<std::pair<RecordKind, std::int64_t>> bounds_;
  bool in_hand_ = false;
  Clock::time_point last_published_ = Clock::now();
  Clock::time_point last_flush_ = Clock::now();
  std::map<RecordKind, std::vector<std::string>> changes_;  // ocr before paste
};

}  // namespace

void privacy_batch_job_run(BatchJob job) { JobRun(std::move(job)).run(); }

}  // namespace tessmark::privacy_management
