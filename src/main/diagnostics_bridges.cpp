// The OCR service's diagnostics hooks over the real capture diagnostics and error journal.
#include "main/diagnostics_bridges.h"

#include "capture_diagnostics/diagnostics.h"
#include "ocr_service/capture_lease.h"
#include "ocr_service/local_ocr_service.h"

namespace tessmark::main {
namespace {

class CaptureSessionBridge final : public ocr_service::CaptureSessionHook {
 public:
  explicit CaptureSessionBridge(std::weak_ptr<capture_diagnostics::CaptureDiagnostics> state)
      : state_(std::move(state)) {}
  bool acquire(const std::string& capture_id) override {
    auto state = state_.lock();
    return state && capture_diagnostics::capture_session_lease_acquire(*state, capture_id);
  }
  void release(const std::string& capture_id) override {
    if (auto state = state_.lock()) capture_diagnostics::capture_session_lease_release(*state, capture_id);
  }

 private:
  std::weak_ptr<capture_diagnostics::CaptureDiagnostics> state_;
};

}  // namespace

void connect_ocr_diagnostics(app::AppContext& context) {
  auto leases = context.try_state<ocr_service::CaptureSessionLeases>();
  auto capture = context.try_state<capture_diagnostics::CaptureDiagnostics>();
  if (leases && capture) leases->hook = std::make_shared<CaptureSessionBridge>(capture);

  auto journal = std::make_shared<ocr_service::AppDiagnosticsHookState>();
  journal->record = [](const std::string& operation, const std::string& error_text, std::uint64_t elapsed_ms) {
    capture_diagnostics::record_app_error(operation, error_text, elapsed_ms);
  };
  context.manage(journal);
}

}  // namespace tessmark::main
