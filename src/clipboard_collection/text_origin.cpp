// Whether a text being filed by hand is what the clipboard holds right now: only then may the
// save be remembered under the clipboard's sequence number, so that the collector does not
// file the same clipboard content a second time.
#include "app/app_context.h"
#include "clipboard_collection/collection_internal.h"
#include "support/text.h"

namespace tessmark::clipboard_collection {

std::string clipboard_text_fingerprint(std::string_view text) { return sha256_labeled_hex("text", text); }

std::optional<ClipboardTextOrigin> clipboard_text_origin(app::AppContext& app, platform::Clipboard& clipboard,
                                                         std::string_view text) {
  auto state = app.try_state<ClipboardCollectionState>();
  if (!state) return std::nullopt;
  {
    std::lock_guard lock(state->config_mutex);
    if (!state->config.enabled || !state->config.text) return std::nullopt;
  }
  auto s1 = clipboard_sequence_number(clipboard);
  if (!s1) return std::nullopt;
  auto targets = clipboard.targets();
  if (!targets || clipboard_is_excluded(clipboard, *targets)) return std::nullopt;
  if (!clipboard_image_targets(*targets).empty()) return std::nullopt;
  auto files = clipboard_read_file_list(clipboard);
  if (!files || (*files && !(*files)->empty())) return std::nullopt;
  std::optional<std::string> held;
  for (const char* name : {platform::kTargetUtf8, platform::kTargetTextPlainUtf8}) {
    if (std::find(targets->begin(), targets->end(), name) == targets->end()) continue;
    auto bytes = clipboard.read_target(name, text.size() + 1);
    if (bytes) held = std::move(*bytes);
    break;
  }
  if (!held || *held != text) return std::nullopt;
  auto again = clipboard_sequence_number(clipboard);
  if (!again || *again != *s1) return std::nullopt;
  return ClipboardTextOrigin{*s1, clipboard_text_fingerprint(text)};
}

}  // namespace tessmark::clipboard_collection
