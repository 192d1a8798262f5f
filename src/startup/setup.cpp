// The setup step: once, on the main thread, when the event loop starts. It starts
// the background work and builds the tray; nothing here waits for long work.
#include <cstdio>

#include "content_browser/content_browser.h"
#include "lan_sync/lan_sync.h"
#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "startup/startup.h"
#include "storage/storage.h"

namespace tessmark::startup {
namespace {

std::function<void()> hook(app::AppContext& context, std::function<void()> LifecycleHooks::*member) {
  auto hooks = context.try_state<LifecycleHooks>();
  if (!hooks) return {};
  std::lock_guard lock(hooks->mutex);
  return (*hooks).*member;
}

void run_hook(app::AppContext& context, std::function<void()> LifecycleHooks::*member, const char* name) {
  auto fn = hook(context, member);
  if (!fn) return;
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "starting %s failed: %s\n", name, e.what());
  }
}

}  // namespace

void setup_application(app::AppContext& context, const SetupInputs& inputs) {
  run_hook(context, &LifecycleHooks::start_privacy, "privacy");
  run_hook(context, &LifecycleHooks::start_mirror_timer, "the markdown mirror timer");
  if (auto automation = hook(context, &LifecycleHooks::start_automation_server)) context.runtime().spawn_blocking(automation);
  // Discovery comes up only once abandoned LAN temporary data has been handled.
  const std::string temp_root = inputs.lan_temp_root;
  if (auto lan = context.try_state<lan_sync::LanSyncState>()) {
    std::lock_guard lock(lan->mutex);
    lan->lan_temp_folder = temp_root;
  }
  context.runtime().spawn_blocking([&context, temp_root] {
    cleanup_lan_temp_dirs(context, temp_root);
    if (auto store = context.try_state<storage::StorageState>()) lan_sync::lan_receive_recover_store(*store);
    run_hook(context, &LifecycleHooks::start_lan_discovery, "LAN discovery");
  });

  if (inputs.create_tray) {
    if (auto built = build_tray(context, inputs.language, inputs.create_tray); !built) {
      // Without a tray the window's close quits through the guard instead of hiding.
      std::fprintf(stderr, "the tray is unavailable, continuing without it: %s\n", built.error().detail.c_str());
    }
  }
  run_hook(context, &LifecycleHooks::start_clipboard_collection, "clipboard collection");
  run_hook(context, &LifecycleHooks::start_shortcuts, "the global shortcuts");
  context.runtime().spawn_blocking([&context] {
    startup_storage_maintenance(context);
    // After the maintenance, which holds the whole store: the builds would only wait for it.
    start_record_copies(context);
  });
}

void start_record_copies(app::AppContext& context) {
  auto store = context.try_state<storage::StorageState>();
  if (!store) return;
  // The store stays open while the copies' thread runs this; the pages are held by it.
  records::start_record_copies(*store, 50000, [s = store.get(), pages = context.try_state<pinned_record_page::RecordPagesState>()](
                                                 storage::Connection& reader) {
    if (pages) pinned_record_page::warm_archive_orders(*s, pages->cache);
    content_browser::warm_content_groups(*s, reader);
  });
}

}  // namespace tessmark::startup
