// The model's state as the front end sees it: the last stored status and the one derived
// from disk when no preparation runs.
#include <mutex>

#include "app/app_context.h"
#include "privacy_model_assets/privacy_model_assets.h"
#include "support/json.h"

namespace tessmark::privacy_model_assets {
namespace {
// Guards g_last, which is copied in and out under the lock so that no caller holds a reference to
// it.
std::mutex g_status_mutex;
std::optional<PrivacyModelStatus> g_last;
}  // namespace

Json status_json(const PrivacyModelStatus& s) {
  Json j = Json::object();
  j["provider"] = "morvanta_guard";
  j["phase"] = s.phase;
  j["runtime_available"] = s.runtime_available;
  j["downloaded_bytes"] = std::min(s.downloaded_bytes, s.total_bytes);
  j["total_bytes"] = s.total_bytes;
  j["error"] = s.error ? Json(*s.error) : Json();
  j["download_source"] = s.download_source ? Json(*s.download_source) : Json();
  return j;
}

std::optional<PrivacyModelStatus> privacy_model_last_status() {
  std::lock_guard lock(g_status_mutex);
  return g_last;
}

// Caps the byte count on a copy, stores it, and sends it after the lock is released. A listener
// that asks for the last status in reply can thus take the mutex and finds this status or a newer
// one.
void privacy_model_status_emit(app::AppContext* app, const PrivacyModelStatus& status) {
  PrivacyModelStatus s = status;
  s.downloaded_bytes = std::min(s.downloaded_bytes, s.total_bytes);
  {
    std::lock_guard lock(g_status_mutex);
    g_last = s;
  }
  if (app) app->emit("privacy-model-status", status_json(s));
}

// The first matching case decides: a running job, an unusable folder, a runtime that cannot be
// located, a remembered failure, then the marker.
PrivacyModelStatus privacy_model_status_compute() {
  const std::uint64_t total = model_config().total_bytes();
  auto last = privacy_model_last_status();
  if (privacy_model_preparing()) {
    if (last) return *last;
    return {"preparing", std::nullopt, 0, total, std::nullopt, false};
  }
  PrivacyModelStatus s{"not_installed", std::nullopt, 0, total, std::nullopt, true};
  auto folder = privacy_model_folder();
  if (!folder || !privacy_model_installed_files_check(*folder)) {
    s.phase = "error", s.error = "storage_unavailable";
    return s;
  }
  s.downloaded_bytes = privacy_model_bytes_present(*folder);
  if (auto rt = privacy_model_runtime_locate(); !rt) {
    s.phase = "error", s.error = rt.error().code, s.runtime_available = false;
    return s;
  }
  // A remembered failure or cancel goes ahead of the marker, with its byte count refreshed from
  // disk. One stored with the runtime unavailable is not repeated, because the runtime has just
  // been located.
  if (last && (last->phase == "error" || last->phase == "cancelled") && last->runtime_available) {
    PrivacyModelStatus again = *last;
    again.downloaded_bytes = std::min(s.downloaded_bytes, again.total_bytes);
    return again;
  }
  if (privacy_model_installation_read(*folder)) s.phase = "ready";
  return s;
}

}  // namespace tessmark::privacy_model_assets
