// tessmark-ipc: the headless command harness for tests and benchmarks.
#include <iostream>

#include "main/application.h"
#include "main/ipc_harness.h"

int main() {
  std::ios::sync_with_stdio(false);
  auto application = tessmark::main::start_application();
  if (!application) {
    std::cerr << application.error() << '\n';
    return 1;
  }
  int code = tessmark::main::run_ipc_harness(**application, std::cin, std::cout);
  (*application)->context->runtime().shutdown();
  return code;
}
