// Capture-session leases over the diagnostics hook.
#include "ocr_service/ocr_service.h"

namespace tessmark::ocr_service {

// Ties a capture session's lease to the lifetime of an object. Acquiring checks the hook and the
// id, then asks the hook; only a yes gives a lease whose destructor releases it, and every other
// outcome gives an empty one that releases nothing.
bool is_leasable_capture_id(const std::string& id) {
  if (id.empty() || id.size() > 96) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

CaptureSessionLease::CaptureSessionLease(std::shared_ptr<CaptureSessionHook> hook, std::optional<std::string> id)
    : hook_(std::move(hook)), id_(std::move(id)) {}

CaptureSessionLease::CaptureSessionLease(CaptureSessionLease&& other) noexcept
    : hook_(std::move(other.hook_)), id_(std::move(other.id_)) {
  // A moved-from optional still holds a value, so without this the emptied lease would answer true
  // to holds_lease.
  other.id_.reset();
}

CaptureSessionLease::~CaptureSessionLease() {
  if (hook_ && id_) hook_->release(*id_);
}

CaptureSessionLease capture_session_lease_acquire(const std::shared_ptr<CaptureSessionLeases>& leases,
                                                  const std::optional<std::string>& capture_id) {
  if (!leases || !leases->hook || !capture_id || !is_leasable_capture_id(*capture_id)) return {};
  if (!leases->hook->acquire(*capture_id)) return {};
  return CaptureSessionLease(leases->hook, *capture_id);
}

}  // namespace tessmark::ocr_service
