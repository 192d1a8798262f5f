// The collection commands (switch, status, retry) and the on-demand clipboard commands: the
// image as PNG bytes or base64, the text, and the file list with its revision.
#include <thread>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/capture_journal.h"
#include "clipboard_collection/collection_internal.h"
#include "commands/commands.h"
#include "screen_capture/screen_capture.h"
#include "settings/settings_store.h"
#include "support/json.h"
#include "support/panic.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::clipboard_collection {

namespace {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;
using Clock = std::chrono::steady_clock;

Json status_json(const ClipboardCollectionStatus& status) {
  return Json::parse(settings::clipboard_collection_status_to_json(status));
}

CommandResult set_clipboard_collection_enabled(Invocation& inv) {
  TRY_ARG(enabled, inv.arg<bool>("enabled"));
  std::expected<bool, SwitchError> result;
  try {
    result = clipboard_collection_set_enabled(inv.app(), enabled ? CollectionSwitch::kOn : CollectionSwitch::kOff);
  } catch (const std::exception& e) {
    return error_text(std::string("clipboard collection toggle failed: ") + e.what());
  }
  if (!result) return error_text(result.error().text);
  return Json(nullptr);
}

CommandResult get_clipboard_collection_status(Invocation& inv) {
  auto state = inv.app().try_state<ClipboardCollectionState>();
  if (!state) return error_text("clipboard collection unavailable");
  std::lock_guard lock(state->status_mutex);
  return status_json(state->status);
}

CommandResult retry_clipboard_collection(Invocation& inv) {
  auto state = inv.app().try_state<ClipboardCollectionState>();
  if (!state || state->stopped.load()) return error_text("clipboard collection unavailable");
  auto waiter = std::make_shared<StatusWaiter>();
  {
    std::lock_guard lock(state->waiters_mutex);
    state->status_waiters.push_back(waiter);
  }
  if (!state->wake()) return error_text("clipboard collection unavailable");
  std::unique_lock lock(waiter->mutex);
  if (!waiter->answered.wait_for(lock, std::chrono::seconds(15), [&] { return waiter->status || waiter->closed; }))
    return error_text("clipboard collection check timed out");
  if (!waiter->status) return error_text("clipboard collection unavailable");
  return status_json(*waiter->status);
}

namespace cd = capture_diagnostics;

bool is_png(std::string_view bytes) {
  return bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

}  // namespace

// Owners often render an image late: up to 16 attempts over about 2 s, each reading the
// best image target once it is offered.
ImageRead read_clipboard_image_data(app::AppContext& app, platform::Clipboard& clipboard, ImageReadOptions options) {
  constexpr std::uint64_t kPasteLimit = 536'870'912;
  static constexpr int kWaitsMs[] = {0, 5, 10, 20, 40, 80, 120, 160, 200, 200, 200, 200, 200, 200, 200, 200};
  constexpr std::uint64_t kCap = 512ull << 20;
  // Each failure carries the journal's kind from where it arises.
  struct Failure {
    std::string message;
    std::string_view kind;
  };
  std::optional<Failure> decode_error, read_error;
  bool decode_over_limit = false;
  bool advertised_unread = false;
  std::vector<std::string> failed_targets;
  ImageRead out;
  auto fail = [&](std::string message, std::string_view kind) {
    out.error = std::move(message);
    out.error_kind = std::string(kind);
    return std::move(out);
  };
  for (int attempt = 1; attempt <= 16; ++attempt) {
    if (kWaitsMs[attempt - 1] > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[attempt - 1]));
    out.attempts = static_cast<std::uint32_t>(attempt);
    auto sequence = clipboard_sequence_number(clipboard);
    if (!sequence) return fail(sequence.error(), "clipboard_open_failed");
    out.sequence = *sequence;
    auto targets = clipboard.targets();
    std::vector<std::string> images = targets ? clipboard_image_targets(*targets) : std::vector<std::string>{};
    out.targets = images;
    if (options.capture_id) {
      auto intent = app.try_state<screen_capture::ScreenshotClipboardIntent>();
      bool matches = false;
      if (intent) {
        std::lock_guard lock(intent->mutex);
        matches = intent->pending && intent->pending->is_string() && intent->pending->get<std::string>() == *options.capture_id;
      }
      if (!matches) {
        out.superseded = true;
        return fail("SCREENSHOT_CAPTURE_SUPERSEDED", "clipboard_content_changed");
      }
    }
    if (options.expected_sequence && *sequence != *options.expected_sequence)
      return fail("Clipboard content changed from sequence " + std::to_string(*options.expected_sequence) + " to " +
                      std::to_string(*sequence) + " before the image became readable",
                  "clipboard_content_changed");
    if (!options.expected_sequence && options.baseline_sequence && *sequence == *options.baseline_sequence)
      return ImageRead{};
    if (images.empty()) {
      if (options.expected_sequence || advertised_unread) continue;
      return ImageRead{};
    }
    std::optional<std::pair<std::string, std::string>> copied;  // target, bytes
    for (const auto& target : images) {
      if (std::find(failed_targets.begin(), failed_targets.end(), target) != failed_targets.end()) continue;
      auto bytes = clipboard.read_target(target, kCap);
      if (!bytes) {
        read_error = bytes.error().code == ErrorCode::kInvalidInput
                         ? Failure{"Clipboard image data too large", "clipboard_data_too_large"}
                         : Failure{"Advertised clipboard image remained unavailable", "clipboard_image_unavailable"};
        continue;
      }
      if (bytes->empty()) {
        read_error = Failure{"Clipboard image data too small", "clipboard_data_too_small"};
        continue;
      }
      copied = std::make_pair(target, std::move(*bytes));
      break;
    }
    auto after = clipboard_sequence_number(clipboard);
    if (after) out.sequence = *after;
    if (options.expected_sequence || options.baseline_sequence) {
      if (after) options.expected_sequence = *after;
      options.baseline_sequence.reset();
    }
    if (!copied) {
      advertised_unread = true;
      continue;
    }
    if (copied->first == platform::kTargetPng) {
      if (options.paste_limits && copied->second.size() > kPasteLimit) {
        decode_error = Failure{"__PASTE_IMAGE_SYSTEM_LIMIT__", "clipboard_read_failed"};
        decode_over_limit = true;
        failed_targets.push_back(copied->first);
        continue;
      }
      if (!is_png(copied->second)) {
        decode_error = Failure{"Failed to decode clipboard PNG: invalid signature", "clipboard_decode_failed"};
        decode_over_limit = false;
        failed_targets.push_back(copied->first);
        continue;
      }
      if (options.paste_limits) {
        if (auto limited = paste_image_dimensions_check(copied->second); !limited) {
          decode_error = Failure{limited.error().text, "clipboard_read_failed"};
          decode_over_limit = limited.error().over_limit;
          failed_targets.push_back(copied->first);
          continue;
        }
      }
      out.png = std::move(copied->second);
      return out;
    }
    auto png = clipboard_image_to_png(copied->second, kCap);
    if (!png) {
      decode_error = Failure{"Failed to decode clipboard image: " + png.error().text, "clipboard_decode_failed"};
      decode_over_limit = false;
      failed_targets.push_back(copied->first);
      continue;
    }
    out.png = std::move(*png);
    return out;
  }
  if (decode_error) {
    out.over_paste_limit = decode_over_limit;
    return fail(std::move(decode_error->message), decode_error->kind);
  }
  if (advertised_unread) {
    auto failure = read_error.value_or(
        Failure{"Advertised clipboard image remained unavailable after 16 attempts", "clipboard_image_unavailable"});
    return fail(std::move(failure.message), failure.kind);
  }
  return ImageRead{};
}

namespace {

// The owner-change counter the X11 layer keeps (0 without a display); a reading under a
// capture is journalled after it, under the session the journal resolves first.
CommandResult get_clipboard_sequence_number(Invocation& inv) {
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  auto diagnostics = inv.app().try_state<cd::CaptureDiagnostics>();
  std::optional<std::string> journal_id;
  if (capture_id && diagnostics) journal_id = cd::capture_diagnostics_session_for(diagnostics.get(), capture_id);
  const auto sequence = static_cast<std::uint32_t>(platform::system_clipboard()->change_count());
  if (journal_id) {
    auto line = journal_event(*journal_id, "clipboard_sequence_checked", "success");
    line.clipboard_sequence = sequence;
    cd::record_capture_event(*diagnostics, std::move(line));
  }
  return Json(sequence);
}

CommandResult read_clipboard_image_binary(Invocation& inv) {
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  TRY_ARG(expected, inv.optional_arg<std::uint32_t>("expectedSequence"));
  TRY_ARG(baseline, inv.optional_arg<std::uint32_t>("baselineSequence"));
  auto clipboard = platform::system_clipboard();
  // Only a captured read is journalled, under the capture the journal knows it by.
  auto diagnostics = inv.app().try_state<cd::CaptureDiagnostics>();
  std::optional<std::string> journal_id;
  if (capture_id && diagnostics) journal_id = cd::capture_diagnostics_session_for(diagnostics.get(), capture_id);
  const auto start = Clock::now();
  std::vector<cd::EnumIndex> formats;
  auto capture_line = [&](std::string_view stage, std::string_view outcome,
                          std::optional<std::string_view> error_kind = std::nullopt) {
    auto line = journal_event(*journal_id, stage, outcome);
    if (error_kind) line.error_kind = cd::capture_error_kind_parse(*error_kind);
    return line;
  };
  if (journal_id) {
    auto line = capture_line("clipboard_read_started", "started");
    if (auto sequence = clipboard_sequence_number(*clipboard)) line.clipboard_sequence = static_cast<std::uint32_t>(*sequence);
    if (auto targets = clipboard->targets()) formats = clipboard_available_image_formats(*targets);
    line.clipboard_formats = formats;
    cd::record_capture_event(*diagnostics, std::move(line));
  }
  ImageReadOptions options;
  if (expected) options.expected_sequence = *expected;
  if (baseline) options.baseline_sequence = *baseline;
  options.capture_id = journal_id;
  ImageRead read;
  std::optional<std::string> worker_failure;
  try {
    auto clipboard_lock = clipboard_registry().lock();
    auto before = clipboard_sequence_number(*clipboard);
    read = read_clipboard_image_data(inv.app(), *clipboard, options);
    if (journal_id && before && read.png) {
      auto after = clipboard_sequence_number(*clipboard);
      if (after && *after == *before) clipboard_marker_registry().register_capture_sequence(*journal_id, *after);
    }
  } catch (...) {
    worker_failure = report_panic(std::current_exception());
  }
  if (journal_id) {
    cd::CaptureLogEvent line;
    auto with_read = [&](cd::CaptureLogEvent e) {
      e.native_result = read.attempts;
      if (read.sequence) e.clipboard_sequence = static_cast<std::uint32_t>(*read.sequence);
      e.clipboard_formats = clipboard_available_image_formats(read.targets);
      return e;
    };
    if (worker_failure) {
      line = capture_line("clipboard_read_failed", "error", "task_join_failed");
    } else if (read.superseded) {
      line = with_read(capture_line("clipboard_read_finished", "superseded"));
    } else if (read.error) {
      line = with_read(capture_line("clipboard_read_failed", "error", read.error_kind));
    } else if (!read.png) {
      line = capture_line("clipboard_read_finished", "no_image", "clipboard_image_missing");
    } else {
      line = with_read(capture_line("clipboard_read_succeeded", "success"));
      line.byte_length = read.png->size();
    }
    line.elapsed_ms = elapsed_ms(start);
    cd::record_capture_event(*diagnostics, std::move(line));
  }
  if (worker_failure) return error_text("clipboard image task failed: " + *worker_failure);
  if (read.error) return error_text(*read.error);
  if (!read.png) return error_text("clipboard contains no image");
  return commands::Bytes{std::move(*read.png)};
}

CommandResult read_clipboard_image(Invocation& inv) {
  auto read = read_clipboard_image_data(inv.app(), *platform::system_clipboard(), {});
  if (read.error) return error_text(*read.error);
  if (!read.png) return Json(nullptr);
  return Json(base64_encode(*read.png));
}

CommandResult read_clipboard_text(Invocation&) {
  auto clipboard = platform::system_clipboard();
  auto targets = clipboard->targets();
  if (!targets) return error_text(targets.error().detail);
  for (const char* name : {platform::kTargetUtf8, platform::kTargetTextPlainUtf8, "STRING", "TEXT"}) {
    if (std::find(targets->begin(), targets->end(), name) == targets->end()) continue;
    auto text = clipboard->read_target(name, 64ull << 20);
    if (!text) return error_text(text.error().detail);
    return Json(is_valid_utf8(*text) ? *text : utf8_lossy(*text));
  }
  return error_text("The clipboard contents were not available in the requested format or the clipboard is empty.");
}

CommandResult read_clipboard_files(Invocation&) {
  auto clipboard = platform::system_clipboard();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto before = clipboard_sequence_number(*clipboard);
    if (!before) return error_text(before.error());
    auto files = clipboard_read_file_list(*clipboard);
    if (!files) return error_text(files.error());
    auto after = clipboard_sequence_number(*clipboard);
    if (!after) return error_text(after.error());
    if (*before != *after) continue;
    Json paths = Json::array();
    if (*files) {
      for (const auto& p : **files) {
        if (!is_valid_utf8(p)) return error_text("JSON error: path contains invalid UTF-8 characters");
        paths.push_back(p);
      }
    }
    Json out = Json::object();
    out["paths"] = std::move(paths);
    out["revision"] = std::to_string(*after);
    return out;
  }
  return error_text("Clipboard changed while reading files");
}

}  // namespace

Result<void> register_clipboard_collection_commands(commands::Dispatcher& dispatcher) {
  if (auto r = commands::register_command(dispatcher, "set_clipboard_collection_enabled", set_clipboard_collection_enabled); !r)
    return r;
  if (auto r = commands::register_command(dispatcher, "get_clipboard_collection_status", get_clipboard_collection_status); !r)
    return r;
  for (const auto& [name, body] : std::initializer_list<std::pair<const char*, commands::Body>>{
           {"retry_clipboard_collection", retry_clipboard_collection},
           {"read_clipboard_image_binary", read_clipboard_image_binary},
           {"read_clipboard_image", read_clipboard_image},
           {"read_clipboard_text", read_clipboard_text},
           {"read_clipboard_files", read_clipboard_files},
           {"get_clipboard_sequence_number", get_clipboard_sequence_number}}) {
    if (auto r = commands::register_command(dispatcher, name, body); !r) return r;
  }
  if (auto r = register_screenshot_wait_commands(dispatcher); !r) return r;
  if (auto r = register_path_reference_shortcut_command(dispatcher); !r) return r;
  return register_text_paste_commands(dispatcher);
}

}  // namespace tessmark::clipboard_collection
