// The selection roads' common ground (the text-paste and path-reference shortcuts): the
// selection lock that keeps two runs apart, the synthetic Ctrl+C into the window that was in
// front when the shortcut fired, the checks that focus and clipboard stayed put, and the
// reuse of an earlier answer for the same clipboard content.
#include <thread>

#include "clipboard_collection/collection_internal.h"
#include "commands/commands.h"
#include "records/record_writers.h"
#include "support/text.h"

namespace tessmark::clipboard_collection {

namespace {

// Wall-clock milliseconds since the epoch, because the result is compared with captured_at, which
// reaches this code as a number in a command argument. A steady clock would make that comparison
// meaningless. A clock set before the epoch gives 0 instead of wrapping to a huge value.
std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Never blocks: the caller must test whether the returned lock owns the mutex, and keep it alive
// for the whole run. The static mutex is shared by all callers, and a thread already holding it
// must not call again.
std::unique_lock<std::mutex> selection_lock_try() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex, std::try_to_lock);
}


// Focus is tested before the clipboard, so kFocusChanged wins when both have moved. A target of 0
// never passes, even if focused_window also gives 0. A sequence number that can't be read counts
// as a changed clipboard here, while clipboard_unchanged_check hands on the read error.
Text selection_guard_check(platform::KeyInput& keys, platform::Clipboard& clipboard, std::uint64_t target,
                           std::int64_t sequence) {
  if (target == 0 || keys.focused_window() != target) return std::unexpected(std::string(kFocusChanged));
  auto now = clipboard_sequence_number(clipboard);
  if (!now || *now != sequence) return std::unexpected(std::string(kClipboardChanged));
  return {};
}

Text clipboard_unchanged_check(platform::Clipboard& clipboard, std::int64_t sequence) {
  auto now = clipboard_sequence_number(clipboard);
  if (!now) return std::unexpected(now.error());
  if (*now != sequence) return std::unexpected(std::string(kClipboardChanged));
  return {};
}

// A synthetic Ctrl+C into the window that was in front when the shortcut fired, then a wait
// until the clipboard settles (the same new number three polls in a row).
std::expected<SelectionCopy, std::string> copy_selection_to_clipboard(platform::KeyInput& keys,
                                                                      platform::Clipboard& clipboard, bool enabled,
                                                                      const std::optional<ShortcutContext>& context) {
  using namespace std::chrono_literals;
  if (!enabled || !context) return SelectionCopy{};
  const std::uint64_t now = now_ms();
  // The age is taken as 0 when captured_at lies ahead of now, since the unsigned subtraction would
  // wrap. An age of 2000 ms still passes; 2001 is refused.
  if ((now > context->captured_at ? now - context->captured_at : 0) > 2000) return std::unexpected(std::string(kFocusChanged));
  auto seq0 = clipboard_sequence_number(clipboard);
  if (!seq0) return std::unexpected(seq0.error());
  const std::uint64_t target = context->target;
  auto in_front = [&] { return target != 0 && keys.focused_window() == target; };
  if (!in_front()) return std::unexpected(std::string(kFocusChanged));
  // Held keys get up to 75 sleeps of 20 ms, about 1.5 s, before kKeysHeld. Focus is tested again
  // after each sleep, because the user may switch windows meanwhile.
  for (int waits = 0;; ++waits) {
    auto held = keys.copy_keys_held();
    if (!held) return std::unexpected(std::string(kCopyUnavailable));
    if (!*held) break;
    if (waits >= 75) return std::unexpected(std::string(kKeysHeld));
    std::this_thread::sleep_for(20ms);
    if (!in_front()) return std::unexpected(std::string(kFocusChanged));
  }
  // The baseline for the copy is read after the key wait, so a clipboard change during that wait
  // isn't taken for the copy's result. It still counts as a change through the comparison with
  // seq0 below.
  auto h = clipboard_sequence_number(clipboard);
  if (!h) return std::unexpected(h.error());
  if (!in_front() || !in_front()) return std::unexpected(std::string(kFocusChanged));
  auto sent = keys.send_copy();
  if (!sent || *sent == 0) return std::unexpected(std::string(kCopyUnavailable));
  // A partial send may leave keys down, so they are released before giving up.
  if (*sent < 4) {
    keys.release_copy_keys();
    return std::unexpected(std::string(kCopyUnavailable));
  }
  std::int64_t last = *h;
  bool stable = false;
  bool changed = *h != *seq0;
  for (int poll = 0; poll < 75; ++poll) {
    std::this_thread::sleep_for(20ms);
    if (!in_front()) return std::unexpected(std::string(kFocusChanged));
    auto r = clipboard_sequence_number(clipboard);
    if (!r) return std::unexpected(r.error());
    if (*r != *h) changed = true;
    // Only a number other than the baseline can settle. With a baseline of 10, the polls 10, 11,
    // 11, 11 set last to 11, then stable, then return 11; the polls 11, 11, 12 clear stable and
    // start over from 12.
    if (*r != *h && *r == last) {
      if (stable) return SelectionCopy{true, target, last};
      stable = true;
    } else {
      stable = false;
      last = *r;
    }
  }
  // Reached after about 1.5 s without settling. If the number moved at all, the content can't be
  // relied on. If it never moved, the run still succeeds with seq0, provided focus and clipboard
  // pass one last check.
  if (changed) return std::unexpected(std::string(kClipboardChanged));
  if (auto ok = selection_guard_check(keys, clipboard, target, *seq0); !ok) return std::unexpected(ok.error());
  return SelectionCopy{true, target, *seq0};
}

std::expected<SelectedClipboard, std::string> copy_selection_and_read_files(
    platform::KeyInput& keys, platform::Clipboard& clipboard, bool copy_enabled,
    const std::optional<ShortcutContext>& context) {
  SelectedClipboard out;
  auto before = clipboard_sequence_number(clipboard);
  if (!before) return std::unexpected(before.error());
  out.before = *before;
  auto copy = copy_selection_to_clipboard(keys, clipboard, copy_enabled, context);
  if (!copy) return std::unexpected(copy.error());
  out.copy = *copy;
  // Read before the file list, so that a later selected_clipboard_unchanged also notices a change
  // made while the files were being read.
  auto after = clipboard_sequence_number(clipboard);
  if (!after) return std::unexpected(after.error());
  out.after = *after;
  auto files = clipboard_read_file_list(clipboard);
  if (!files) return std::unexpected(files.error());
  out.files = std::move(*files);
  return out;
}

Text selected_clipboard_unchanged(platform::KeyInput& keys, platform::Clipboard& clipboard,
                                  const SelectedClipboard& selected) {
  // After a copy the baseline is the number the copy settled on, not the later after, so a change
  // between the two is caught as well. Without a copy there is no target window, and only the
  // clipboard is compared.
  if (selected.copy.copied) return selection_guard_check(keys, clipboard, selected.copy.target, selected.copy.sequence);
  return clipboard_unchanged_check(clipboard, selected.after);
}

// The registry's item for (data directory, sequence), or for `second` with the same
// fingerprint; its records must still stand for their files.
std::expected<std::optional<SavedItemOutcome>, std::string> recent_clipboard_item_reuse(
    ClipboardCollectionRegistry::Guard& registry, storage::StorageState& store, const std::string& data_dir,
    std::int64_t sequence, const std::optional<std::string>& fingerprint, std::optional<std::int64_t> second) {
  std::optional<RecentClipboardItem> item = registry.file_cache_find(data_dir, sequence);
  // The number alone isn't enough for a hit under second: the fingerprints must match too, and
  // without a fingerprint this lookup is skipped.
  if (!item && second && fingerprint) {
    auto other = registry.file_cache_find(data_dir, *second);
    if (other && other->fingerprint == *fingerprint) item = other;
  }
  if (!item) return std::optional<SavedItemOutcome>();
  SavedItemOutcome outcome;
  outcome.record_ids = item->record_ids;
  outcome.paths = item->paths;
  outcome.kind = item->kind;
  auto resolved = resolve_record_file(store, outcome);
  if (!resolved) return std::unexpected(storage::storage_error_into_string(resolved.error()));
  // A store error above leaves the registry as it is; only a clear negative answer drops the entry
  // and reports no item.
  if (!*resolved) {
    registry.file_cache_remove(data_dir, sequence);
    return std::optional<SavedItemOutcome>();
  }
  // A hit found under second is also entered under sequence. With second 40 and sequence 42, the
  // next lookup for 42 succeeds directly.
  if (!registry.file_cache_find(data_dir, sequence))
    registry.file_cache_insert(data_dir, sequence, fingerprint.value_or(item->fingerprint), outcome);
  return std::optional<SavedItemOutcome>(outcome);
}

std::expected<std::optional<ShortcutContext>, Json> shortcut_context_arg(commands::Invocation& inv) {
  auto raw = inv.optional_arg<Json>("shortcutContext");
  if (!raw) return std::unexpected(raw.error());
  // An absent argument is no error: the empty context makes copy_selection_to_clipboard return
  // without sending keys.
  if (!*raw) return std::optional<ShortcutContext>();
  const Json& j = **raw;
  auto bad = [&](const std::string& why) {
    return std::unexpected(Json("invalid args `shortcutContext` for command `" + inv.command() + "`: " + why));
  };
  ShortcutContext c;
  // Accepts an object with named fields or a two-element array in the order target, capturedAt,
  // such as [7, 1000]. Negative or fractional numbers are refused in both forms, so the
  // conversions to unsigned below can't wrap.
  if (j.is_object()) {
    if (!j.contains("target") || !j["target"].is_number_unsigned()) return bad("missing field `target`");
    if (!j.contains("capturedAt") || !j["capturedAt"].is_number_unsigned()) return bad("missing field `capturedAt`");
    c.target = j["target"].get<std::uint64_t>();
    c.captured_at = j["capturedAt"].get<std::uint64_t>();
  } else if (j.is_array() && j.size() == 2 && j[0].is_number_unsigned() && j[1].is_number_unsigned()) {
    c.target = j[0].get<std::uint64_t>();
    c.captured_at = j[1].get<std::uint64_t>();
  } else {
    return bad("expected struct ShortcutContext");
  }
  return std::optional<ShortcutContext>(c);
}

}  // namespace tessmark::clipboard_collection
