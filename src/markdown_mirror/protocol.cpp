// The write protocol of mirror files: every change is announced in the entry's `pending` and
// saved first, then carried out with digest checks before and after, then recorded in
// `files`. Replaced and retired files go to the trash; a file the user changed is a conflict.
#include "markdown_mirror/mirror_internal.h"
#include "platform/folder_entries.h"
#include "support/hash.h"

namespace tessmark::markdown_mirror {

namespace {

struct TrashSlot {
  std::string relative, absolute;
};

// The random token gives each slot its own folder, so repeated versions of notes/a.md lie apart as
// .trash/TOKEN/notes/a.md, with the original path kept below the token.
MirrorResult<TrashSlot> trash_slot(const std::string& root, const std::string& relative) {
  auto token = mirror_random_token();
  if (!token) return mirror_fail(token.error());
  TrashSlot slot{".trash/" + *token + "/" + relative, {}};
  auto path = mirror_safe_join(root, slot.relative, true);
  if (!path) return mirror_fail(path.error());
  slot.absolute = *path;
  return slot;
}

bool digests_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Moves the checked file at `target` to `trash`; when it changed on the way, it is copied back.
MirrorResult<void> move_to_trash(const std::string& target, const TrashSlot& trash, const std::string& current) {
  if (path_exists_no_follow(trash.absolute)) return mirror_fail(kConflict);
  if (auto e = platform::rename_no_replace(target, trash.absolute)) return mirror_fail(os_text(e));
  // The digest is taken again after the rename, because the file could have been edited between
  // the caller's last check and the move. Only bytes that hash to `current` count as trashed.
  auto moved = mirror_file_digest(trash.absolute);
  if (!moved) return mirror_fail(moved.error());
  if (*moved && **moved == current) return {};
  // The changed bytes go back as a new file while the trash keeps its copy. The result is a
  // conflict even when this works, so the caller stops before writing.
  if (auto back = mirror_file_copy_new(trash.absolute, target); !back) return back;
  return mirror_fail(kConflict);
}

// Guarded placement shared by pages and staged attachments; `put` puts the new bytes in
// place without replacing anything.
MirrorResult<WriteOutcome> guarded_place(const std::string& root, const std::string& state_dir, Entry& entry,
                                         const std::string& relative, const std::string& next_digest,
                                         const std::function<MirrorResult<void>(const std::string&)>& put) {
  // Reads the current digest, compares it with the recorded one, saves `pending`, checks the
  // digest again, moves the old file to the trash, calls `put` and records the result. A failure
  // after `pending` is saved leaves it set for mirror_pending_settle to resolve.
  auto target = mirror_safe_join(root, relative, true);
  if (!target) return mirror_fail(target.error());
  auto current = mirror_file_digest(*target);
  if (!current) return mirror_fail(current.error());
  auto recorded = entry.files.find(relative);
  std::optional<TrashSlot> trash;
  if (*current) {
    // A file with no recorded digest, or a different one, is not what the last recorded write left
    // there, so it stays as it is.
    if (recorded == entry.files.end() || recorded->second != **current) return mirror_fail(kConflict);
    if (**current == next_digest) return WriteOutcome{};
    auto slot = trash_slot(root, relative);
    if (!slot) return mirror_fail(slot.error());
    if (auto ok = mirror_trash_register(state_dir, slot->relative, **current); !ok) return mirror_fail(ok.error());
    trash = std::move(*slot);
  }
  // Holds the path, the expected old digest, the next digest and the trash place. For a new file
  // the second and fourth are empty, and mirror_pending_settle branches on that.
  entry.pending = Pending{relative, *current, next_digest, trash ? std::optional(trash->relative) : std::nullopt};
  if (auto ok = mirror_state_entry_write(state_dir, entry); !ok) return mirror_fail(ok.error());
  // The file may have changed while the state was being saved, so it must still match before
  // anything moves.
  auto again = mirror_file_digest(*target);
  if (!again) return mirror_fail(again.error());
  if (!digests_equal(*again, *current)) return mirror_fail(kConflict);
  if (trash)
    if (auto moved = move_to_trash(*target, *trash, **current); !moved) return mirror_fail(moved.error());
  if (auto ok = put(*target); !ok) {
    // If the target is free, the old bytes are copied back and the error of `put` is reported. If
    // something else now occupies it, that file is left alone and the result is a conflict.
    const bool free = !path_exists_no_follow(*target);
    if (free && trash)
      if (auto back = mirror_file_copy_new(trash->absolute, *target); !back) return mirror_fail(back.error());
    return mirror_fail(free ? ok.error() : std::string(kConflict));
  }
  entry.files[relative] = next_digest;
  entry.pending.reset();
  if (auto ok = mirror_state_entry_write(state_dir, entry); !ok) return mirror_fail(ok.error());
  return WriteOutcome{true, trash ? std::optional(trash->relative) : std::nullopt};
}

}  // namespace

MirrorResult<WriteOutcome> mirror_file_write_guarded(const std::string& root, const std::string& state_dir,
                                                     Entry& entry, const std::string& relative,
                                                     std::string_view content) {
  return guarded_place(root, state_dir, entry, relative, sha256_hex(content), [&](const std::string& target) {
    return mirror_file_write_atomic(target, content, false);
  });
}

MirrorResult<WriteOutcome> mirror_staged_place(const std::string& root, const std::string& state_dir, Entry& entry,
                                               const std::string& relative, const std::string& staged_path,
                                               const std::string& digest) {
  auto out = guarded_place(root, state_dir, entry, relative, digest, [&](const std::string& target) -> MirrorResult<void> {
    if (auto e = platform::rename_no_replace(staged_path, target)) return mirror_fail("failed to persist temporary file: " + os_text(e));
    // Syncs the folder so that the rename itself survives a crash; render_attachment has already
    // synced the bytes.
    platform::sync_folder(parent_of(target));
    return {};
  });
  platform::remove_file(staged_path);  // no-op once moved into place
  return out;
}

// Returns true when the file went to the trash, false when it was already gone. `expected` is the
// digest the caller agrees to give up; without it the recorded digest is the measure.
MirrorResult<bool> mirror_file_retire(const std::string& root, const std::string& state_dir, Entry& entry,
                                      const std::string& relative, const std::optional<std::string>& expected) {
  auto target = mirror_safe_join(root, relative, false);
  if (!target) return mirror_fail(target.error());
  auto current = mirror_file_digest(*target);
  if (!current) return mirror_fail(current.error());
  if (!*current) {
    entry.files.erase(relative);
    if (auto ok = mirror_state_entry_write(state_dir, entry); !ok) return mirror_fail(ok.error());
    return false;
  }
  std::optional<std::string> want = expected;
  if (!want)
    if (auto it = entry.files.find(relative); it != entry.files.end()) want = it->second;
  // With neither `expected` nor a recorded digest there is nothing to compare against, which
  // counts as a conflict too.
  if (!want || *want != **current) return mirror_fail(kConflict);
  auto slot = trash_slot(root, relative);
  if (!slot) return mirror_fail(slot.error());
  // A user's edited copy set aside by a resolution gets no receipt, so no cleanup deletes it.
  if (!expected)
    if (auto ok = mirror_trash_register(state_dir, slot->relative, **current); !ok) return mirror_fail(ok.error());
  entry.pending = Pending{relative, *current, std::nullopt, slot->relative};
  if (auto ok = mirror_state_entry_write(state_dir, entry); !ok) return mirror_fail(ok.error());
  auto again = mirror_file_digest(*target);
  if (!again) return mirror_fail(again.error());
  if (!digests_equal(*again, *current)) return mirror_fail(kConflict);
  if (auto moved = move_to_trash(*target, *slot, **current); !moved) return mirror_fail(moved.error());
  entry.files.erase(relative);
  entry.pending.reset();
  if (auto ok = mirror_state_entry_write(state_dir, entry); !ok) return mirror_fail(ok.error());
  return true;
}

// Finishes or undoes a change that was announced but not recorded, judging by what is on disk at
// the target and in the trash. Then `pending` is cleared and saved; an error or a conflict on the
// way leaves it in place.
MirrorResult<void> mirror_pending_settle(const std::string& root, const std::string& state_dir, Entry& entry) {
  if (!entry.pending) return {};
  const Pending p = *entry.pending;
  auto target = mirror_safe_join(root, p.path, false);
  if (!target) return mirror_fail(target.error());
  auto current = mirror_file_digest(*target);
  if (!current) return mirror_fail(current.error());
  if (p.trash) {
    auto trash_target = mirror_safe_join(root, *p.trash, false);
    if (!trash_target) return mirror_fail(trash_target.error());
    auto trashed = mirror_file_digest(*trash_target);
    if (!trashed) return mirror_fail(trashed.error());
    if (p.next) {
      // The old file reached the trash but the new one did not arrive. The old bytes return, and
      // `files` still holds their digest.
      if (!*current && *trashed) {
        if (auto back = mirror_file_copy_new(*trash_target, *target); !back) return back;
      } else if (*current && **current == *p.next) {
        entry.files[p.path] = *p.next;
      }
    } else {
      // The target is gone and the trash holds bytes other than the expected ones, so an edit was
      // caught up in the move; it is put back, not retired.
      if (!*current && *trashed && (!p.expected || **trashed != *p.expected)) {
        if (auto back = mirror_file_copy_new(*trash_target, *target); !back) return back;
      } else if (!*current) {
        // Nothing has to be restored, so the interrupted retirement is completed by dropping the
        // record.
        entry.files.erase(p.path);
      }
    }
  } else if (*current) {
    if (p.next && **current == *p.next) entry.files[p.path] = *p.next;
    else if (!(p.expected && **current == *p.expected)) return mirror_fail(kConflict);
  }
  entry.pending.reset();
  return mirror_state_entry_write(state_dir, entry);
}

}  // namespace tessmark::markdown_mirror
