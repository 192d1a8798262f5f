// The setup step: once, on the main thread, when the event loop starts. It starts
// the background work and builds the tray; nothing here waits for long work.
#include <cstdio>

#include <asio/steady_timer.hpp>

#include "content_browser/content_browser.h"
#include "lan_sync/lan_sync.h"
#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "startup/startup.h"
#include "storage/storage.h"

namespace tessmark::startup {
namespace {

// The window asks for its first lists as its page becomes ready, and a user's first searches
// follow: the work waits for a pause in the windows' calls, but not past the limit (nor for a
// page that never comes).
constexpr std::chrono::milliseconds kStartStoreWorkQuiet{2000};
constexpr std::chrono::milliseconds kStartStoreWorkLimit{30000};
// The copies' first builds take seconds at a million records; a stuck one holds nothing up long.
constexpr std::chrono::milliseconds kCopiesWaitLimit{120000};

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

// The start's storage maintenance, held until the windows pause after the main page is ready.
struct StartStoreWork {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::function<void()> work;  // taken once
  bool page_ready = false;
  bool stopped = false;
  std::chrono::milliseconds quiet{0};
  Clock::time_point deadline{};
  Clock::time_point last_call{};
};

std::shared_ptr<StartStoreWork> start_store_work(app::AppContext& context) {
  context.manage(std::make_shared<StartStoreWork>());
  return context.try_state<StartStoreWork>();
}

// Never cancelled: a timer that finds the work taken or the shutdown begun does nothing. One
// that finds a window call within the quiet time looks again once it would have passed.
void check_start_store_work_after(app::AppContext& context, std::shared_ptr<StartStoreWork> state,
                                  StartStoreWork::Clock::duration delay) {
  auto timer = std::make_shared<asio::steady_timer>(context.runtime().io(), delay);
  timer->async_wait([&context, state = std::move(state), timer](const std::error_code& ec) {
    if (ec) return;
    std::function<void()> work;
    StartStoreWork::Clock::duration again{};
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped || !state->work) return;
      const auto now = StartStoreWork::Clock::now();
      const auto calm_at = state->last_call + state->quiet;
      if (now < state->deadline && (!state->page_ready || now < calm_at)) {
        if (!state->page_ready) return;  // the page's ready or the deadline's timer comes
        again = std::min(calm_at, state->deadline) - now;
      } else {
        work = std::exchange(state->work, nullptr);
      }
    }
    if (work) {
      context.runtime().spawn_blocking(std::move(work));
    } else {
      check_start_store_work_after(context, state, again);
    }
  });
}

}  // namespace

void defer_start_store_work(app::AppContext& context, std::function<void()> work, std::chrono::milliseconds quiet,
                            std::chrono::milliseconds limit) {
  auto state = start_store_work(context);
  bool ready = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopped || state->work) return;
    state->work = std::move(work);
    state->quiet = quiet;
    state->deadline = StartStoreWork::Clock::now() + limit;
    ready = state->page_ready;
  }
  if (auto hooks = context.try_state<LifecycleHooks>()) {
    std::lock_guard lock(hooks->mutex);
    hooks->stop_services.emplace_back("the start's storage maintenance", [state] {
      std::lock_guard held(state->mutex);
      state->stopped = true;
    });
  }
  check_start_store_work_after(context, state, limit);
  if (ready) check_start_store_work_after(context, state, quiet);
}

void note_main_page_ready(app::AppContext& context) {
  auto state = start_store_work(context);
  std::chrono::milliseconds quiet{0};
  {
    std::lock_guard lock(state->mutex);
    if (state->page_ready) return;
    state->page_ready = true;
    state->last_call = StartStoreWork::Clock::now();
    if (!state->work) return;
    quiet = state->quiet;
  }
  check_start_store_work_after(context, state, quiet);
}

void note_window_call(app::AppContext& context) {
  auto state = context.try_state<StartStoreWork>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (state->work) state->last_call = StartStoreWork::Clock::now();
}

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
  // The copies build on a reader of their own, so the first lists and searches find them soon;
  // the maintenance, which holds the whole store, waits for a pause in the windows' calls after
  // the first lists and then for the copies: waiting for their reader it would hold up every
  // read behind it.
  context.runtime().spawn_blocking([&context] { start_record_copies(context); });
  defer_start_store_work(
      context,
      [&context] {
        if (auto store = context.try_state<storage::StorageState>()) records::wait_for_record_copies(*store, kCopiesWaitLimit);
        startup_storage_maintenance(context);
      },
      kStartStoreWorkQuiet, kStartStoreWorkLimit);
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
