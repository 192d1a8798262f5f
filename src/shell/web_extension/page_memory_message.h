// The one message the shell sends the pages' web process module (page_memory.cpp).
#pragma once

namespace tessmark::shell {

// "The application is idle: give back what you can." No parameters, no reply.
inline constexpr const char* kReleaseIdleMemoryMessage = "tessmark.release-idle-memory";

}  // namespace tessmark::shell
