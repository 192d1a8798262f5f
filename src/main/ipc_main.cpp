// tessmark-ipc: the headless command harness for tests and benchmarks.
#include <iostream>

#include "lan_sync/lan_sync.h"
#include "main/application.h"
#include "morvanta_guard/morvanta_guard.h"
#include "main/diagnostics_bridges.h"
#include "main/ipc_harness.h"
#include "storage/storage.h"
#include "platform/memory.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
  // The harness is also the privacy worker's executable when it runs the model.
  if (tessmark::morvanta_guard::morvanta_guard_worker_main(argc, argv)) return 0;
  std::ios::sync_with_stdio(false);
  tessmark::platform::return_large_blocks_on_free();
  tessmark::startup::StartupInputs inputs;
  inputs.stdout_is_protocol = true;
  auto application = tessmark::main::start_application(std::move(inputs));
  if (!application) {
    const auto& f = application.error();
    const bool data = f.step == tessmark::main::StartFailure::Step::kDataDir;
    std::cerr << (data ? "data directory " : "database in ") << f.path << ": " << f.text << '\n';
    return 1;
  }
  // The journal is in the process-wide slot now: panics reach it.
  tessmark::startup::install_panic_hook(tessmark::main::journal_panic_recorder());
  // The harness runs the background services the headless start needs (no tray, no window).
  if (auto hooks = (*application)->context->try_state<tessmark::startup::LifecycleHooks>()) {
    std::function<void()> privacy, start;
    {
      std::lock_guard lock(hooks->mutex);
      privacy = hooks->start_privacy;
      start = hooks->start_clipboard_collection;
    }
    if (privacy) privacy();
    if (start) start();
  }
  // The LAN file area as the application has it: roots a killed run left are swept and
  // its unfinished receives rolled back first.
  if (auto lan = (*application)->context->try_state<tessmark::lan_sync::LanSyncState>()) {
    if (auto folder = tessmark::startup::lan_temp_root_folder()) {
      tessmark::startup::cleanup_lan_temp_dirs(*(*application)->context, *folder);
      std::lock_guard lock(lan->mutex);
      lan->lan_temp_folder = *folder;
    }
  }
  if (auto store = (*application)->context->try_state<tessmark::storage::StorageState>()) {
    tessmark::lan_sync::lan_receive_recover_store(*store);
    tessmark::startup::start_record_copies(*(*application)->context);
  }
  int code = tessmark::main::run_ipc_harness(**application, std::cin, std::cout);
  tessmark::main::stop_application(**application);
  return code;
}
