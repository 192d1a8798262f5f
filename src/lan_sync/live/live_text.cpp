// The live-text slot, versions and the poll loop.
#include "lan_sync/live/live_text.h"

#include <chrono>
#include <thread>

#include "support/text.h"

namespace tessmark::lan_sync {

namespace {

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The answer must be about this device and hold only texts between the two cursors.
bool answer_is_valid(const Response& r, const std::string& local_peer_id, std::uint64_t sent_cursor) {
  if (!r.live_cursor || r.peer_id != local_peer_id || *r.live_cursor < sent_cursor) return false;
  for (const LiveText& t : r.live_texts)
    if (t.version <= sent_cursor || t.version > *r.live_cursor || t.source_peer_id == local_peer_id) return false;
  return true;
}

}  // namespace

std::optional<StoredLiveText> LiveTextSlot::store(const LiveText& entry, bool history_saved) {
  std::lock_guard lock(mutex_);
  if (held_ && held_->entry.version >= entry.version) return std::nullopt;
  held_ = StoredLiveText{entry, unix_ms_now(), history_saved};
  return held_;
}

std::optional<StoredLiveText> LiveTextSlot::get() const {
  std::lock_guard lock(mutex_);
  return held_;
}

Json serialize_live_text_payload(const StoredLiveText& p) {
  return Json{{"version", p.entry.version},
              {"text", p.entry.text},
              {"sourcePeerId", p.entry.source_peer_id},
              {"sourceName", p.entry.source_name},
              {"historySaved", p.history_saved},
              {"receivedAt", p.received_at_ms}};
}

std::uint64_t next_live_text_version(std::uint64_t& last, std::int64_t now_unix_ms) {
  const std::uint64_t now = now_unix_ms < 1 ? 1 : static_cast<std::uint64_t>(now_unix_ms);
  const std::uint64_t next = std::max(now, last == UINT64_MAX ? last : last + 1);
  last = next;
  return next;
}

bool live_text_is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

void lan_live_text_poll_loop(const std::string& local_peer_id, LiveTextSlot& slot, const StopFlag& stop,
                             const LivePollSeams& seams) {
  std::uint64_t live_cursor = 0;
  std::uint64_t highest_change_cursor = 0;
  std::vector<PeerInfo> peers_shown;
  bool first = true;
  while (!stop->load()) {
    auto answer = seams.poll(live_cursor);
    if (stop->load()) return;
    std::optional<LanError> error;
    if (!answer)
      error = answer.error();
    else if (answer->error && !answer->error->text().empty())
      error = *answer->error;
    if (!error) {
      if (answer->cursor > highest_change_cursor) {
        highest_change_cursor = answer->cursor;
        if (seams.sync_now) seams.sync_now();
      }
      if (!answer_is_valid(*answer, local_peer_id, live_cursor)) error = LanError(LanFailure::kInvalidResponse);
    }
    if (error) {
      if (!stop->load() && seams.fail) seams.fail(*error);
      return;
    }
    LiveRecordOutcome recorded;
    if (!answer->live_texts.empty() && seams.record) {
      auto done = seams.record(answer->live_texts);
      if (stop->load()) return;
      if (!done) {
        if (seams.fail) seams.fail(done.error());
        return;
      }
      recorded = std::move(*done);
    }
    if (!answer->live_texts.empty())
      if (auto payload = slot.store(answer->live_texts.back(), recorded.item_present); payload && seams.changed) {
        payload->newly_saved = recorded.newly_saved;
        seams.changed(*payload);
      }
    if (!recorded.received_paste_ids.empty() && seams.history_changed) seams.history_changed(recorded);
    // Only what changed goes to the status: a quiet group costs no event four times a second.
    if ((first || !answer->live_texts.empty() || answer->peers != peers_shown) && seams.touch_status)
      seams.touch_status(answer->live_texts.size(), answer->peers);
    first = false;
    peers_shown = answer->peers;
    live_cursor = *answer->live_cursor;
    for (int i = 0; i < 5 && !stop->load(); ++i) std::this_thread::sleep_for(kLivePollPause / 5);
  }
}

}  // namespace tessmark::lan_sync
