// Socket options the loopback servers need, kept out of the subsystems.
#pragma once
#include <system_error>

namespace tessmark::platform {

// Lets a listener rebind its port while old connections linger in TIME_WAIT, without
// letting a second listener share the port.
std::error_code allow_address_reuse(int socket_fd);

}  // namespace tessmark::platform
