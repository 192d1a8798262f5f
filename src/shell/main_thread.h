// The shell's one way onto the main loop from any thread.
#pragma once
#include <functional>

namespace tessmark::shell {

// Runs `fn` on the main loop; at once when the caller already owns the loop.
void run_on_main(std::function<void()> fn);

}  // namespace tessmark::shell
