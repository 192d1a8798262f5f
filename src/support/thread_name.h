// Names the calling thread (visible in debuggers and /proc); at most 15 bytes are kept.
#pragma once
#include <string_view>

namespace tessmark {
void set_thread_name(std::string_view name);
}
