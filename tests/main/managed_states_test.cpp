// The managed states the running application registers, each by the subsystem that owns it,
// in one start that both the harness and the window shell use.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ai_assistant/ai_assistant.h"
#include "app/app_context.h"
#include "automation/automation.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "frozen_capture/frozen_capture.h"
#include "lan_sync/lan_sync.h"
#include "main/application.h"
#include "markdown_mirror/markdown_mirror.h"
#include "print_screen/print_screen.h"
#include "screen_capture/screen_capture.h"
#include "screenshot_recording/screenshot_recording.h"
#include "scroll_capture/scroll_capture.h"
#include "shortcuts/shortcuts.h"
#include "source_apps/source_apps.h"
#include "testing/temp_dir.h"

namespace tessmark::main {
namespace {

// HOME and both XDG directories are pointed into the temporary folder before start_application
// runs, so paths built from them land there. The states are then looked up by type in the context
// the start filled.
TEST(ManagedStates, EveryStateIsRegisteredOnceAtStart) {
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  startup::StartupInputs inputs;
  // These arguments are compared again below with the ones kept in RuntimeFlags, so the start has
  // to pass them on unchanged.
  inputs.args = {"--startup"};
  auto started = start_application(inputs);
  ASSERT_TRUE(started) << started.error().text;
  // The first dereference opens the result, the second the application it holds. The reference is
  // good only while started lives.
  Application& application = **started;
  app::AppContext& context = *application.context;

  EXPECT_FALSE(application.start_hidden) << "the stored settings keep the window shown";
  EXPECT_EQ(context.state<startup::RuntimeFlags>().launch_args, inputs.args);
  // try_state gives something that tests false when the type is absent, so a missing state fails
  // its own line and the checks go on. state is used where a field is read.
  EXPECT_TRUE(context.try_state<startup::ExitGuard>());
  EXPECT_TRUE(context.try_state<startup::LifecycleHooks>());
  EXPECT_TRUE(context.try_state<settings::SettingsState>());
  EXPECT_TRUE(context.try_state<storage::StorageState>());
  EXPECT_TRUE(context.try_state<markdown_mirror::Runtime>());
  auto sources = context.try_state<source_apps::SourceApps>();
  // An ASSERT, because two missing states would compare equal in the next check and let it pass.
  ASSERT_TRUE(sources);
  // Two types lead to one object: the pointers are compared, so a separate recorder would fail
  // even if it behaved alike.
  EXPECT_EQ(context.try_state<screen_capture::CaptureSourceRecorder>().get(), sources.get())
      << "the capture roads report to the source applications";
  EXPECT_EQ(context.state<lan_sync::LanSyncState>().session.state, "stopped");
  EXPECT_TRUE(context.try_state<automation::ToolExecutorState>());
  EXPECT_TRUE(context.try_state<ai_assistant::AiAssistantState>());
  EXPECT_TRUE(context.try_state<lan_sync::DropFileState>());
  EXPECT_TRUE(context.try_state<lan_sync::DiscoveryState>());
  EXPECT_TRUE(context.try_state<scroll_capture::ScrollCaptureManager>());
  EXPECT_TRUE(context.try_state<screenshot_recording::RecordingHudState>());
  EXPECT_TRUE(context.try_state<screenshot_recording::HudWindowSlot>());
  EXPECT_TRUE(context.try_state<screen_capture::ScreenshotClipboardIntent>());
  EXPECT_EQ(context.state<screen_capture::ScreenshotCancelGen>().generation->load(), 0u);
  EXPECT_TRUE(context.try_state<screen_capture::ScreenClipTool>());
  EXPECT_TRUE(context.try_state<screen_capture::ScreenshotPlatformState>());
  auto registry = context.try_state<shortcuts::ShortcutRegistry>();
  // The registry is dereferenced on the next line, so the test has to end here when it is absent.
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->print_screen, context.try_state<print_screen::WindowsPrintScreenHotkey>());
  EXPECT_TRUE(context.try_state<capture_diagnostics::CaptureDiagnostics>());
  EXPECT_TRUE(context.try_state<frozen_capture::FrozenCaptureManager>());
  EXPECT_FALSE(context.try_state<startup::ReopenRequests>());  // comes after the shell is built
  stop_application(application);
}

}  // namespace
}  // namespace tessmark::main
