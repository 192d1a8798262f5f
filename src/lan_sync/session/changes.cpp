// Pure steps on changes: the admission of a received change under its receiving scope
// (the trim itself is wire/scope_rules.h's), and the cut of outgoing changes into batches.
#include <algorithm>
#include <limits>
#include <thread>

#include "lan_sync/session/session.h"

namespace tessmark::lan_sync {

namespace {

struct KindFlags {
  bool admitted;
  bool group, pins, tags, note, favorite;
};

KindFlags kind_flags(const SyncScope& s, SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::kOcr:
      return {s.flag("images"), s.flag("groups"), s.flag("pins"), s.flag("tags"), s.flag("notes"), s.flag("favorites")};
    case SyncRecordKind::kPasteText:
    case SyncRecordKind::kPasteImage: {
      const bool own = kind == SyncRecordKind::kPasteText ? s.flag("pasteText") : s.flag("pasteImages");
      return {s.flag("paste") && own, s.flag("pasteGroups"), s.flag("pastePins"), s.flag("pasteTags"),
              s.flag("pasteNotes"), s.flag("pasteFavorites")};
    }
    case SyncRecordKind::kPathFile:
      return {s.flag("files"), s.flag("fileGroups"), s.flag("filePins"), s.flag("fileTags"), s.flag("fileNotes"),
              s.flag("fileFavorites")};
  }
  return {};
}

bool clipboard_flag(const SyncScope& s, SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::kOcr: return s.flag("clipboardCollected");
    case SyncRecordKind::kPasteText:
    case SyncRecordKind::kPasteImage: return s.flag("pasteClipboardCollected");
    case SyncRecordKind::kPathFile: return s.flag("fileClipboardCollected");
  }
  return false;
}

// The parts a change carries, in the order of SentParts.
std::array<bool, kSentPartCount> carried_parts(const SyncChange& c) {
  const SyncOrganization* o = c.organization ? &*c.organization : nullptr;
  return {c.timestamp.has_value(),         c.content.has_value(),          c.text.has_value(),
          c.image.has_value(),             c.favorite.has_value(),         c.annotation.has_value(),
          o && o->group.has_value(),       o && o->tags.has_value(),       o && o->note.has_value(),
          o && o->pins.has_value()};
}

void drop_part(SyncChange& c, std::size_t at) {
  switch (at) {
    case 0: c.timestamp.reset(); break;
    case 1: c.content.reset(); break;
    case 2: c.text.reset(); break;
    case 3: c.image.reset(); break;
    case 4: c.favorite.reset(); break;
    case 5: c.annotation.reset(); break;
    case 6: c.organization->group.reset(); break;
    case 7: c.organization->tags.reset(); break;
    case 8: c.organization->note.reset(); break;
    case 9: c.organization->pins.reset(); break;
  }
}

bool one_time_key(const std::string& key) { return key.find(":transfer-") != std::string::npos; }

const std::int64_t launched_ms = now_unix_ms();

template <class T>
void own_part(std::optional<OwnPart<T>>& part, const std::optional<T>& sent, SteadyClock::time_point now) {
  if (sent) part = OwnPart<T>{*sent, now};
}

void note_own_parts(LanSessionData& data, const SyncChange& change) {
  // A record's first send states its parts; it edits none of them.
  if (change.created) return;
  const SyncOrganization* o = change.organization ? &*change.organization : nullptr;
  if (!change.favorite && !(o && (o->group || o->tags || o->pins))) return;
  const auto now = SteadyClock::now();
  if (data.own_parts.size() >= 256)
    std::erase_if(data.own_parts, [&](const auto& e) {
      const OwnParts& p = e.second;
      const auto old = [&](const auto& part) { return !part || now - part->at > kOwnNoteWindow; };
      return old(p.favorite) && old(p.group) && old(p.tags) && old(p.pins);
    });
  OwnParts& own = data.own_parts[change.key];
  own_part(own.favorite, change.favorite, now);
  if (!o) return;
  own_part(own.group, o->group, now);
  own_part(own.tags, o->tags, now);
  own_part(own.pins, o->pins, now);
}

}  // namespace

bool session_sent_again_after_start(const SyncChange& change) {
  return change.created && change.timestamp && *change.timestamp < launched_ms;
}

void session_note_sent_changes(LanSessionData& data, const std::vector<SyncChange>& sent, std::uint64_t answered) {
  if (answered == 0) return;
  for (const SyncChange& change : sent) {
    if (one_time_key(change.key) || session_sent_again_after_start(change)) continue;
    const auto carried = carried_parts(change);
    if (std::none_of(carried.begin(), carried.end(), [](bool b) { return b; })) continue;
    SentParts& parts = data.sent_parts[change.key];
    for (std::size_t at = 0; at < kSentPartCount; ++at)
      if (carried[at]) parts.answered[at] = std::max(parts.answered[at], answered);
    // An empty note (a new record's, or one removed) is nothing to keep.
    if (change.organization && change.organization->note && !change.organization->note->empty()) {
      const auto now = SteadyClock::now();
      if (data.own_notes.size() >= 256)
        std::erase_if(data.own_notes, [&](const auto& e) { return now - e.second.second > kOwnNoteWindow; });
      data.own_notes[change.key] = {*change.organization->note, now};
    }
    note_own_parts(data, change);
    if (change.organization && change.organization->note && parts.notes.size() < 16 &&
        std::find(parts.notes.begin(), parts.notes.end(), *change.organization->note) == parts.notes.end())
      parts.notes.push_back(*change.organization->note);
  }
}

void session_forget_sent_changes(LanSessionData& data, std::uint64_t cursor) {
  std::erase_if(data.sent_parts, [cursor](const auto& entry) {
    return std::all_of(entry.second.answered.begin(), entry.second.answered.end(),
                       [cursor](std::uint64_t a) { return a <= cursor; });
  });
}

std::unordered_map<std::string, SentParts> session_note_changes_still_to_send(LanSessionData& data,
                                                                              const std::vector<SyncChange>& later) {
  auto before = data.sent_parts;
  session_note_sent_changes(data, later, std::numeric_limits<std::uint64_t>::max());
  return before;
}

bool session_drop_superseded_parts(const LanSessionData& data, std::uint64_t sequence, SyncChange& change) {
  auto it = data.sent_parts.find(change.key);
  if (it == data.sent_parts.end()) return true;
  const auto carried = carried_parts(change);
  bool dropped = false;
  for (std::size_t at = 0; at < kSentPartCount; ++at) {
    const std::uint64_t answered = it->second.answered[at];
    if (!carried[at] || answered == 0 || sequence > answered) continue;
    drop_part(change, at);
    dropped = true;
  }
  if (!dropped) return true;
  // Only the record's own device announces it: a new record here that was sent since is
  // this device's own.
  if (change.created) return false;
  const auto left = carried_parts(change);
  return change.file.has_value() || std::any_of(left.begin(), left.end(), [](bool b) { return b; });
}

bool sync_change_admitted(const SyncScope& scope, const SyncChange& change) {
  if (!kind_flags(scope, change.record_kind).admitted) return false;
  if (!change.collected || clipboard_flag(scope, change.record_kind)) return true;
  return change.organization && change.organization->selected.has_value();
}

std::optional<std::uint64_t> sync_change_written_length(const SyncChange& change) {
  // The wire writer itself, so the count equals the bytes sent; only one change's text
  // exists at a time.
  BoundedJsonWriter w(kJsonBudget);
  if (!sync_change_serialize(w, change)) return std::nullopt;
  return w.text().size();
}

LanResult<std::vector<std::vector<SyncChange>>> chunk_sync_changes(std::vector<SyncChange> changes,
                                                                   std::uint64_t limit) {
  std::vector<std::vector<SyncChange>> batches;
  std::vector<SyncChange> current;
  std::uint64_t running = 2;  // the brackets
  for (auto& change : changes) {
    const auto length = sync_change_written_length(change);
    if (!length) return lan_fail(LanFailure::kInvalidData);
    if (*length >= limit - 1) return lan_fail(LanFailure::kMessageTooLarge);
    if (!current.empty() && (current.size() >= kBatchChanges || running + *length >= limit)) {
      batches.push_back(std::move(current));
      current.clear();
      running = 2;
    }
    running += *length + (current.empty() ? 0 : 1);
    current.push_back(std::move(change));
  }
  if (!current.empty() || batches.empty()) batches.push_back(std::move(current));
  return batches;
}

std::uint64_t exchange_batch_limit(const std::string& peer_id, const std::optional<ScopeChange>& change) {
  // The envelope at its widest (largest numbers, empty change list); the 75,481,088-byte
  // bound leaves 16 KB for it, which a patch with a long selection rule can pass.
  Exchange widest{peer_id, UINT64_MAX, UINT64_MAX, {}, std::nullopt, std::nullopt};
  if (change) {
    widest.interval_seconds = change->interval_seconds;
    widest.scope = change->patch;
  }
  auto envelope = request_json(widest);
  if (!envelope) return 0;
  const std::uint64_t room = kJsonBudget - (envelope->size() - 2);
  return std::min(kBatchJsonLimit, room);
}

LanStatus queue_outgoing_files(LanSessionShared& shared, std::vector<FileItem> items,
                               const std::function<void(LanSessionShared&)>& send_worker) {
  if (items.empty()) return {};
  {
    std::lock_guard lock(shared.outgoing_mutex);
    for (auto& item : items) shared.outgoing_file_queue.push_back(std::move(item));
  }
  if (shared.send_worker_running.exchange(true)) return {};
  if (!send_worker) {
    // No file sender yet: the items wait in the queue; the flag goes down so that the
    // sender, once plugged, is started by the next call.
    shared.send_worker_running.store(false);
    return {};
  }
  std::lock_guard lock(shared.handles_mutex);
  shared.worker_handles.emplace_back([&shared, send_worker] { send_worker(shared); });
  return {};
}

}  // namespace tessmark::lan_sync
