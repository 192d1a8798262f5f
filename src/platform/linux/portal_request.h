// platform/linux/portal_request.h: one call to the desktop portal that answers later, through
// the org.freedesktop.portal.Request object it names, as Screenshot, ScreenCast and
// GlobalShortcuts all do.
#pragma once
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "support/result.h"

namespace tessmark::platform {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The answer: 0 granted, 1 cancelled by the user, 2 any other failure; `results` is owned.
struct PortalResponse {
  std::uint32_t response = 2;
  GVariant* results = nullptr;  // a{sv}
  PortalResponse() = default;
  PortalResponse(PortalResponse&& o) noexcept : response(o.response), results(o.results) { o.results = nullptr; }
  PortalResponse& operator=(PortalResponse&& o) noexcept {
    std::swap(response, o.response);
    std::swap(results, o.results);
    return *this;
  }
  ~PortalResponse() {
    if (results) g_variant_unref(results);
  }
};

// Options (a{sv}) holding "handle_token" and whatever `more` adds.
GVariant* portal_options(const std::string& token, const std::function<void(GVariantBuilder&)>& more = {});

// A token unique in this process, for handle_token and session_handle_token.
std::string portal_token();

// Calls `method` of `interface` with the parameters `make_parameters` builds around the token it
// is given (to be put into the options as "handle_token"), then waits up to `wait` for the
// Response. kUnsupported when the portal lacks the interface.
Result<PortalResponse> portal_request(GDBusConnection* bus, const char* interface, const char* method,
                                      const std::function<GVariant*(const std::string& token)>& make_parameters,
                                      std::chrono::milliseconds wait);

// Whether the session bus's portal exports `interface` (a cached answer per process).
bool portal_offers(const std::string& interface);

}  // namespace tessmark::platform
