// tessmark: the desktop application. `run` takes it from the command line to
// the window shell's event loop; every failing step reports its reason and ends
// the start-up with a non-zero exit code.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app_config/app_config.h"
#include "capture_diagnostics/app_errors.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "main/application.h"
#include "main/diagnostics_bridges.h"
#include "main/startup_messages.h"
#include "morvanta_guard/morvanta_guard.h"
#include "platform/memory.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "shell/shell.h"
#include "shortcuts/shortcuts.h"
#include "startup/startup.h"

namespace tm_main = tessmark::main;
namespace startup = tessmark::startup;
namespace shell = tessmark::shell;

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kStartFailed = 1;
constexpr int kUsageFailed = 2;

constexpr const char* kUsage =
    "Usage: tessmark [OPTION]\n"
    "Keeps a searchable history of what you capture and copy, and recognises the text in images.\n"
    "\n"
    "With an option, a running Tessmark does the action; without one running, Tessmark starts\n"
    "and then does it (--quit only ends a running one).\n"
    "\n"
    "  --capture         take a region screenshot\n"
    "  --scroll-capture  start a scrolling capture\n"
    "  --show            show the main window\n"
    "  --quit            quit the running Tessmark, with the prompts of its Quit menu item\n"
    "  --startup         start as at login (hidden to the tray when the settings ask so)\n"
    "  -h, --help        show this help and exit\n";

// The action a command-line option asks for; the program's own switches pass through.
struct CommandLine {
  std::optional<startup::LaunchAction> action;
  bool help = false;
  std::string unknown;
};

// The start-at-login switch and the toolkit's own options (GTK takes them at its start).
bool passes_through(std::string_view arg) {
  for (std::string_view known : {"--startup", "--gtk-", "--gdk-", "--g-fatal-warnings", "--display", "--name", "--class"})
    if (arg == known || (arg.starts_with(known) && (known.ends_with('-') || arg[known.size()] == '='))) return true;
  return false;
}

CommandLine read_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  for (const auto& a : args) {
    if (a == "--capture") out.action = startup::LaunchAction::kCapture;
    else if (a == "--scroll-capture") out.action = startup::LaunchAction::kScrollCapture;
    else if (a == "--show") out.action = startup::LaunchAction::kShow;
    else if (a == "--quit") out.action = startup::LaunchAction::kQuit;
    else if (a == "--help" || a == "-h") out.help = true;
    else if (a.starts_with("-") && !passes_through(a) && out.unknown.empty()) out.unknown = a;
  }
  return out;
}

std::string language() { return tm_main::startup_ui_language(tessmark::settings::resolve_data_dir()); }

// On a first start no settings file exists yet: the fresh settings, with the language the
// system's locale gave, are written down like a choice, so a later locale does not change it.
// Runs once the data directory exists.
std::expected<void, std::string> keep_first_start_settings(tessmark::settings::SettingsStore& store) {
  std::lock_guard update(store.update_lock());
  auto stamp = tessmark::settings::file_stamp_read(tessmark::settings::settings_file_path());
  if (!stamp) return std::unexpected(stamp.error());
  if (*stamp) return {};
  auto fresh = store.load();
  if (!fresh) return std::unexpected(fresh.error());
  return store.save(*fresh);
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
tessmark::app_config::AppConfig build_context_on_large_stack() {
  struct Job {
    std::optional<tessmark::app_config::AppConfig> config;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->config = tessmark::app_config::build_app_context();
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown exception";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << '\n';
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::cerr << "the window shell's generated application context panicked during creation: " << job.failure << '\n';
    std::exit(101);
  }
  return std::move(*job.config);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a.starts_with("--tessmark-elevation-relaunch")) {
      std::cerr << startup::kAdministratorRelaunchUnsupported << '\n';
      return 0;
    }
  }
  const CommandLine command_line = read_command_line(args);
  if (command_line.help) {
    std::cout << kUsage;
    return 0;
  }
  if (!command_line.unknown.empty()) {
    std::cerr << "tessmark: unknown option " << command_line.unknown << "\n\n" << kUsage;
    return kUsageFailed;
  }
  const startup::LaunchAction action = command_line.action.value_or(startup::LaunchAction::kShow);

  auto lock = startup::acquire_runtime_lock();
  if (!lock) {
    const auto& error = lock.error();
    if (error.kind == tessmark::storage::StorageError::Kind::kRuntimeAlreadyRunning) {
      for (const auto& a : args) {
        if (a == "--startup") return 0;
      }
      if (startup::send_reopen_request(startup::runtime_lock_path(), std::chrono::seconds(8), action)) return 0;
      std::cerr << "another instance runs and did not take the reopen request\n";
      shell::init_display(&argc, &argv);
      shell::show_startup_error(tm_main::startup_message(tm_main::StartupMessage::kExistingWindow, language()));
      return kStartFailed;
    }
    std::cerr << "run lock: " << error.display() << '\n';
    shell::init_display(&argc, &argv);
    shell::show_startup_error(tm_main::startup_message(tm_main::StartupMessage::kLockFailed, language()) + "\n\n" +
                              error.display());
    return kStartFailed;
  }
  std::shared_ptr<startup::RuntimeProcessLock> run_lock = std::move(*lock);
  if (action == startup::LaunchAction::kQuit) {
    std::cerr << "Tessmark is not running.\n";
    return 0;
  }

  const auto config = build_context_on_large_stack();

  auto settings_state = std::make_shared<tessmark::settings::SettingsState>();
  auto settings = startup::load_startup_settings(*settings_state);
  const startup::StartupSettings loaded = settings.value_or(startup::StartupSettings{});

  // The application error journal, before anything else can fail.
  tessmark::capture_diagnostics::DiagnosticsSettings switches{loaded.app_diagnostics_enabled,
                                                             loaded.capture_diagnostics_enabled,
                                                             loaded.capture_diagnostics_retention_days};
  auto diagnostics = tessmark::capture_diagnostics::start_app_diagnostics(
      switches, tessmark::capture_diagnostics::app_journal_directory(config.identity.identifier));
  startup::install_panic_hook(tm_main::journal_panic_recorder());
  auto journal = [](const char* operation, const std::string& text) {
    tessmark::capture_diagnostics::record_app_error(operation, text);
  };
  // An early end drains the journal so the failure just reported reaches the disk.
  auto stop_journal = [&] { tessmark::capture_diagnostics::app_diagnostics_shutdown(*diagnostics); };
  if (!settings) journal("settings_load", settings.error());

  const bool has_display = shell::init_display(&argc, &argv);

  startup::StartupInputs inputs;
  inputs.settings = loaded;
  inputs.settings_state = settings_state;
  inputs.run_lock = run_lock;
  inputs.args = args;
  // The store opens and the states come up on another thread while this one starts the web
  // engine: the window's page can only load once both are done.
  auto starting = std::async(std::launch::async, [&inputs, &diagnostics] {
    return tm_main::start_application(std::move(inputs), diagnostics);
  });
  if (has_display) shell::prepare_web_engine();
  auto application = starting.get();
  if (!application) {
    const auto& f = application.error();
    const bool data = f.step == tm_main::StartFailure::Step::kDataDir;
    std::cerr << (data ? "data directory " : "database in ") << f.path << ": " << f.text << '\n';
    journal(data ? "startup" : "database_open", f.text);
    shell::show_startup_error(tm_main::startup_message(
        data ? tm_main::StartupMessage::kDataFailed : tm_main::StartupMessage::kDatabaseFailed, language(), f.path,
        f.text));
    stop_journal();
    return kStartFailed;
  }
  auto& app = **application;
  if (auto kept = keep_first_start_settings(settings_state->store); !kept) journal("settings_save", kept.error());

  std::unique_ptr<shell::WindowShell> window_shell;
  std::string shell_failure = "cannot open display";
  if (has_display) {
    shell::ShellOptions options;
    options.start_hidden = app.start_hidden;
    options.args = args;
    auto* context = app.context.get();
    const std::string ui_language = settings ? settings_state->store.load().value_or(tessmark::settings::AppSettings{}).language
                                             : tessmark::settings::AppSettings{}.language;
    options.setup = [context, ui_language] {
      startup::SetupInputs setup;
      setup.language = ui_language;
      setup.create_tray = shell::create_system_tray;
      auto folder = startup::lan_temp_root_folder();
      if (folder) {
        setup.lan_temp_root = *folder;
      } else {
        std::cerr << "LAN temporary folder: " << folder.error() << '\n';
      }
      startup::setup_application(*context, setup);
    };
    auto built = shell::WindowShell::build(*app.context, app.dispatcher, config, options);
    if (built) {
      window_shell = std::move(*built);
    } else {
      shell_failure = "the window shell could not be built: " + built.error().detail;
    }
  }
  if (!window_shell) {
    std::cerr << shell_failure << '\n';
    journal("startup", shell_failure);
    shell::show_startup_error(tm_main::startup_message(tm_main::StartupMessage::kWindowFailed, language(), shell_failure));
    tm_main::stop_application(app);
    return kStartFailed;
  }

  auto queue = std::make_shared<startup::ReopenQueue>();
  // A first launch asked for a capture: it runs once the window is up, as a later launch's would.
  if (action == startup::LaunchAction::kCapture || action == startup::LaunchAction::kScrollCapture)
    queue->try_push(action);
  auto endpoint = startup::ReopenEndpoint::create(run_lock->path, queue);
  if (!endpoint) {
    std::cerr << "Could not register the window activation endpoint: " << endpoint.error().detail << '\n';
    queue->close();
  }
  auto requests = std::make_shared<startup::ReopenRequests>();
  requests->receiver = queue;
  app.context->manage<startup::ReopenRequests>(requests);

  tessmark::shortcuts::setup_shortcuts(*app.context);
  const int code = window_shell->run();
  if (endpoint) endpoint->reset();
  // Tasks still running may emit events or answer pages: let them finish before the shell goes.
  tm_main::stop_application(app);
  window_shell.reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // With the worker switch this process is the privacy worker and nothing else starts.
  if (tessmark::morvanta_guard::morvanta_guard_worker_main(argc, argv)) return 0;
  tessmark::platform::return_large_blocks_on_free();
  return run(argc, argv);
}
