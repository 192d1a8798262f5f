// The activity state: which records privacy management has in hand, by source and stage,
// and how the last one ended; its publisher sends at most one event per 250 ms.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/app_context.h"
#include "privacy_management/privacy_management.h"
#include "startup/startup.h"
#include "support/thread_name.h"

namespace tessmark::privacy_management {

namespace {

// Tracks work in hand as numbered entries in one process-wide state. Beginning, staging and
// finishing a ticket edit its entry under the state's mutex and call report, which raises the
// revision and may wake the publisher thread. That thread compares the revision with the last one
// it sent, copies a snapshot under the mutex, and emits it with the mutex released. A direct query
// builds the same JSON from its own snapshot. Events reach an application once the publisher start
// has set the target; until then snapshots are taken and dropped.
constexpr std::string_view kSourceNames[] = {"automatic", "batch"};
// The name tables are indexed by the enumerators' integer values, so their order must follow the
// enums.
constexpr std::string_view kStageNames[] = {"rules", "model_waiting", "model", "committing"};
constexpr std::string_view kOutcomeNames[] = {"completed", "failed", "cancelled"};
constexpr auto kPublishInterval = std::chrono::milliseconds(250);

struct Entry {
  PrivacyActivitySource source;
  PrivacyActivityStage stage;
  bool uses_model = false;
  // Decides whether a completed outcome is believed at the finish; false while the entry waits for
  // the model.
  bool work_started = false;
};

struct LastFinished {
  PrivacyActivitySource source;
  bool uses_model = false;
  PrivacyActivityOutcome outcome;
  std::int64_t finished_at_ms = 0;
};

struct Snapshot {
  std::uint64_t revision = 0;
  std::vector<std::tuple<PrivacyActivitySource, PrivacyActivityStage, std::uint32_t>> active;
  std::optional<LastFinished> last_finished;
};

struct ActivityState {
  std::mutex mutex;
  std::condition_variable changed;
  // Starts above the publisher's initial 0, so the first pass of its loop sends the starting state
  // without waiting for a change.
  std::uint64_t revision = 1;
  std::uint64_t next_ticket = 1;
  std::map<std::uint64_t, Entry> entries;
  std::optional<LastFinished> last_finished;
  bool notify_pending = true;
  // Where events go; held across each emission so that a stop waits for the one under
  // way and the publisher never reaches an application that has gone.
  std::mutex target_mutex;
  app::AppContext* target = nullptr;

  // Under the mutex.
  void report() {
    if (revision != UINT64_MAX) ++revision;
    bool was_pending = notify_pending;
    notify_pending = true;
    // One wake-up per snapshot is enough: the publisher clears the flag when it copies the state,
    // and later reports join the pending one.
    if (!was_pending) changed.notify_one();
  }

  // The caller holds the mutex. Entries are grouped by source and stage in an ordered map, so two
  // batch entries in one stage become a single item with count 2, and pairs without entries are
  // absent.
  Snapshot snapshot_locked() const {
    Snapshot out{revision, {}, last_finished};
    std::map<std::pair<int, int>, std::uint32_t> counts;
    for (const auto& [n, e] : entries) {
      auto& c = counts[{static_cast<int>(e.source), static_cast<int>(e.stage)}];
      if (c != UINT32_MAX) ++c;
    }
    for (const auto& [key, count] : counts)
      out.active.emplace_back(static_cast<PrivacyActivitySource>(key.first),
                              static_cast<PrivacyActivityStage>(key.second), count);
    return out;
  }
};

// Never destroyed: the publisher thread waits on it until the process ends.
ActivityState& state() {
  static auto* instance = new ActivityState();
  return *instance;
}

// Wall-clock time, since the value is shown outside the process; the publisher's pacing uses the
// steady clock instead.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json snapshot_json(const Snapshot& s) {
  Json active = Json::array();
  for (const auto& [source, stage, count] : s.active) {
    Json item = Json::object();
    item["source"] = kSourceNames[static_cast<int>(source)];
    item["stage"] = kStageNames[static_cast<int>(stage)];
    item["count"] = count;
    active.push_back(std::move(item));
  }
  Json out = Json::object();
  out["revision"] = s.revision;
  out["active"] = std::move(active);
  if (s.last_finished) {
    Json last = Json::object();
    last["source"] = kSourceNames[static_cast<int>(s.last_finished->source)];
    last["engine"] = s.last_finished->uses_model ? "model" : "rules";
    last["outcome"] = kOutcomeNames[static_cast<int>(s.last_finished->outcome)];
    last["finished_at_ms"] = s.last_finished->finished_at_ms;
    out["last_finished"] = std::move(last);
  } else {
    out["last_finished"] = nullptr;
  }
  return out;
}

void publish_loop() {
  set_thread_name("privacy-activity-events");
  ActivityState& s = state();
  auto next_emission = std::chrono::steady_clock::now();
  std::uint64_t published = 0;
  std::unique_lock lock(s.mutex);
  for (;;) {
    // Tested before every wait, because a report made during an emission notifies nobody; the
    // differing revision is what reveals it.
    if (s.revision == published) {
      s.changed.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    // Changes inside the interval are merged. After an emission at 0 ms, changes at 40 and 90 ms
    // go out together at 250 ms, while a first change at 400 ms goes out at once.
    if (now < next_emission) {
      s.changed.wait_until(lock, next_emission);
      continue;
    }
    next_emission = now + kPublishInterval;
    // Cleared under the same lock as the copy, so a change after this snapshot notifies again.
    s.notify_pending = false;
    Snapshot snap = s.snapshot_locked();
    published = snap.revision;
    // Released before the target lock is taken: a slow emission does not block tickets, and the
    // two mutexes are not held together.
    lock.unlock();
    {
      std::lock_guard held(s.target_mutex);
      if (s.target) s.target->emit("privacy-management-activity-changed", snapshot_json(snap));
    }
    lock.lock();
  }
}

}  // namespace

PrivacyActivityTicket::PrivacyActivityTicket(PrivacyActivityTicket&& other) noexcept
    : number_(other.number_), armed_(other.armed_) {
  // The source must give up its claim, or its destructor would finish the entry the new ticket now
  // owns.
  other.armed_ = false;
}

PrivacyActivityTicket& PrivacyActivityTicket::operator=(PrivacyActivityTicket&& other) noexcept {
  if (this != &other) {
    // The entry this ticket held is closed first; overwriting its number would leave it counted as
    // active with no owner.
    if (armed_) privacy_activity_finish(*this, PrivacyActivityOutcome::kFailed);
    number_ = other.number_;
    armed_ = other.armed_;
    other.armed_ = false;
  }
  return *this;
}

PrivacyActivityTicket::~PrivacyActivityTicket() {
  // A ticket dropped by an early return or an exception counts as failed, so an entry does not
  // outlive its ticket.
  if (armed_) privacy_activity_finish(*this, PrivacyActivityOutcome::kFailed);
}

PrivacyActivityTicket privacy_activity_begin(PrivacyActivitySource source, PrivacyActivityStage stage) {
  ActivityState& s = state();
  std::lock_guard lock(s.mutex);
  // Zero and numbers still in use are passed over, which matters once the counter wraps.
  std::uint64_t number = s.next_ticket;
  while (s.entries.contains(number) || number == 0) ++number;
  s.next_ticket = number + 1;
  bool model = stage == PrivacyActivityStage::kModelWaiting || stage == PrivacyActivityStage::kModel;
  bool started = stage == PrivacyActivityStage::kRules || stage == PrivacyActivityStage::kModel;
  s.entries[number] = Entry{source, stage, model, started};
  s.report();
  return PrivacyActivityTicket(number);
}

void privacy_activity_set_stage(const PrivacyActivityTicket& ticket, PrivacyActivityStage stage) {
  ActivityState& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(ticket.number());
  // An unknown ticket or an unchanged stage causes no new revision and so no event.
  if (it == s.entries.end() || it->second.stage == stage) return;
  it->second.stage = stage;
  // The rules and committing stages leave both flags alone, so an entry that has reached the model
  // is still reported with the model engine while it commits.
  if (stage == PrivacyActivityStage::kModelWaiting) {
    it->second.uses_model = true;
    it->second.work_started = false;
  } else if (stage == PrivacyActivityStage::kModel) {
    it->second.uses_model = true;
    it->second.work_started = true;
  }
  s.report();
}

void privacy_activity_finish(PrivacyActivityTicket& ticket, PrivacyActivityOutcome outcome) {
  if (!ticket.armed()) return;
  // Disarmed ahead of the lookup, so a second finish or the destructor does nothing.
  ticket.disarm();
  ActivityState& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(ticket.number());
  if (it == s.entries.end()) return;
  // An entry begun at model_waiting and finished as completed without reaching the model is
  // recorded as failed.
  if (outcome == PrivacyActivityOutcome::kCompleted && !it->second.work_started) outcome = PrivacyActivityOutcome::kFailed;
  s.last_finished = LastFinished{it->second.source, it->second.uses_model, outcome, now_ms()};
  s.entries.erase(it);
  s.report();
}

Json privacy_activity_json() {
  ActivityState& s = state();
  Snapshot snap;
  {
    std::lock_guard lock(s.mutex);
    snap = s.snapshot_locked();
  }
  return snapshot_json(snap);
}

void privacy_activity_publisher_start(app::AppContext& app) {
  ActivityState& s = state();
  {
    std::lock_guard held(s.target_mutex);
    s.target = &app;
  }
  if (auto hooks = app.try_state<startup::LifecycleHooks>()) {
    std::lock_guard lock(hooks->mutex);
    hooks->stop_services.emplace_back("privacy activity events", [&s, target = &app] {
      std::lock_guard held(s.target_mutex);
      // Compared first, so a stop belonging to an earlier application leaves a newer target in
      // place.
      if (s.target == target) s.target = nullptr;
    });
  }
  static std::atomic<bool> started{false};
  // Later calls replace the target above but share the one running thread.
  if (started.exchange(true)) return;
  try {
    std::thread(publish_loop).detach();
  } catch (const std::system_error&) {
    started.store(false);  // a later call may try again
  }
}

}  // namespace tessmark::privacy_management
