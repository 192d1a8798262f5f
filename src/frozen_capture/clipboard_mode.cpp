// The region selector in clipboard mode: the same frozen screen and selector windows as a
// frozen capture, started by the back end for a capture whose image goes to the clipboard
// (the road of the system's snipping tool), with the outcome handed to the caller.
#include "screen_capture/screen_capture.h"
#include "frozen_capture/frozen_capture.h"

namespace tessmark::frozen_capture {

std::expected<void, std::string> start_clipboard_selector(app::AppContext& app, FrozenCaptureManager& manager,
                                                          const std::string& capture_id,
                                                          std::function<void(const Outcome&)> deliver) {
  if (!manager.window_host()) return std::unexpected(std::string("window shell is not running"));
  auto session = std::make_shared<FrozenCaptureSession>(capture_id, manager.clipboard_selector_options());
  auto tool = app.try_state<screen_capture::ScreenClipTool>();
  auto sources = app.try_state<screen_capture::CaptureSourceRecorder>();
  if (tool) tool->open.fetch_add(1);
  frozen_capture_release(manager, std::nullopt, Outcome::replaced());
  manager.install(session);
  try {
    manager.spawn([manager = manager.shared_from_this(), session, sources, tool, deliver = std::move(deliver)] {
      // The count drops only after the image is on the clipboard, so a wait never sees
      // the tool gone before the image arrives.
      struct Closing {
        std::shared_ptr<screen_capture::ScreenClipTool> tool;
        ~Closing() {
          if (tool) tool->open.fetch_sub(1);
        }
      } closing{tool};
      Outcome outcome = Outcome::failure(kWorkerFailed);
      try {
        frozen_capture_blocking(*manager, session, sources);
        outcome = present_frozen_selectors(*manager, session, std::nullopt, false);
      } catch (const std::exception& e) {
        outcome = Outcome::failure(std::string("selector task failed: ") + e.what());
        frozen_capture_release(*manager, session->capture_id, Outcome::completed());
      }
      deliver(outcome);
    });
  } catch (const std::exception& e) {
    if (tool) tool->open.fetch_sub(1);
    frozen_capture_release(manager, capture_id, Outcome::completed());
    return std::unexpected(std::string("cannot start the region selector: ") + e.what());
  }
  start_frozen_capture_expiry(manager, session);
  return {};
}

}  // namespace tessmark::frozen_capture
