// JSON form of the clipboard-collection status.
#include "settings/settings_store.h"

#include "support/json.h"

namespace tessmark::settings {

// Turns the status into one compact JSON object. An empty error code or save time is written as
// null, so the same six keys are present in each state.
std::string clipboard_collection_status_to_json(const ClipboardCollectionStatus& s) {
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["state"] = s.state;
  out["errorCode"] = s.error_code ? Json(*s.error_code) : Json(nullptr);
  out["savedCount"] = s.saved_count;
  out["countAvailable"] = s.count_available;
  out["lastSavedAt"] = s.last_saved_at ? Json(*s.last_saved_at) : Json(nullptr);
  return json_compact(out);
}

}  // namespace tessmark::settings
