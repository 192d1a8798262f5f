// A lease on a capture's diagnostics session, held while an OCR command works
// so the session does not expire under it. The session table belongs to the
// capture diagnostics; it is reached through CaptureSessionHook, and without a
// hook (or for an unusable id) the lease is empty.
#pragma once
#include <memory>
#include <optional>
#include <string>

namespace tessmark::ocr_service {

// What the capture diagnostics offer to leases: raise or lower an open
// session's lease count and push its expiry 300 s from now. `acquire` answers
// false when the session is unknown or closed (no lease taken).
class CaptureSessionHook {
 public:
  virtual ~CaptureSessionHook() = default;
  virtual bool acquire(const std::string& capture_id) = 0;
  virtual void release(const std::string& capture_id) = 0;
};

// Managed state holding the hook; empty until the capture diagnostics plug in.
struct CaptureSessionLeases {
  std::shared_ptr<CaptureSessionHook> hook;
};

// 1 to 96 bytes of ASCII letters, digits and "-".
bool is_leasable_capture_id(const std::string& id);

class CaptureSessionLease {
 public:
  CaptureSessionLease() = default;
  CaptureSessionLease(std::shared_ptr<CaptureSessionHook> hook, std::optional<std::string> capture_id);
  ~CaptureSessionLease();
  CaptureSessionLease(CaptureSessionLease&& other) noexcept;
  CaptureSessionLease& operator=(CaptureSessionLease&&) = delete;
  CaptureSessionLease(const CaptureSessionLease&) = delete;
  bool holds_lease() const { return id_.has_value(); }

 private:
  std::shared_ptr<CaptureSessionHook> hook_;
  std::optional<std::string> id_;
};

CaptureSessionLease capture_session_lease_acquire(const std::shared_ptr<CaptureSessionLeases>& leases,
                                                  const std::optional<std::string>& capture_id);

}  // namespace tessmark::ocr_service
