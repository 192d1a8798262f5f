// The program's own clipboard output: an image (a file or a stored asset) or a text. Every
// write runs under the clipboard lock and is remembered as the program's own, so the
// clipboard collection never takes it for the user's copy; a write that belongs to a capture
// happens only while that capture still holds the screenshot clipboard intent.

#include <algorithm>
#include <chrono>
#include <span>

#include "app/app_context.h"
#include "capture_diagnostics/app_errors.h"
#include "clipboard_collection/clipboard_collection.h"
#include "commands/commands.h"
#include "image_codec/image_codec.h"
#include "platform/clipboard.h"
#include "screen_capture/screen_capture.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "storage_commands/storage_commands.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::storage_commands {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;

namespace {

constexpr std::uint64_t kMaxJournalMs = 604'800'000;
// The largest image the store itself accepts (96 MiB); nothing larger is read for the clipboard.
constexpr std::size_t kMaxImageFileBytes = 100'663'296;

bool is_png(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x89PNG", 4); }

// Holds the intent's lock while the caller writes; `matches` tells whether the capture still owns it.
struct IntentHold {
  std::unique_lock<std::mutex> lock;
  bool matches = true;
};
IntentHold hold_intent(app::AppContext& app, const std::optional<std::string>& capture_id) {
  IntentHold hold;
  if (!capture_id) return hold;
  auto intent = app.try_state<screen_capture::ScreenshotClipboardIntent>();
  if (!intent) {
    hold.matches = false;
    return hold;
  }
  hold.lock = std::unique_lock(intent->mutex);
  hold.matches = intent->pending && intent->pending->is_string() && intent->pending->get<std::string>() == *capture_id;
  return hold;
}

// Failures go to the application error journal under "clipboard_write".
void journal_failure(const std::string& text, std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  capture_diagnostics::record_app_error("clipboard_write", text, std::min<std::uint64_t>(ms < 0 ? 0 : ms, kMaxJournalMs));
}

std::expected<bool, std::string> write_content(app::AppContext& app, const platform::ClipboardContent& content,
                                               const std::optional<std::string>& capture_id) {
  auto clipboard = platform::system_clipboard();
  auto guard = clipboard_collection::clipboard_registry().lock();
  IntentHold intent = hold_intent(app, capture_id);
  if (!intent.matches) return false;
  if (auto written = clipboard->write(content); !written) return std::unexpected(written.error().detail);
  guard.own_write_add(static_cast<std::int64_t>(clipboard->change_count()));
  return true;
}

std::expected<std::string, std::string> png_payload(const std::string& path) {
  // Regular files only, checked on the opened file, the limit kept while reading: a FIFO,
  // a device or a file that keeps growing can never hold the worker or its memory.
  std::string bytes;
  if (auto ec = read_file(path, bytes, kMaxImageFileBytes)) return std::unexpected("Failed to read image: " + ec.message());
  if (is_png(bytes)) return bytes;
  // Anything else is decoded and encoded again as PNG, the one image type X11 programs share.
  auto image = image_codec::decode_image(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!image) {
    if (image.error().kind == image_codec::CodecErrorKind::kTooLarge)
      return std::unexpected("Failed to decode image: " + image.error().text);
    return std::unexpected("Failed to read image dimensions: not an image the codec knows");
  }
  auto encoded = image_codec::encode_png(image->pixels);
  if (!encoded) return std::unexpected("Failed to encode PNG: " + encoded.error().text);
  return std::move(*encoded);
}

CommandResult copy_image_to_clipboard(Invocation& inv) {
  const auto start = std::chrono::steady_clock::now();
  TRY_ARG(path, inv.path_arg("path"));
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  TRY_ARG(asset_pk, inv.optional_arg<std::int64_t>("assetFilePk"));
  app::AppContext& app = inv.app();
  auto run = [&]() -> std::expected<bool, std::string> {
    std::string source = path;
    if (asset_pk) {
      auto store = app.try_state<storage::StorageState>();
      if (!store) return std::unexpected("Image asset not found");
      auto resolved = storage::asset_file_resolve_verified(*store, *asset_pk);
      if (!resolved) return std::unexpected(storage::storage_error_into_string(resolved.error()));
      if (!*resolved) return std::unexpected("Image asset not found");
      source = **resolved;
    }
    auto png = png_payload(source);
    if (!png) return std::unexpected(png.error());
    platform::ClipboardContent content;
    content.png = std::move(*png);
    return write_content(app, content, capture_id);
  };
  auto result = run();
  if (!result) {
    journal_failure(result.error(), start);
    return error_text(result.error());
  }
  return Json(*result);
}

CommandResult write_clipboard_text(Invocation& inv) {
  const auto start = std::chrono::steady_clock::now();
  TRY_ARG(text, inv.arg<std::string>("text"));
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  TRY_ARG(secret, inv.optional_arg<bool>("secret"));
  TRY_ARG(paths, inv.optional_arg<std::vector<std::string>>("paths"));
  platform::ClipboardContent content;
  content.text = std::move(text);
  // Files copied as files (a file manager pastes them) beside their text: absolute paths only.
  for (auto& path : paths.value_or(std::vector<std::string>{})) {
    const bool plain = std::none_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (!path.starts_with('/') || !plain) return error_text("Invalid file path for the clipboard");
    content.file_paths.push_back(std::move(path));
  }
  // A secret (a group's invitation link) is offered with the password-manager hint, so
  // other clipboard managers skip it as collection skips our own writes.
  content.is_concealed = secret.value_or(false);
  auto result = write_content(inv.app(), content, capture_id);
  if (!result) {
    journal_failure(result.error(), start);
    return error_text(result.error());
  }
  return Json(*result);
}

}  // namespace

std::expected<bool, std::string> write_clipboard_text_now(app::AppContext& app, std::string text) {
  const auto start = std::chrono::steady_clock::now();
  platform::ClipboardContent content;
  content.text = std::move(text);
  auto result = write_content(app, content, std::nullopt);
  if (!result) journal_failure(result.error(), start);
  return result;
}

Result<void> register_clipboard_output_commands(commands::Dispatcher& dispatcher) {
  if (auto r = commands::register_command(dispatcher, "copy_image_to_clipboard", copy_image_to_clipboard); !r) return r;
  return commands::register_command(dispatcher, "write_clipboard_text", write_clipboard_text);
}

}  // namespace tessmark::storage_commands
