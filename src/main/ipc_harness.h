// The headless command harness: one JSON request per input line, one JSON line
// per answer, event and channel message. Same dispatcher and handlers as the
// window shell, no window.
#pragma once
#include <istream>
#include <ostream>

#include "main/application.h"

namespace tessmark::main {

// Serves requests until end of input, then waits for every outstanding answer.
// Returns the process exit code.
int run_ipc_harness(Application& application, std::istream& in, std::ostream& out);

}  // namespace tessmark::main
