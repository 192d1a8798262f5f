// Whether the privacy model can run. The model and its runtime are not part of this build
// yet: every snapshot says the runtime is missing, which keeps model work from starting.
#include "privacy_management/privacy_management.h"

namespace tessmark::privacy_management {

std::expected<PrivacyModelStatus, std::string> privacy_model_status_snapshot() {
  PrivacyModelStatus status;
  status.phase = "error";
  status.error = "runtime_missing";
  return status;
}

bool privacy_model_ready(std::string_view provider) {
  if (provider != "morvanta_guard") return false;
  auto status = privacy_model_status_snapshot();
  return status && status->phase == "ready" && status->runtime_available;
}

}  // namespace tessmark::privacy_management
