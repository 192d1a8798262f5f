// The road every PDF command takes once its arguments are decoded: one job, its failure
// journalled with its duration, and the managed state registration.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <asio/steady_timer.hpp>

#include "pdf_projects/export_internal.h"
#include "pdf_projects/pdf_internal.h"
#include "pdf_projects/pdf_projects.h"
#include "support/panic.h"

namespace tessmark::pdf_projects {

// Runs the job on the calling thread. A value is moved into the reply; an error, returned or
// thrown, goes to the recording hook if one is set, then back as error text.
commands::CommandResult run_job(commands::Invocation& inv, std::string_view task, std::string_view operation,
                                const std::function<JobResult()>& job) {
  const auto start = std::chrono::steady_clock::now();
  JobResult result;
  try {
    result = job();
  } catch (...) {
    // A thrown exception becomes an ordinary error here, so it is timed and recorded like a
    // returned one.
    result = std::unexpected(std::string(task) + "任务异常结束：" + report_panic(std::current_exception()));
  }
  if (result) return commands::Reply(std::move(*result));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  auto state = inv.app().try_state<PdfProjectsState>();
  // Clamped before the unsigned cast, where a negative would turn huge: 1,500 ms passes unchanged,
  // anything over seven days is recorded as 604,800,000.
  if (state && state->record_error)
    state->record_error(operation, result.error(), static_cast<std::uint64_t>(std::clamp<std::int64_t>(ms, 0, 604'800'000)));
  return commands::error_text(result.error());
}

StorageState& job_store(commands::Invocation& inv) {
  auto store = inv.app().try_state<StorageState>();
  if (!store) throw std::runtime_error("state `StorageState` used before it was registered");
  return *store;
}

void manage_pdf_projects(app::AppContext& context) {
  auto state = std::make_shared<PdfProjectsState>();
  state->drawn = std::make_shared<DrawnPagePixels>();
  app::Runtime& runtime = context.runtime();
  // Set before the state is registered, so no kept pixels miss their expiry timer. The runtime is
  // held by reference and must outlive these callbacks.
  state->drawn->set_timer([&runtime](std::chrono::milliseconds delay, std::function<void()> job) {
    auto timer = std::make_shared<asio::steady_timer>(runtime.io(), delay);
    // The handler owns the timer: destroying it earlier would cancel the wait, and a cancelled
    // wait skips the job.
    timer->async_wait([timer, &runtime, job = std::move(job)](const asio::error_code& ec) {
      if (!ec) runtime.spawn_blocking(job);
    });
  });
  app::manage_once(context, std::move(state));
}

Result<void> register_pdf_project_commands(commands::Dispatcher& dispatcher) {
  // The first failure returns at once, leaving the later groups unregistered.
  if (auto r = register_project_commands(dispatcher); !r) return r;
  if (auto r = register_preprocess_command(dispatcher); !r) return r;
  if (auto r = register_export_commands(dispatcher); !r) return r;
  return register_page_commands(dispatcher);
}

}  // namespace tessmark::pdf_projects
