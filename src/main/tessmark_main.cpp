// tessmark: the desktop application.
#include <iostream>

#include "main/application.h"

int main() {
  auto application = tessmark::main::start_application();
  if (!application) {
    std::cerr << application.error() << '\n';
    return 1;
  }
  (*application)->context->runtime().shutdown();
  return 0;
}
