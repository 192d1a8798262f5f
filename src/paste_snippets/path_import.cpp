// Files handed over by the user become path references (reused when known, optionally
// backed up, promoted to kept records), and files dropped on the window are matched to
// their local paths through the drop's file:// URLs.
#include <filesystem>

#include "app/app_context.h"
#include "paste_snippets/paste_snippets_internal.h"
#include "records/record_writers.h"
#include "settings/settings_store.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::paste_snippets {

std::optional<std::string> file_url_to_local_path(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || ascii_lower(url.substr(0, colon)) != "file") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // Cuts at whichever of '?' and '#' comes first; with neither, both searches give npos and the
  // whole rest stays. This has to precede the percent decoding, so that an escaped %3F or %23
  // remains part of the file name.
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    // Only files of this machine: no host, or localhost.
    if (!host.empty() && ascii_lower(host) != "localhost") return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    path = rest.substr(slash);
  }
  // A URL such as "file:notes.txt" names a relative path, which has no fixed place on disk.
  if (!path.starts_with('/')) return std::nullopt;
  auto out = percent_decode(path);
  // A NUL would end the path early at the system call and name another file.
  if (!out || out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// Accepts an object with `name` and `size` or an array of exactly two elements in that order. Both
// forms set the two pointers, so the type checks after the branches serve them alike.
std::expected<DroppedFile, std::string> decode_dropped_file(const Json& value) {
  DroppedFile f;
  const Json* name = nullptr;
  const Json* size = nullptr;
  if (value.is_object()) {
    if (!value.contains("name")) return std::unexpected("missing field `name`");
    if (!value.contains("size")) return std::unexpected("missing field `size`");
    name = &value["name"];
    size = &value["size"];
  } else if (value.is_array()) {
    if (value.size() != 2) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct DroppedFile with 2 elements");
    name = &value[0];
    size = &value[1];
  } else {
    return std::unexpected("invalid type: expected struct DroppedFile");
  }
  if (!name->is_string()) return std::unexpected("invalid type: expected a string for `name`");
  // The number may be stored as signed or unsigned, so a non-negative signed value passes too; -1
  // and 12.0 are refused.
  if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() >= 0))
    return std::unexpected("invalid type: expected u64 for `size`");
  f.name = name->get<std::string>();
  f.size = size->get<std::uint64_t>();
  return f;
}

// Pairs each dropped file with the one candidate that has its name and size, and answers with the
// paths in the order of `files`. It is all or nothing: one file without a clear match refuses the
// whole drop, always with the same error text.
BodyResult resolve_dropped_file_paths_body(const std::vector<DroppedFile>& files,
                                           const std::vector<std::string>& candidates) {
  const std::unexpected<std::string> unavailable("path_drop_unavailable");
  // With equal counts, and each matched candidate removed below, a successful answer has used
  // every candidate exactly once.
  if (files.empty() || files.size() > 100 || candidates.size() != files.size()) return unavailable;
  std::vector<std::string> remaining = candidates;
  Json answer = Json::array();
  for (const auto& file : files) {
    std::optional<std::size_t> match;
    std::size_t matches = 0;
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      // The candidates still left are examined on disk again for each file, so 100 files can cost
      // up to 100 + 99 + ... + 1 = 5050 lookups.
      auto facts = platform::path_facts(remaining[i], true);
      if (!facts || !facts->is_regular() || facts->size != file.size) continue;
      const std::string name = std::filesystem::path(remaining[i]).filename().string();
      if (name.empty() || utf8_lossy(name) != file.name) continue;
      ++matches;
      match = i;
    }
    // Two candidates with the same name and size in different folders cannot be told apart, so two
    // matches are refused just like none.
    if (matches != 1) return unavailable;
    answer.push_back(utf8_lossy(remaining[*match]));
    // Taken out so that a later file cannot claim the same path. `match` is an index into the list
    // as it was before this erase and is not used again.
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(*match));
  }
  return answer;
}

// Replaces the earlier choice completely, even with an empty list when no path qualifies. The disk
// is read before the lock is taken, so a slow file system does not block take().
void ChosenFiles::remember(const std::vector<std::string>& paths, std::chrono::steady_clock::time_point now) {
  std::vector<Entry> entries;
  for (const auto& path : paths) {
    auto facts = platform::path_facts(path, true);
    const std::string name = std::filesystem::path(path).filename().string();
    if (!facts || !facts->is_regular() || name.empty()) continue;
    entries.push_back({path, utf8_lossy(name), facts->size});
  }
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  chosen_at_ = now;
}

// Hands out remembered paths for files with the same name and size. It works on a copy, so when
// one file has no match nothing is used up and the caller gets none.
std::optional<std::vector<std::string>> ChosenFiles::take(const std::vector<DroppedFile>& files,
                                                          std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // An entry aged exactly kLifetime still counts; only an older choice is dropped.
  if (now - chosen_at_ > kLifetime) entries_.clear();
  std::vector<Entry> remaining = entries_;
  std::vector<std::string> paths;
  for (const auto& file : files) {
    // The first match wins, so two remembered files with equal name and size are handed out one
    // after the other, in the order they were remembered.
    auto it = std::find_if(remaining.begin(), remaining.end(),
                           [&](const Entry& e) { return e.name == file.name && e.size == file.size; });
    if (it == remaining.end()) return std::nullopt;
    paths.push_back(it->path);
    remaining.erase(it);
  }
  // Only the paths handed out are removed; the others stay available to a later call within the
  // lifetime.
  entries_ = std::move(remaining);
  return paths;
}

// Each path goes through saving, an optional backup and promotion on its own. A failure at any of
// these steps lists the path under `failed` and the loop goes on; only unreadable settings fail
// the whole call.
BodyResult import_path_reference_files_body(app::AppContext& app, StorageState& state, settings::SettingsStore& settings_store,
                                            const std::vector<std::string>& paths) {
  auto settings = settings_store.load();
  if (!settings) return std::unexpected(settings.error());
  const bool backup = settings->path_ref_also_backup;
  // Widened before multiplying: 5000 MB is 5,242,880,000 bytes, more than 32 bits can hold.
  const std::uint64_t limit = static_cast<std::uint64_t>(settings->path_ref_max_backup_mb) * 1'048'576ULL;
  Json record_ids = Json::array(), out_paths = Json::array(), failed = Json::array();
  bool reused = true;
  for (const auto& path : paths) {
    auto fail = [&](const StorageError& e) { failed.push_back(Json{{"path", path}, {"error", e.display()}}); };
    // Saved as a list of one, so that an error concerns this path alone.
    auto saved = records::clipboard_collection_save_files(state, settings_store, {path}, false, std::nullopt);
    if (!saved) {
      fail(saved.error());
      continue;
    }
    records::SavedItemOutcome outcome = std::move(*saved);
    // A path whose backup fails is reported and not promoted. After a good backup the returned
    // outcome replaces the first one, and promotion works from that.
    if (backup) {
      auto copied = records::backup_saved_path_references(state, outcome, limit);
      if (!copied) {
        fail(copied.error());
        continue;
      }
      outcome = std::move(*copied);
    }
    auto promoted = records::clipboard_collection_promote_tx(state, outcome);
    if (!promoted) {
      fail(promoted.error());
      continue;
    }
    records::emit_clipboard_collection_promoted(app, outcome.kind, *promoted);
    // One newly created record makes `reused` false for the whole batch.
    if (outcome.created_count != 0) reused = false;
    for (std::size_t i = 0; i < outcome.record_ids.size(); ++i) {
      // A record reached through two of the given paths is listed once. Both arrays grow together,
      // so index i means the same record in each, and a missing path is filled with an empty
      // string to keep them aligned.
      if (std::find(record_ids.begin(), record_ids.end(), Json(outcome.record_ids[i])) != record_ids.end()) continue;
      record_ids.push_back(outcome.record_ids[i]);
      out_paths.push_back(i < outcome.paths.size() ? outcome.paths[i] : std::string());
    }
  }
  const std::size_t count = record_ids.size();
  // Sent once after the loop instead of once per file, and not at all when no record came out of
  // it.
  if (count > 0) app.emit("workspace-content-added", Json{{"workspace", "path"}, {"source", "manual"}}, "main");
  return Json{{"kind", "path"},  {"paths", std::move(out_paths)}, {"record_ids", std::move(record_ids)},
              {"count", count},  {"reused", reused},              {"failed", std::move(failed)}};
}

}  // namespace tessmark::paste_snippets
