// Text exports the user saves through a dialog (write_file), the image-dedup
// preferences file, and the small-file writer they share with the pointer file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/app_context.h"
#include "capture_diagnostics/app_errors.h"
#include "commands/commands.h"
#include "platform/folders.h"
#include "settings/settings_store.h"
#include "storage_commands/file_helpers.h"
#include "storage_commands/storage_commands.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::storage_commands {
namespace {

using commands::CommandResult;
using commands::Invocation;
using Clock = std::chrono::steady_clock;

// Handles two commands: one saves exported text to a path the caller names, the other stores the
// image-dedup preferences. An export passes a textual check of its path, then a check of its
// link-resolved target against the program's own folders, and only then reaches
// atomic_replace_file. Preferences are parsed from JSON, then validated and written under the
// settings update lock through small_file_replace. Helpers hand back an error text when something
// fails, and the command functions turn that into the reply.
constexpr std::uint64_t kJournalDurationCapMs = 604'800'000;
constexpr std::string_view kAppIdentifier = "com.pix-hub.desktop";

// Reads errno at the time of the call, so call it before anything else that may change it.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Resolves the very path it is given, not its parent: callers pass the parent themselves, or a
// protected folder as it is.
std::optional<std::string> canonical_parent(const std::string& path) {
  auto real = realpath_of(path);
  return real ? std::optional<std::string>(*real) : std::nullopt;
}

// Compares text only, so both paths must be resolved first. For dir "/a/b", "/a/b/c" matches but
// "/a/bc" does not, as the character after the prefix is 'c' and not '/'.
bool inside_or_equal(const std::string& dir, const std::string& path) {
  if (dir.empty() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}


// Folders whose files the program itself owns: settings, journals, pairing and
// transfer records, the pointer and the run lock.
std::vector<std::string> protected_folders(const app::AppContext& app) {
  std::vector<std::string> out;
  if (auto store = app.try_state<storage::StorageState>()) {
    if (auto dir = store->data_dir()) out.push_back(*dir);
  }
  out.push_back(settings::config_dir_resolve());
  out.push_back(settings::default_data_dir());
  const platform::Folders& folders = platform::system_folders();
  for (const std::string& base : {folders.data_home(), folders.state_home(), folders.config_home()}) {
    // Without the test an empty base would name a folder directly under the root.
    if (!base.empty()) out.push_back(base + "/" + std::string(kAppIdentifier));
  }
  return out;
}

std::optional<std::string> write_file_path_error(const std::string& path) {
  if (path.empty() || path.front() != '/') return "write_file: path must be absolute";
  const std::filesystem::path p(path);
  for (const auto& part : p) {
    // Whole segments are compared, so a name such as "a..b.txt" still passes.
    if (part == "..") return "write_file: path must not contain '..' segments";
  }
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, not an extension: "/x/.json" is refused, while
  // "/x/Notes.MD" gives "md" and passes.
  const std::string ext = (dot == std::string::npos || dot == 0) ? std::string() : ascii_lower(name.substr(dot + 1));
  if (ext != "json" && ext != "txt" && ext != "md") return "write_file: only .json/.txt/.md exports are allowed";
  return std::nullopt;
}

std::optional<std::string> write_file_run(const app::AppContext& app, const std::string& path, const std::string& contents) {
  if (auto refused = write_file_path_error(path)) return refused;
  // Links in the parent are resolved before the check, so none leads into those folders.
  const std::filesystem::path p(path);
  const auto parent = canonical_parent(p.parent_path().string());
  if (!parent) {
    const std::error_code ec = errno_code();
    return "Failed to write file: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  // Only the parent is resolved. If the last name is itself a link, the rename replaces the link
  // and leaves the file it points to alone.
  const std::string target = *parent + (parent->back() == '/' ? "" : "/") + p.filename().string();
  for (const std::string& folder : protected_folders(app)) {
    // Protected folders are resolved as well, so both sides of the comparison have the same form;
    // one that cannot be resolved, for instance because it does not exist yet, is compared as
    // spelled.
    const std::string folder_c = canonical_parent(folder).value_or(folder);
    if (inside_or_equal(folder_c, target)) {
      return "write_file: refusing to write into the program's own data or configuration folder";
    }
  }
  // Temporary file, flush, rename: a failure never leaves a shortened file behind.
  if (auto ec = atomic_replace_file(target, contents)) {
    return "Failed to write file: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return std::nullopt;
}

// Refused paths and system failures alike arrive as text in `failure`, so both are journaled with
// the elapsed time before the error reply.
CommandResult write_file(Invocation& inv) {
  const auto started = Clock::now();
  TRY_ARG(path, inv.path_arg("path"));
  TRY_ARG(contents, inv.arg<std::string>("contents"));
  std::optional<std::string> failure;
  try {
    failure = write_file_run(inv.app(), path, contents);
  } catch (const std::exception& e) {
    failure = std::string("write_file task failed: ") + e.what();
  }
  if (!failure) return commands::Reply(Json(nullptr));
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  capture_diagnostics::record_app_error("file_write", *failure, std::min(ms, kJournalDurationCapMs));
  return commands::error_text(*failure);
}

// ---- image-dedup preferences ----

struct ImageDedupPreferences {
  bool screenshot_dedup_enabled = false;
  std::string image_dedup_mode;
};

// Takes an object, whose further keys are ignored, or a two-element array in field order, such as
// [true, "pixels"]. Both forms only set the two pointers into `v`, so the type checks at the end
// serve both.
std::expected<ImageDedupPreferences, std::string> read_preferences(const Json& v) {
  const Json* enabled = nullptr;
  const Json* mode = nullptr;
  if (v.is_object()) {
    auto e = v.find("screenshot_dedup_enabled");
    if (e == v.end()) return std::unexpected(std::string("missing field `screenshot_dedup_enabled`"));
    auto m = v.find("image_dedup_mode");
    if (m == v.end()) return std::unexpected(std::string("missing field `image_dedup_mode`"));
    enabled = &*e;
    mode = &*m;
  } else if (v.is_array()) {
    if (v.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct ImageDedupPreferences with 2 elements");
    }
    enabled = &v[0];
    mode = &v[1];
  } else {
    return std::unexpected("invalid type: " + commands::json_type_name(v) + ", expected struct ImageDedupPreferences");
  }
  if (!enabled->is_boolean()) {
    return std::unexpected("invalid type: " + commands::json_type_name(*enabled) + ", expected a boolean");
  }
  if (!mode->is_string()) return std::unexpected("invalid type: " + commands::json_type_name(*mode) + ", expected a string");
  return ImageDedupPreferences{enabled->get<bool>(), mode->get<std::string>()};
}


std::optional<std::string> image_dedup_preferences_save(settings::SettingsState& settings_state,
                                                        const ImageDedupPreferences& prefs) {
  // Held from validation until the new file is in place, so savers that take this lock run one at
  // a time.
  std::lock_guard lock(settings_state.store.update_lock());
  // Checked before the folder is created, so a bad mode changes nothing on disk.
  if (prefs.image_dedup_mode != "sha256" && prefs.image_dedup_mode != "pixels") {
    return std::string("Invalid image deduplication method");
  }
  const std::string dir = settings::config_dir_resolve();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();
  // The text is put together by hand, which fixes key order and indentation; dump adds the quotes
  // around the mode.
  const std::string text = std::string("{\n  \"screenshot_dedup_enabled\": ") +
                           (prefs.screenshot_dedup_enabled ? "true" : "false") + ",\n  \"image_dedup_mode\": " +
                           Json(prefs.image_dedup_mode).dump() + "\n}";
  auto written = small_file_replace(dir + "/" + std::string(settings::kImageDedupFileName), text);
  if (!written) return written.error().error.message();
  return std::nullopt;
}

CommandResult set_image_dedup_preferences(Invocation& inv) {
  TRY_ARG(raw, inv.arg<Json>("preferences"));
  auto prefs = read_preferences(raw);
  if (!prefs) {
    return commands::error_text("invalid args `preferences` for command `set_image_dedup_preferences`: " + prefs.error());
  }
  try {
    auto settings_state = inv.app().try_state<settings::SettingsState>();
    if (!settings_state) return commands::error_text("settings state is not managed");
    if (auto failure = image_dedup_preferences_save(*settings_state, *prefs)) return commands::error_text(*failure);
  } catch (const std::exception& e) {
    return commands::error_text(e.what());
  }
  return commands::Reply(Json(nullptr));
}

}  // namespace

// On a failed create there is no temporary file, so temp_path carries the folder. In the other
// cases the path goes into the error before the writer's destructor removes the file. kReplace can
// also mean that the folder flush failed after the rename, with the new text already in place.
std::expected<void, SmallFileError> small_file_replace(const std::string& target, std::string_view text) {
  auto writer = AtomicFileWriter::create(target);
  if (!writer) {
    const std::string folder = std::filesystem::path(target).parent_path().string();
    return std::unexpected(SmallFileError{SmallFileStage::kCreate, folder, writer.error()});
  }
  if (auto ec = writer->write(text)) return std::unexpected(SmallFileError{SmallFileStage::kWrite, writer->temp_path(), ec});
  if (auto ec = writer->sync()) return std::unexpected(SmallFileError{SmallFileStage::kSync, writer->temp_path(), ec});
  if (auto ec = writer->replace_target())
    return std::unexpected(SmallFileError{SmallFileStage::kReplace, writer->temp_path(), ec});
  return {};
}

Result<void> register_text_file_commands(commands::Dispatcher& dispatcher) {
  if (auto r = commands::register_command(dispatcher, "write_file", write_file); !r) return r;
  return commands::register_command(dispatcher, "set_image_dedup_preferences", set_image_dedup_preferences);
}

}  // namespace tessmark::storage_commands
