// Builds the managed states in their registration order with their initial contents.
#include "startup/managed_states.h"

#include "settings/settings_store.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "startup/names.h"
#include "startup/run_lock.h"
#include "support/text.h"

namespace tessmark::startup {
namespace {

// States are keyed by their type T, so two objects of one type cannot both be registered. The
// pointer is moved in; a caller that still needs the state must keep its own copy.
template <class T>
void manage_once(app::AppContext& context, std::shared_ptr<T> state) {
  // A type registered twice is a programming error, as the shell treats it.
  if (!context.manage<T>(std::move(state))) {
    std::fprintf(stderr, "managed state registered twice: %s\n", typeid(T).name());
    std::abort();
  }
}

// These are the code points with the Unicode White_Space property. The zero-width space U+200B is
// not among them, so a name made only of it is not treated as blank.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`.
std::uint32_t decode_at(const std::string& s, std::size_t i, std::size_t& len) {
  // The unsigned type keeps bytes above 0x7f from turning negative in the comparisons and shifts.
  // The following bytes are read without a length check, so callers must test the string with
  // is_valid_utf8 first. Example: C2 B7 gives (2 << 6) | 0x37 = 0xB7 with len 2.
  const unsigned char c = s[i];
  if (c < 0x80) return len = 1, c;
  if ((c >> 5) == 6) return len = 2, ((c & 0x1fu) << 6) | (s[i + 1] & 0x3fu);
  if ((c >> 4) == 14) return len = 3, ((c & 0x0fu) << 12) | ((s[i + 1] & 0x3fu) << 6) | (s[i + 2] & 0x3fu);
  return len = 4, ((c & 0x07u) << 18) | ((s[i + 1] & 0x3fu) << 12) | ((s[i + 2] & 0x3fu) << 6) | (s[i + 3] & 0x3fu);
}

// Works on whole code points, so a cut never splits a character. For U+3000, "a", "b" and a space,
// the starts are 0, 3, 4 and 5; b stops at 1 and e at 3, and the result is the bytes from 3 up to
// 5, "ab".
std::string trim_unicode(const std::string& s) {
  std::vector<std::pair<std::size_t, std::uint32_t>> cps;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) cps.emplace_back(i, decode_at(s, i, len));
  std::size_t b = 0, e = cps.size();
  while (b < e && is_unicode_space(cps[b].second)) ++b;
  while (e > b && is_unicode_space(cps[e - 1].second)) --e;
  if (b == e) return {};
  // When nothing was trimmed at the end, e equals the number of code points and has no entry, so
  // the string's length is the end.
  const std::size_t end = e < cps.size() ? cps[e].first : s.size();
  return s.substr(cps[b].first, end - cps[b].first);
}

// Not blank, at most 64 characters, no control characters.
bool is_valid_device_name(const std::string& name) {
  // Expects a trimmed name: blank input has become empty by then, and this test is what rejects
  // it.
  if (name.empty()) return false;
  std::size_t count = 0;
  for (std::size_t i = 0, len = 0; i < name.size(); i += len) {
    const std::uint32_t cp = decode_at(name, i, len);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    ++count;
  }
  // Counts code points, not bytes: 64 characters of three bytes each, 192 bytes in all, still
  // pass.
  return count <= 64;
}

}  // namespace

std::expected<StartupSettings, std::string> load_startup_settings() {
  auto loaded = settings::load_app_settings();
  if (!loaded) return std::unexpected(loaded.error());
  StartupSettings out;
  out.hide_to_tray_on_startup = loaded->hide_to_tray_on_startup;
  out.app_diagnostics_enabled = loaded->app_diagnostics_enabled;
  out.capture_diagnostics_enabled = loaded->capture_diagnostics_enabled;
  out.capture_diagnostics_retention_days = loaded->capture_diagnostics_retention_days;
  out.freeze_on_screenshot = loaded->freeze_on_screenshot;
  out.hide_on_screenshot = loaded->hide_on_screenshot;
  out.recording_hud_hide_on_capture = loaded->recording_hud_hide_on_capture;
  out.language = loaded->language;
  return out;
}

std::uint64_t clamp_retention_days(std::uint64_t days) {
  if (days == 0) return 1;
  return days > 365 ? 365 : days;
}

bool compute_start_hidden(const std::vector<std::string>& args, const StartupSettings& settings) {
  for (const auto& arg : args) {
    // The whole argument must match, so "--startup=1" does not count. Without the argument the
    // window is shown whatever the setting says.
    if (arg == "--startup") return settings.hide_to_tray_on_startup;
  }
  return false;
}

// The file wins over the environment once it holds valid UTF-8, even if the name in it is blank or
// too long; the result is then the fallback. A file that cannot be opened, or whose bytes are not
// valid UTF-8, counts as absent.
std::string lan_device_name(const std::string& data_dir) {
  const std::string fallback = "Tessmark \u00b7 linux";
  std::ifstream in(data_dir + "/lan-device-name.txt", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (is_valid_utf8(text.str())) {
      // A present but invalid file never falls through to the environment.
      std::string name = trim_unicode(text.str());
      return is_valid_device_name(name) ? name : fallback;
    }
  }
  const char* env = std::getenv("COMPUTERNAME");
  // HOSTNAME is asked only if COMPUTERNAME is unset or not valid UTF-8. A COMPUTERNAME that is
  // valid text but no usable name leads to the fallback, not to HOSTNAME.
  if (!env || !is_valid_utf8(env)) env = std::getenv("HOSTNAME");
  if (env && is_valid_utf8(env)) {
    std::string name = trim_unicode(env);
    if (is_valid_device_name(name)) return name;
  }
  return fallback;
}

std::shared_ptr<LanSyncState> load_lan_device_name(const std::string& data_dir) {
  auto state = std::make_shared<LanSyncState>();
  // An empty sending selection: nothing is offered to peers until the user picks records.
  state->session.sending_selection = Json::object();
  // Written without the state's mutex, which is fine only because no other thread can reach the
  // object before it is returned.
  state->session.device_name = lan_device_name(data_dir);
  return state;
}

std::shared_ptr<ScrollCaptureManager> new_scroll_capture_manager() { return std::make_shared<ScrollCaptureManager>(); }

void apply_frozen_capture_settings(FrozenCaptureManager& manager, const StartupSettings& settings) {
  // Stays empty when freezing is off, so applying new settings also clears earlier options. Built
  // before the lock is taken, which keeps the locked part to one move.
  std::optional<FreezeOptions> options;
  if (settings.freeze_on_screenshot) {
    options = FreezeOptions{settings.language, settings.hide_on_screenshot, settings.recording_hud_hide_on_capture};
  }
  std::lock_guard lock(manager.mutex);
  manager.freeze_options = std::move(options);
}

// Does not wait for a receiver: the byte stays queued until one takes it. After close() nothing
// more is accepted.
bool ByteChannel::send(char byte) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  bytes_.push_back(byte);
  cv_.notify_all();
  return true;
}

std::optional<char> ByteChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so a byte sent earlier is not missed, and again after
  // each wake-up, so a spurious one does not end the wait.
  cv_.wait_for(lock, timeout, [&] { return !bytes_.empty() || closed_; });
  // Looks at the queue, not at closed_, so bytes sent before close() are still delivered. Nullopt
  // means that the time ran out or that the channel is closed and empty.
  if (bytes_.empty()) return std::nullopt;
  const char b = bytes_.front();
  bytes_.pop_front();
  return b;
}

void ByteChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Wakes waiting receivers at once; otherwise they would sit out their full time-out.
  cv_.notify_all();
}

// Takes over the handle. A std::thread destroyed while joinable ends the program, so each path for
// a joinable thread must join or detach it before the handle goes away.
void stop_print_screen_supervisor(std::optional<PrintScreenSupervisor> handle) {
  if (!handle) return;
  if (handle->stop) handle->stop->send(1);
  const bool acknowledged = handle->ack && handle->ack->receive(std::chrono::seconds(4)).has_value();
  if (handle->thread && handle->thread->joinable()) {
    // Joining is limited to a thread that has answered or has set `finished`, the case of one that
    // ended without answering. Joining any other could block the caller without limit.
    if (acknowledged || handle->finished->load()) {
      handle->thread->join();
    } else {
      std::fprintf(stderr, "PrintScreen supervisor did not stop in time\n");
      // The thread may go on running after the handle is gone, so it must hold its own shared
      // pointers to the channels and the flag.
      handle->thread->detach();
    }
  }
  // Closed only after the wait. Closing `ack` earlier would make the thread's answer fail and end
  // the wait at once with nothing.
  if (handle->stop) handle->stop->close();
  if (handle->ack) handle->ack->close();
}

// Call once per context: a second call finds RuntimeFlags already registered and aborts in
// manage_once. The returned value only reports whether to start hidden; no window is touched here.
bool manage_startup_states(app::AppContext& context, const StartupInputs& inputs) {
  const StartupSettings& settings = inputs.settings;
  const bool start_hidden = compute_start_hidden(inputs.args, settings);

  manage_once(context, std::make_shared<RuntimeFlags>());
  manage_once(context, std::make_shared<ExitGuard>());
  // The lock and the store come from the caller and may be null. A null one is skipped, not
  // registered as an empty state.
  if (inputs.run_lock) manage_once(context, inputs.run_lock);
  if (inputs.store) manage_once(context, inputs.store);
  manage_once(context, std::make_shared<markdown_mirror::Runtime>());
  manage_once(context, std::make_shared<CaptureSources>());
  manage_once(context, load_lan_device_name(context.data_dir()));
  manage_once(context, std::make_shared<AutomationState>());
  manage_once(context, std::make_shared<AiAssistantRuntimeState>());
  manage_once(context, std::make_shared<DropFileState>());
  manage_once(context, std::make_shared<DiscoveryState>());
  manage_once(context, new_scroll_capture_manager());
  auto frozen = std::make_shared<FrozenCaptureManager>();
  // Applied before registration, so that whoever finds the manager through the context sees its
  // freeze options already set.
  apply_frozen_capture_settings(*frozen, settings);
  manage_once(context, frozen);
  manage_once(context, std::make_shared<RecordingHudState>());
  manage_once(context, std::make_shared<ShortcutRegistry>());
  manage_once(context, std::make_shared<ScreenshotClipboardIntent>());
  manage_once(context, std::make_shared<ScreenshotCancelGen>());
  manage_once(context, std::make_shared<ScreenshotPlatformState>());
  manage_once(context, std::make_shared<WindowsPrintScreenHotkey>());
  return start_hidden;
}

}  // namespace tessmark::startup
