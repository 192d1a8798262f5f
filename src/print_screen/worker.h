// What the request path hands the worker thread it starts.
#pragma once
#include "print_screen/print_screen.h"

namespace tessmark::print_screen {

struct WorkerArgs {
  Receiver<PrintScreenRequest> requests;
  Sender<TextResult> ready;  // one message: success once the queue is ready, or the start failure
  std::shared_ptr<PrintScreenWorkerStatus> status;
  std::shared_ptr<WakeFd> wake;
  std::shared_ptr<std::atomic<bool>> finished;
  PrintScreenHooks hooks;
  Timeouts timeouts;
};

// The body of the thread "tessmark-print-screen-hotkey".
void run_print_screen_worker(WorkerArgs args);

}  // namespace tessmark::print_screen
