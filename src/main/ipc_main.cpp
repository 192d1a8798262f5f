// tessmark-ipc: the headless command harness for tests and benchmarks.
#include <iostream>

#include "main/application.h"
#include "main/ipc_harness.h"
#include "startup/panic_hook.h"

int main() {
  std::ios::sync_with_stdio(false);
  auto application = tessmark::main::start_application();
  if (!application) {
    std::cerr << application.error().text << '\n';
    return 1;
  }
  // The journal is in the process-wide slot now: panics reach it.
  tessmark::startup::install_panic_hook();
  int code = tessmark::main::run_ipc_harness(**application, std::cin, std::cout);
  tessmark::main::stop_application(**application);
  return code;
}
