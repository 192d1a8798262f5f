// Start-up's own managed states, the launch flag, clamps and initial contents.
#include <gtest/gtest.h>

#include <fstream>

#include "source_apps/source_apps.h"
#include "lan_sync/lan_sync.h"
#include "print_screen/print_screen.h"
#include "shortcuts/shortcuts.h"
#include "startup/startup.h"
#include "testing/temp_dir.h"

namespace tessmark::startup {
namespace {

// Checks what start-up registers in the context and the small decisions it takes from arguments,
// settings and files: starting hidden, the retention limits, the LAN device name and the stopping
// of the print screen supervisor. Start-up registers its own states only, and states handed in
// through the inputs stay with their owners. The decision functions are driven by tables of inputs
// and expected results, while the supervisor test uses real threads and channels and tells success
// from a time-out by the clock.
TEST(ManagedStates, StartupRegistersOnlyItsOwnStates) {
  app::AppContext context;
  StartupInputs inputs;
  inputs.args = {"--startup"};
  inputs.settings.hide_to_tray_on_startup = true;
  // Handed in so that start-up can use it, yet the check below expects the context not to hold it.
  inputs.store = std::make_shared<storage::StorageState>();
  EXPECT_TRUE(manage_startup_states(context, inputs));
  EXPECT_TRUE(context.try_state<RuntimeFlags>());
  // A state just registered must not report a ready window, since none has been built at this
  // point.
  EXPECT_FALSE(context.state<RuntimeFlags>().main_window_ready);
  EXPECT_EQ(context.state<RuntimeFlags>().launch_args, inputs.args);
  EXPECT_TRUE(context.try_state<ExitGuard>());
  EXPECT_TRUE(context.try_state<LifecycleHooks>());
  EXPECT_TRUE(context.try_state<StartupModeControl>());
  // The handed-in states and every other subsystem's are registered by their owners.
  EXPECT_FALSE(context.try_state<settings::SettingsState>());
  EXPECT_FALSE(context.try_state<storage::StorageState>());
  EXPECT_FALSE(context.try_state<source_apps::SourceApps>());
  EXPECT_FALSE(context.try_state<shortcuts::ShortcutRegistry>());
  EXPECT_FALSE(context.try_state<ReopenRequests>());  // comes after the shell is built
}

TEST(ManagedStates, StartHiddenOnlyForTheExactStartupArgument) {
  StartupSettings tray;
  tray.hide_to_tray_on_startup = true;
  StartupSettings shown;
  struct Case {
    std::vector<std::string> args;
    const StartupSettings* settings;
    bool hidden;
  };
  // Both the setting and the argument are needed. The argument must match whole and in case, so
  // "--startup=1" does not count, but it may stand anywhere: "x" before it changes nothing.
  const Case cases[] = {
      {{"--startup"}, &tray, true},   {{"--startup"}, &shown, false}, {{}, &tray, false},
      {{"--startupx"}, &tray, false}, {{"--Startup"}, &tray, false},  {{"-startup"}, &tray, false},
      {{"--startup=1"}, &tray, false}, {{"x", "--startup"}, &tray, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_start_hidden(c.args, *c.settings), c.hidden) << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(ManagedStates, RetentionIsClampedToOneToThreeHundredSixtyFiveDays) {
  // Both ends are tried from inside and outside: 0 is raised to 1 and 366 lowered to 365, while 1
  // and 365 pass unchanged.
  for (auto [in, out] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {1, 1}, {365, 365}, {366, 365}, {100000, 365}}) {
    EXPECT_EQ(clamp_retention_days(in), out) << in;
  }
}

TEST(LanDeviceName, FileThenEnvironmentThenFallback) {
  const std::string fallback = "Tessmark \u00b7 linux";
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> computername, hostname;
    std::string expected;
  };
  // The first source that is present decides, even when its value is unusable: a blank file gives
  // the fallback although COMPUTERNAME is set, and a blank COMPUTERNAME hides a good HOSTNAME.
  // Surrounding white space is trimmed; 64 characters pass, 65 do not, and a control character
  // spoils the name.
  const Case cases[] = {
      {"  Office PC\n", "DESKTOP-1", std::nullopt, "Office PC"},
      {" \t\n", "DESKTOP-1", std::nullopt, fallback},
      {std::string(65, 'a'), std::nullopt, std::nullopt, fallback},
      {std::string(64, 'a'), std::nullopt, std::nullopt, std::string(64, 'a')},
      {"bad\x01name", "DESKTOP-1", std::nullopt, fallback},
      {std::nullopt, "DESKTOP-1", "buildbox", "DESKTOP-1"},
      {std::nullopt, std::nullopt, "buildbox", "buildbox"},
      {std::nullopt, "  ", "buildbox", fallback},
      {std::nullopt, std::nullopt, std::nullopt, fallback},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (c.file) std::ofstream(dir / "lan-device-name.txt") << *c.file;
    // Unset explicitly when the case has none, so that neither the machine's own variables nor the
    // previous case can supply a name.
    c.computername ? ::setenv("COMPUTERNAME", c.computername->c_str(), 1) : ::unsetenv("COMPUTERNAME");
    c.hostname ? ::setenv("HOSTNAME", c.hostname->c_str(), 1) : ::unsetenv("HOSTNAME");
    EXPECT_EQ(lan_sync::lan_device_name(dir.path()), c.expected) << c.file.value_or("<no file>");
  }
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
}

TEST(PrintScreenSupervisor, AcknowledgedOrFinishedThreadsAreJoined) {
  using namespace print_screen;
  // Acknowledges at once.
  auto [commands, commands_in] = make_channel<SupervisorCommand>();
  auto [stopped, stopped_in] = make_channel<Unit>();
  // The thread slot stays empty at first, because the thread needs the opposite ends of both
  // channels. It is filled in below.
  PrintScreenSupervisorHandle quick{std::move(commands), std::move(stopped_in), {},
                                    std::make_shared<std::atomic<bool>>(false)};
  quick.thread = std::thread([in = std::move(commands_in), out = std::move(stopped)]() mutable {
    // Acknowledges only after a command has arrived. The 10 second bound lets the thread end, and
    // the test fail instead of hang, if none comes.
    if (in.recv_for(std::chrono::seconds(10)).status == RecvStatus::kValue) out.send(Unit{});
  });
  auto started = std::chrono::steady_clock::now();
  stop_print_screen_supervisor(std::move(quick), std::chrono::seconds(4));
  // Less than the 4 second limit given to the stop, so passing means the acknowledgement ended the
  // wait and not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  // Already ended without acknowledging: its sender is gone, so the wait ends at once.
  auto [commands2, commands2_in] = make_channel<SupervisorCommand>();
  auto [stopped2, stopped2_in] = make_channel<Unit>();
  PrintScreenSupervisorHandle gone{std::move(commands2), std::move(stopped2_in), {},
                                   std::make_shared<std::atomic<bool>>(false)};
  // The thread holds its own reference to the flag, so it stays valid after the handle is moved
  // away.
  gone.thread = std::thread([out = std::move(stopped2), finished = gone.finished]() mutable {
    // Drops the only sender before the flag is raised. Once the flag is seen, the stop is sure to
    // find the channel closed.
    out.reset();
    finished->store(true);
  });
  while (!gone.finished->load()) std::this_thread::yield();
  // Restarted after the spin, so that only the stop itself is timed.
  started = std::chrono::steady_clock::now();
  stop_print_screen_supervisor(std::move(gone), std::chrono::seconds(4));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  stop_print_screen_supervisor(std::nullopt, std::chrono::seconds(4));  // nothing to stop
}

}  // namespace
}  // namespace tessmark::startup
