// Received events: the filter that holds path-file changes until their file is here, the
// apply of a list with its bookkeeping and events, and the asset cleanup after it.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "lan_sync/session/session.h"
#include "lan_sync/wire/failure_code.h"
#include "records/record_sync.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/record_facets.h"
#include "support/hash.h"

namespace tessmark::lan_sync {

namespace {

const LanError kStorageChanged = LanError::described("数据格式错误：SYNC_STORAGE_CHANGED");

// The id of this device's own OCR record that `key` was minted for ("<peer id>:<id>").
std::optional<std::string> own_ocr_id(const std::string& peer_id, const std::string& key) {
  if (peer_id.empty() || key.size() <= peer_id.size() + 1 || !key.starts_with(peer_id) || key[peer_id.size()] != ':' ||
      key.find(":transfer-") != std::string::npos)
    return std::nullopt;
  return key.substr(peer_id.size() + 1);
}

void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void emit(app::AppContext* app, std::string_view name, const Json& payload) {
  if (!app) return;
  try {
    app->emit(name, payload, "main");
  } catch (...) {
  }
}

}  // namespace

void log_lan_asset_cleanup(storage::StorageState& store) {
  auto report = storage::asset_gc_collect(store, now_unix_ms());
  if (!report)
    std::fprintf(stderr, "LAN sync asset cleanup deferred: %s\n", report.error().display().c_str());
  else if (report->pending != 0)
    std::fprintf(stderr, "LAN sync asset cleanup pending: %llu file(s)\n",
                 static_cast<unsigned long long>(report->pending));
}

LanResult<std::vector<SyncEvent>> session_filter_delivered_events(LanSessionShared& shared,
                                                                  const std::vector<SyncEvent>& events,
                                                                  const SyncScope& scope,
                                                                  const std::vector<PeerInfo>& peers,
                                                                  SessionStore& session_store) {
  std::vector<SyncEvent> out;
  for (const SyncEvent& event : events) {
    SyncEvent copy = event;
    if (!copy.one_time && !sync_change_trim(scope, copy.change, sync_change_admitted(scope, copy.change))) continue;
    if (copy.change.record_kind != SyncRecordKind::kPathFile) {
      out.push_back(std::move(copy));
      continue;
    }
    bool start = false;
    // A file of a record this store holds is not fetched again: the change applies against
    // the copy held, and the hub is told it is here.
    const bool held = !copy.one_time && copy.change.created && copy.change.file &&
                      session_store.holds_received_path(copy.change.key);
    {
      std::lock_guard lock(shared.incoming_mutex);
      auto it = shared.incoming_file_table.find(copy.change.key);
      const std::string status = it == shared.incoming_file_table.end() ? "" : it->second.status;
      if (status == "saved" || status == "complete") {
        out.push_back(std::move(copy));
      } else if (status == "pending" || status == "receiving") {
        if (copy.change.favorite) it->second.event.change.favorite = copy.change.favorite;
      } else if (!copy.change.file) {
        out.push_back(std::move(copy));
      } else if (held) {
        copy.change.file.reset();
        out.push_back(std::move(copy));
        session_store.confirm_held_file(event.change.key);
      } else {
        IncomingFileEntry entry;
        const std::string& key = copy.change.key;
        if (auto colon = key.find(':'); colon != std::string::npos)
          for (const auto& p : peers)
            if (p.id == key.substr(0, colon)) {
              entry.peer_name = p.name;
              break;
            }
        entry.event = std::move(copy);
        const std::string k = entry.event.change.key;
        shared.incoming_file_table[k] = std::move(entry);
        start = true;
      }
    }
    if (start)
      if (auto r = session_store.start_incoming_file(event.change.key); !r) return std::unexpected(r.error());
  }
  return out;
}

ApplyResult lan_apply_received_change(LanSessionData& data, storage::StorageState& store, const SyncChange& change,
                                      SessionStore& session_store) {
  if (data.tables_dropped) return LanError::described("同步会话已关闭");
  if (auto r = storage::sync_id_validate(change.key); !r) return LanError::described(r.error().display());
  if (auto r = session_store.check_paste_text_limit(change); !r) return LanError::described(r.error().display());
  const LanError kKindFixed = LanError::described("同步记录类型不能改变");
  const bool in_ocr = data.ocr_by_key.contains(change.key);
  const bool in_paste = data.paste_by_key.contains(change.key);
  const bool in_path = data.path_by_key.contains(change.key);
  switch (change.record_kind) {
    case SyncRecordKind::kPathFile:
      if (in_ocr || in_paste) return kKindFixed;
      return session_store.apply_path(data, store, change);
    case SyncRecordKind::kPasteText:
    case SyncRecordKind::kPasteImage:
      if (in_path || in_ocr) return kKindFixed;
      return session_store.apply_paste(data, store, change);
    case SyncRecordKind::kOcr:
      if (in_path || in_paste) return kKindFixed;
      break;
  }
  std::string local_id;
  std::optional<RecordSnapshot> prior;
  auto entry = data.ocr_by_key.find(change.key);
  if (entry != data.ocr_by_key.end() && entry->second.state == SessionEntry::State::kEmptied) return {};
  if (entry != data.ocr_by_key.end() && entry->second.state == SessionEntry::State::kRecorded) {
    local_id = entry->second.local_id;
    prior = entry->second.baseline;
  } else if (auto own = own_ocr_id(data.device_id, change.key)) {
    // This device's own record from a launch whose bookkeeping is gone: the key names it.
    local_id = std::move(*own);
  } else {
    if (!change.created) return {};
    local_id = lan_ocr_local_id(change.key);
  }
  std::vector<std::string> created_files;
  auto applied = session_store.apply_ocr(store, local_id, prior, change, created_files);
  if (!applied) {
    for (const auto& f : created_files) std::remove(f.c_str());
    return lan_store_failure(applied.error());
  }
  if (applied->already_present) {
    data.ocr_key_by_id[local_id] = change.key;
    data.ocr_by_key[change.key] = SessionEntry{local_id, SessionEntry::State::kEmptied, std::nullopt};
    return {};
  }
  data.ocr_key_by_id[local_id] = change.key;
  data.pending_ocr_updates.insert(local_id);
  data.ocr_by_key[change.key] = SessionEntry{local_id, SessionEntry::State::kRecorded, applied->state};
  if (!applied->outcome) return {};
  LanApplyOutcome out = std::move(*applied->outcome);
  out.record_id = local_id;
  out.kind = 0;
  return out;
}

namespace {

// Received changes apply in groups that share one write transaction (each change its own
// savepoint inside it): a group ends after this many changes, before a path reference
// (which settles its staged file after its own commit) and at the end of the list.
constexpr std::size_t kChangesPerTransaction = 200;

const LanError kStorageFull = LanFailure::kStorageFull;

// An applied change whose summary waits for its group's commit.
struct AppliedChange {
  LanApplyOutcome outcome;
  bool one_time = false;
  std::string key;
  std::optional<std::string> file_name;
  UnsentParts met_own;  // parts this device sent lately that the change holds otherwise
};

// The open group: its transaction and how to undo the session's bookkeeping (what the group
// changed in the session data, noted entry by entry as it changes).
struct ApplyGroup {
  std::unique_ptr<records::RecordWriteBatch> batch;
  std::unique_ptr<UndoJournal> data_before;
  std::unique_ptr<SessionStore::SavedBookkeeping> restore_side;
  std::size_t changes = 0;
  std::vector<AppliedChange> applied;
};

}  // namespace

namespace {

// The record of `change` here: its kind and local id.
std::optional<std::pair<std::string, std::string>> local_record(const LanSessionData& data, const SyncChange& change) {
  const auto local = [&](const auto& by_key) -> std::optional<std::string> {
    if (auto it = by_key.find(change.key); it != by_key.end()) return it->second.local_id;
    return std::nullopt;
  };
  const char* kind = change.record_kind == SyncRecordKind::kOcr        ? "ocr"
                     : change.record_kind == SyncRecordKind::kPathFile ? "path_ref"
                                                                       : "paste";
  const auto id = change.record_kind == SyncRecordKind::kOcr        ? local(data.ocr_by_key)
                  : change.record_kind == SyncRecordKind::kPathFile ? local(data.path_by_key)
                                                                    : local(data.paste_by_key);
  if (!id) return std::nullopt;
  return std::pair{std::string(kind), *id};
}

// The kind of an applied record as the window names it.
const char* outcome_kind(const LanApplyOutcome& o) { return o.kind == 0 ? "ocr" : o.kind == 3 ? "path_ref" : "paste"; }

// The window's notice of a note that lost: `other` the other device's note, `lost` the one
// kept as a version.
Json note_conflict_notice(const std::string& kind, const std::string& record_id, const std::string& other,
                          const std::string& lost, bool own_lost) {
  return Json{{"kind", kind}, {"recordId", record_id}, {"otherNote", other}, {"lostNote", lost}, {"ownEditLost", own_lost}};
}

// A note that lost a conflict: kept beside its record, and the user told on this device.
struct LostNote {
  std::string kind, record_id, content;
};

// The other device's note yielded to the later one made here.
void note_conflict(const LanSessionData& data, const SyncChange& change, const std::string& their_note, Json& out,
                   std::vector<LostNote>& lost) {
  // The echo of a note sent from here is no other device's edit.
  if (auto sent = data.sent_parts.find(change.key); sent != data.sent_parts.end() &&
      std::find(sent->second.notes.begin(), sent->second.notes.end(), their_note) != sent->second.notes.end())
    return;
  auto record = local_record(data, change);
  if (!record) return;
  out.push_back(note_conflict_notice(record->first, record->second, their_note, their_note, false));
  lost.push_back({record->first, record->second, their_note});
}

// Another device's note over one made here lately, written without it: which one stays is
// told once the next answer is in (settle_note_meetings).
void note_meeting(LanSessionData& data, const SyncChange& change, const std::string& their_note) {
  auto own = data.own_notes.find(change.key);
  if (own == data.own_notes.end() || own->second.first == their_note ||
      SteadyClock::now() - own->second.second > kOwnNoteWindow)
    return;
  // A note of ours that came back from the other side is no conflict either.
  if (auto sent = data.sent_parts.find(change.key); sent != data.sent_parts.end() &&
      std::find(sent->second.notes.begin(), sent->second.notes.end(), their_note) != sent->second.notes.end())
    return;
  const auto same = [&](const LanSessionData::NoteMeeting& m) {
    return m.key == change.key && m.theirs == their_note && m.own_sent == own->second.second;
  };
  if (std::ranges::any_of(data.note_meetings, same) || std::ranges::any_of(data.told_meetings, same)) return;
  auto record = local_record(data, change);
  if (!record || data.note_meetings.size() >= 256) return;
  data.note_meetings.push_back({record->first, record->second, change.key, own->second.first, their_note, own->second.second});
}

// The meetings of an earlier answer. One whose own note went out again since is left to the
// coordinator's order (the other side tells); otherwise the stored note decides: the other's
// took the place of this device's (told as this device's edit lost), or this device's stayed.
void settle_note_meetings(LanSessionData& data, storage::StorageState& store, Json& out, std::vector<LostNote>& lost) {
  std::vector<LanSessionData::NoteMeeting> meetings = std::move(data.note_meetings);
  data.note_meetings.clear();
  const auto now = SteadyClock::now();
  std::erase_if(data.told_meetings, [&](const auto& m) { return now - m.own_sent > kOwnNoteWindow; });
  for (const auto& m : meetings) {
    auto own = data.own_notes.find(m.key);
    if (own != data.own_notes.end() && own->second.second != m.own_sent) continue;
    auto kind = storage::record_kind_from_text(m.kind);
    if (!kind) continue;
    // On the write connection, where the apply committed; it only reads.
    auto stored = records::record_write_transaction(store, storage::CommitSync::kDeferred, [&](storage::Connection& conn) {
      return records::record_note_content_read(conn, *kind, m.record_id);
    });
    if (!stored || !*stored) continue;
    const bool own_lost = **stored == m.theirs;
    if (!own_lost && **stored != m.own) continue;
    out.push_back(note_conflict_notice(m.kind, m.record_id, m.theirs, own_lost ? m.own : m.theirs, own_lost));
    lost.push_back({m.kind, m.record_id, own_lost ? m.own : m.theirs});
    if (data.told_meetings.size() < 256) data.told_meetings.push_back(m);
  }
}

// The parts of `change` that differ from what this device sent of them within
// kOwnNoteWindow: written without this device's edit.
UnsentParts parts_met_own(const LanSessionData& data, const SyncChange& change) {
  UnsentParts met;
  auto own = data.own_parts.find(change.key);
  if (own == data.own_parts.end()) return met;
  const auto now = SteadyClock::now();
  const auto differs = [&](const auto& mine, const auto& theirs) {
    return mine && theirs && now - mine->at <= kOwnNoteWindow && mine->value != *theirs;
  };
  const SyncOrganization* o = change.organization ? &*change.organization : nullptr;
  met.favorite = differs(own->second.favorite, change.favorite);
  if (!o) return met;
  met.group = differs(own->second.group, o->group);
  met.tags = differs(own->second.tags, o->tags);
  met.pins = differs(own->second.pins, o->pins);
  return met;
}

// The window's notice of a record whose favourite, group, tags or pins edited here gave way
// to another device's: which parts, with the record's kind and id.
std::optional<Json> parts_replaced_notice(const LanApplyOutcome& o, const UnsentParts& met) {
  const TakenParts& t = o.taken;
  Json parts = Json::array();
  if (t.over_edit.favorite || (t.taken.favorite && met.favorite)) parts.push_back("favorite");
  if (t.over_edit.group || (t.taken.group && met.group)) parts.push_back("group");
  if (t.over_edit.pins || (t.taken.pins && met.pins)) parts.push_back("pins");
  if (t.over_edit.tags || (t.taken.tags && met.tags)) parts.push_back("tags");
  if (parts.empty()) return std::nullopt;
  return Json{{"kind", outcome_kind(o)}, {"recordId", o.record_id}, {"parts", parts}};
}

void keep_lost_notes(storage::StorageState& store, const std::vector<LostNote>& lost) {
  if (lost.empty()) return;
  auto kept = records::record_write_transaction(store, storage::CommitSync::kDeferred,
                                                [&](storage::Connection& conn) -> storage::StorageResult<void> {
                                                  for (const LostNote& n : lost) {
                                                    auto kind = storage::record_kind_from_text(n.kind);
                                                    if (!kind) continue;
                                                    if (auto r = records::record_note_keep_version(conn, *kind, n.record_id, n.content); !r)
                                                      return r;
                                                  }
                                                  return {};
                                                });
  // The notice still gives the note's text.
  if (!kept) std::fprintf(stderr, "LAN sync could not keep a note that lost a conflict: %s\n", kept.error().display().c_str());
}

}  // namespace

LanResult<std::uint64_t> lan_handle_received_transfer(LanSessionData& data, storage::StorageState& store,
                                                      const std::string& database_path,
                                                      const std::vector<SyncEvent>& events, const SyncScope& scope,
                                                      app::AppContext* app, SessionStore& session_store) {
  if (events.empty()) {
    if (!lan_session_check_store(store, database_path)) return std::unexpected(kStorageChanged);
    log_lan_asset_cleanup(store);
    if (!data.note_meetings.empty()) {
      Json told = Json::array();
      std::vector<LostNote> lost;
      settle_note_meetings(data, store, told, lost);
      keep_lost_notes(store, lost);
      for (const Json& conflict : told) emit(app, "lan-sync-note-conflict", conflict);
    }
    return 0;
  }
  if (!lan_session_check_store(store, database_path)) return std::unexpected(kStorageChanged);
  std::vector<std::string> received, created_images, received_paste, created_paste, received_path, created_path,
      archived;
  bool auxiliary = false, synced_clipboard = false;
  int content_kind = 255;
  std::optional<LanError> first_error;
  std::vector<ClipboardCandidate> candidates;
  std::vector<ReceivedFileEntry> file_entries;

  // Notes of the group that yielded to one made here while the group could not have it.
  Json notes_met_away = Json::array();
  Json parts_replaced = Json::array();
  auto summarise = [&](const AppliedChange& a) {
    const LanApplyOutcome& o = a.outcome;
    if (!a.one_time)
      if (auto notice = parts_replaced_notice(o, a.met_own)) parts_replaced.push_back(std::move(*notice));
    if (o.lost_note && !o.lost_note->empty())
      notes_met_away.push_back(note_conflict_notice(outcome_kind(o), o.record_id, *o.lost_note, *o.lost_note, false));
    if (o.created) content_kind = o.kind == 0 ? 0 : o.kind == 3 ? 2 : 1;
    if (o.synced_clipboard) synced_clipboard = true;
    auto path = session_store.resolve_clipboard_path(store, o);
    if (!path && !a.one_time)
      std::fprintf(stderr, "Could not resolve a synced clipboard path: %s\n", path.error().display().c_str());
    if (path && *path && a.one_time) {
      std::string name = a.file_name ? *a.file_name : std::filesystem::path(**path).filename().string();
      file_entries.push_back(ReceivedFileEntry{a.key, **path, std::move(name)});
    } else if (path && *path) {
      candidates.push_back(ClipboardCandidate{**path, o.kind});
    }
    if (o.kind == 0) {
      received.push_back(o.record_id);
      if (o.created) created_images.push_back(o.record_id);
    } else if (o.kind == 3) {
      received_path.push_back(o.record_id);
      if (o.created) created_path.push_back(o.record_id);
      auxiliary = true;
    } else {
      received_paste.push_back(o.record_id);
      if (o.created) created_paste.push_back(o.record_id);
      auxiliary = true;
    }
    for (const auto& id : o.archived_ids) archived.push_back(id);
    if (o.counter_a || o.counter_b) auxiliary = true;
  };

  ApplyGroup group;
  // Commits the open group; its changes count as received only once they are stored.
  auto close_group = [&]() {
    if (!group.batch) return;
    auto committed = group.batch->commit();
    if (!committed) {
      lan_remove_created_files(group.batch->published_files());
      if (group.data_before) group.data_before->undo();
      if (group.restore_side) group.restore_side->restore();
      if (!first_error) first_error = lan_store_failure(committed.error());
    } else {
      for (const AppliedChange& a : group.applied) summarise(a);
    }
    group = ApplyGroup{};
  };
  auto open_group = [&]() -> bool {
    if (group.batch) return true;
    auto batch = records::RecordWriteBatch::begin(store, storage::CommitSync::kDeferred);
    if (!batch) {
      first_error = lan_store_failure(batch.error());
      return false;
    }
    if (!*batch) return true;  // the store cannot batch: every change commits alone
    group.data_before = std::make_unique<UndoJournal>();
    lan_session_data_journal(data, *group.data_before);
    group.restore_side = session_store.remember_bookkeeping();
    group.batch = std::move(*batch);
    return true;
  };

  // Notes another device edited at the same time as this one, whose edit yielded to the
  // later one made here: the user is told what the other edit said.
  Json note_conflicts = Json::array();
  std::vector<LostNote> lost_notes;
  // What earlier answers left to tell; this answer's meetings wait for the next one.
  settle_note_meetings(data, store, note_conflicts, lost_notes);
  const auto note_of = [](const SyncChange& c) { return c.organization ? c.organization->note : std::nullopt; };
  for (const SyncEvent& event : events) {
    SyncChange copy = event.change;
    if (event.one_time && (!copy.created || copy.key.find(":transfer-") == std::string::npos)) {
      first_error = LanFailure::kInvalidData;
      break;
    }
    if (event.one_time) {
      if (data.one_time_keys.contains(copy.key)) continue;
    } else {
      if (!sync_change_trim(scope, copy, sync_change_admitted(scope, copy))) continue;
      const std::optional<std::string> their_note = note_of(copy);
      const bool kept = session_drop_superseded_parts(data, event.sequence, copy);
      if (their_note && !note_of(copy)) note_conflict(data, copy, *their_note, note_conflicts, lost_notes);
      if (!kept) continue;
      if (their_note && note_of(copy)) note_meeting(data, copy, *their_note);
    }
    const UnsentParts met_own = event.one_time ? UnsentParts{} : parts_met_own(data, copy);
    if (copy.record_kind == SyncRecordKind::kPathFile || group.changes >= kChangesPerTransaction) close_group();
    if (first_error) break;
    if (copy.record_kind != SyncRecordKind::kPathFile && !open_group()) break;
    ApplyResult result = lan_apply_received_change(data, store, copy, session_store);
    if (auto* e = std::get_if<LanError>(&result)) {
      first_error = *e;
      break;
    }
    if (event.one_time) {
      if (auto* o = std::get_if<LanApplyOutcome>(&result); o && o->kind == 0) data.known_ocr_ids.insert(o->record_id);
      auto note = [&](auto& by_key, auto& known) {
        if (auto it = by_key.find(copy.key); it != by_key.end()) known.insert(it->second.local_id);
      };
      if (copy.record_kind == SyncRecordKind::kOcr) note(data.ocr_by_key, data.known_ocr_ids);
      else if (copy.record_kind == SyncRecordKind::kPathFile) note(data.path_by_key, data.known_path_ids);
      else note(data.paste_by_key, data.known_paste_ids);
      data.one_time_keys.insert(copy.key);
    }
    auto* o = std::get_if<LanApplyOutcome>(&result);
    if (group.batch) ++group.changes;
    if (!o) continue;
    AppliedChange a{std::move(*o), event.one_time, copy.key,
                    copy.file ? std::optional<std::string>(copy.file->name) : std::nullopt, met_own};
    if (group.batch) group.applied.push_back(std::move(a));
    else summarise(a);
  }
  if (first_error && first_error->is(LanFailure::kStorageFull)) {
    // A full disk: the open group goes back whole (its files with it) and nothing counts
    // as received, so the batch is asked for again once there is room.
    if (group.batch) {
      const std::vector<std::string> published = group.batch->published_files();
      group.batch.reset();
      lan_remove_created_files(published);
      if (group.data_before) group.data_before->undo();
      if (group.restore_side) group.restore_side->restore();
    }
    group = ApplyGroup{};
    first_error = kStorageFull;
  }
  // Changes before a failed one stay applied: their group still commits.
  close_group();
  keep_lost_notes(store, lost_notes);
  // What was committed, also before a failed change, is made durable before the batch is
  // acknowledged (the cursor moves only after this answers).
  if (auto ok = session_store.sync_applied(store); !ok && !first_error) first_error = ok.error();
  if (first_error && first_error->is(LanFailure::kStorageFull)) first_error = kStorageFull;
  for (auto* list : {&received, &received_paste, &created_paste, &received_path, &created_path, &archived})
    sort_unique(*list);
  log_lan_asset_cleanup(store);
  const ReceivedClipboardSeams clipboard =
      session_store.clipboard ? *session_store.clipboard : received_clipboard_seams(app);
  // The window plays the receive sound for synced records when the user switched it on.
  if (!first_error && synced_clipboard && clipboard.settings && clipboard.emit)
    if (auto s = clipboard.settings(); s && s->lan_sync_receive_sound_enabled)
      clipboard.emit("lan-sync-received", Json{{"receivedAt", now_unix_ms()}});
  if (content_kind != 255) {
    static constexpr const char* kNames[] = {"image", "paste", "path"};
    emit(app, "workspace-content-added", Json{{"workspace", kNames[content_kind]}, {"source", "background"}});
  }
  if (!candidates.empty() || !file_entries.empty()) {
    lan_synced_clipboard_phase(clipboard, candidates, scope);
    for (const ReceivedFileEntry& entry : file_entries) lan_one_time_file_step(clipboard, data, entry);
  }
  if (!received.empty() || !received_paste.empty() || !received_path.empty())
    emit(app, "lan-sync-history-changed",
         Json{{"receivedIds", received},
              {"createdImageIds", created_images},
              {"receivedPasteIds", received_paste},
              {"createdPasteIds", created_paste},
              {"receivedPathIds", received_path},
              {"createdPathIds", created_path},
              {"archivedIds", archived},
              {"auxiliaryChanged", auxiliary}});
  for (const Json& conflict : note_conflicts) emit(app, "lan-sync-note-conflict", conflict);
  for (const Json& conflict : notes_met_away) emit(app, "lan-sync-note-conflict", conflict);
  for (const Json& replaced : parts_replaced) emit(app, "lan-sync-parts-replaced", replaced);
  if (first_error) return std::unexpected(*first_error);
  return received.size() + received_paste.size() + received_path.size();
}

LanResult<std::uint64_t> session_process_inbound_queue(LanSessionShared& shared, const std::string& key,
                                                       LanSessionData& data, app::AppContext* app,
                                                       const SyncScope& scope, SessionStore& session_store) {
  SyncEvent event;
  {
    std::lock_guard lock(shared.incoming_mutex);
    auto it = shared.incoming_file_table.find(key);
    if (it == shared.incoming_file_table.end()) return lan_fail(LanFailure::kFileNotReady);
    event = it->second.event;
  }
  if (shared.stop_flag && shared.stop_flag->load()) return lan_fail(LanFailure::kStopped);
  if (!scope.flag("files") && !event.one_time) return lan_fail(LanFailure::kTransferCancelled);
  auto count =
      lan_handle_received_transfer(data, *shared.store, shared.database_path, {event}, scope, app, session_store);
  if (!count) return count;
  {
    // Saved entries leave the table: a redelivery then applies directly (the applier
    // is idempotent per key), and the table never grows past the files in flight.
    std::lock_guard lock(shared.incoming_mutex);
    shared.incoming_file_table.erase(key);
  }
  {
    std::lock_guard lock(shared.incoming_queue_mutex);
    std::erase_if(shared.incoming_file_queue, [&](const auto& e) { return e.first == key; });
  }
  return count;
}

}  // namespace tessmark::lan_sync
