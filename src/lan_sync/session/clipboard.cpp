// Received paths onto the clipboard: the synced-clipboard phase (the local paths of
// records that arrived as clipboard items, by the user's per-kind settings and both
// scopes) and the one-time file steps (the files of one transfer gathered across calls,
// the clipboard always holding those received so far). Every step runs under one
// process-wide lock, never under the store's, and writes through the program's own
// clipboard write, so clipboard collection never takes these texts back.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "lan_sync/session/session.h"
#include "settings/settings_store.h"

namespace tessmark::lan_sync {

namespace {

constexpr std::size_t kPendingTransferGroups = 32;

bool hex_or_dash(std::string_view s) {
  for (char c : s)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

// One or more decimal digits, optionally after '+', within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool has_prefix_and_identity(std::string_view prefix, std::string_view identity) {
  return !prefix.empty() && identity.size() == 36 && hex_or_dash(identity);
}

void emit_clipboard_event(const ReceivedClipboardSeams& seams, std::string_view event, std::string_view kind,
                          bool success, std::uint64_t count, const std::string& name) {
  if (seams.emit) seams.emit(event, lan_clipboard_event_json(kind, success, count, name));
}

}  // namespace

std::mutex& received_clipboard_lock() {
  static std::mutex lock;
  return lock;
}

std::string strip_verbatim_prefix(std::string path) { return path; }

std::optional<TransferFileKey> parse_transfer_file_key(std::string_view key) {
  constexpr std::string_view kSingle = ":transfer-";
  constexpr std::string_view kFiles = ":transfer-files-";
  if (auto at = key.find(kSingle); at != std::string_view::npos &&
                                   has_prefix_and_identity(key.substr(0, at), key.substr(at + kSingle.size())))
    return TransferFileKey{std::string(key), 1, 0};
  const auto last = key.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto before = key.rfind('-', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  const auto count = parse_count(key.substr(last + 1));
  const auto index = parse_count(key.substr(before + 1, last - before - 1));
  if (!count || !index || *index >= *count) return std::nullopt;
  const std::string_view rest = key.substr(0, before);
  const auto at = rest.find(kFiles);
  if (at == std::string_view::npos || !has_prefix_and_identity(rest.substr(0, at), rest.substr(at + kFiles.size())))
    return std::nullopt;
  return TransferFileKey{std::string(rest) + "-" + std::to_string(*count), *count, *index};
}

Json lan_clipboard_event_json(std::string_view kind, bool success, std::uint64_t count, const std::string& name) {
  Json j = Json::object();
  j["kind"] = std::string(kind);
  j["success"] = success;
  j["count"] = count;
  j["name"] = name;
  return j;
}

void lan_write_transfer_clipboard(const ReceivedClipboardSeams& seams, std::string text, std::string_view kind,
                                  std::uint64_t count, const std::string& name) {
  const bool written = seams.write && static_cast<bool>(seams.write(text));
  emit_clipboard_event(seams, "lan-transfer-clipboard", kind, written, count, name);
}

void lan_synced_clipboard_phase(const ReceivedClipboardSeams& seams, const std::vector<ClipboardCandidate>& candidates,
                                const SyncScope& scope) {
  if (candidates.empty()) return;
  std::lock_guard lock(received_clipboard_lock());
  auto settings = seams.settings ? seams.settings() : std::nullopt;
  if (!settings) return;
  auto status = seams.status ? seams.status() : std::nullopt;
  if (!status || (status->state != "connected" && status->state != "hosting")) return;
  SyncScope group = default_sync_scope();
  if (!status->scope.is_null())
    if (auto parsed = sync_scope_from_json(status->scope)) group = *parsed;
  const SyncScope both = sync_scope_common(scope, group);
  std::vector<std::string> kept;
  for (const ClipboardCandidate& c : candidates) {
    bool wanted = false;
    switch (c.kind) {
      case 0: wanted = both.flag("images") && settings->lan_sync_copy_received_image_paths; break;
      case 1: wanted = both.flag("paste") && both.flag("pasteText") && settings->lan_sync_copy_received_paste_paths; break;
      case 2: wanted = both.flag("paste") && both.flag("pasteImages") && settings->lan_sync_copy_received_paste_paths; break;
      case 3: wanted = both.flag("files") && settings->lan_sync_copy_received_file_paths; break;
      default: break;
    }
    if (!wanted) continue;
    std::string path = strip_verbatim_prefix(c.path);
    if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(std::move(path));
  }
  if (kept.empty()) return;
  std::string text;
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "\n" : "") + kept[i];
  const bool written = seams.write && static_cast<bool>(seams.write(text));
  emit_clipboard_event(seams, "lan-sync-clipboard", "files", written, kept.size(), "");
}

void lan_one_time_file_step(const ReceivedClipboardSeams& seams, LanSessionData& data, const ReceivedFileEntry& entry) {
  std::lock_guard lock(received_clipboard_lock());
  auto settings = seams.settings ? seams.settings() : std::nullopt;
  if (!settings || !settings->lan_transfer_copy_received_files) {
    data.pending_transfer_groups.clear();
    return;
  }
  std::string path = strip_verbatim_prefix(entry.path);
  auto key = parse_transfer_file_key(entry.key);
  if (!key) return;
  auto& groups = data.pending_transfer_groups;
  auto group = std::find_if(groups.begin(), groups.end(),
                            [&](const PendingTransferFiles& g) { return g.group_key == key->group_key; });
  if (group == groups.end()) {
    if (groups.size() >= kPendingTransferGroups) groups.pop_front();
    groups.push_back(PendingTransferFiles{key->group_key, {}});
    group = std::prev(groups.end());
  }
  group->files[key->index] = {std::move(path), entry.name};
  std::string text;
  for (auto it = group->files.begin(); it != group->files.end(); ++it)
    text += (it == group->files.begin() ? "" : "\n") + it->second.first;
  const std::string first_name = group->files.begin()->second.second;
  const std::uint64_t count = group->files.size();
  if (count == key->expected) groups.erase(group);
  lan_write_transfer_clipboard(seams, std::move(text), "files", count, first_name);
}

ReceivedClipboardSeams received_clipboard_seams(app::AppContext* app) {
  ReceivedClipboardSeams s;
  if (!app) return s;
  std::weak_ptr<settings::SettingsState> settings = app->try_state<settings::SettingsState>();
  s.settings = [settings]() -> std::optional<settings::AppSettings> {
    auto held = settings.lock();
    if (!held) return std::nullopt;
    auto loaded = held->store.load();
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
  };
  std::weak_ptr<LanSyncState> state = app->try_state<LanSyncState>();
  s.status = [state]() -> std::optional<LanSyncStatus> {
    auto held = state.lock();
    if (!held) return std::nullopt;
    return lan_sync_status_locked_copy(*held);
  };
  s.write = [state](const std::string& text) -> LanStatus {
    auto held = state.lock();
    if (!held) return lan_fail(LanFailure::kStopped);
    decltype(held->write_clipboard_text) write;
    {
      std::lock_guard lock(held->mutex);
      write = held->write_clipboard_text;
    }
    if (!write) return lan_fail_described("clipboard unavailable");
    if (auto written = write(text); !written) return lan_fail_described(written.error());
    return {};
  };
  s.emit = [app](std::string_view name, const Json& payload) {
    try {
      app->emit(name, payload, "main");
    } catch (...) {
    }
  };
  return s;
}

}  // namespace tessmark::lan_sync
