// The program a clipboard change came from, over an in-memory clipboard and desktop: the
// owner window's program first, else the program in front, never this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app_context.h"
#include "clipboard_collection/collection_internal.h"
#include "platform/fake/fake_platform.h"

namespace tessmark::clipboard_collection {
namespace {

// Only the two fields these tests judge. The defaulted comparison lets EXPECT_EQ compare whole
// optionals, so "no source" is an expected value like the others.
struct Seen {
  std::string name;
  SourceAppEvidence evidence;
  bool operator==(const Seen&) const = default;
};
std::optional<Seen> seen(const std::optional<SourceAppInfo>& info) {
  if (!info) return std::nullopt;
  return Seen{info->name, info->evidence};
}

// The clipboard has an owner from the start, yet the first lookup finds nothing, since it depends
// on a SourceApps object being managed by the app.
TEST(ClipboardSourceApp, OwnerFirstThenTheWindowInFront) {
  app::AppContext app;
  platform::fake::FakeClipboard clipboard;
  auto desktop = std::make_shared<platform::fake::FakeWindows>();
  clipboard.owner = 9;
  desktop->processes[9] = platform::WindowProcess{43, "/usr/bin/xclip", "xclip -i"};
  EXPECT_FALSE(clipboard_source_app(app, clipboard)) << "no source-application state yet";

  // The test keeps its own pointer to the desktop, so later changes to the focused window and the
  // process map are seen by the lookups.
  app.manage(std::make_shared<source_apps::SourceApps>(app, desktop));
  desktop->focused = platform::ForegroundWindow{7, "Editor", 42, "/usr/bin/editor", "editor", ""};
  // Window 11 carries this process's real id, which is how it is recognised as our own; window 12
  // is known but has process id 0 and no path.
  desktop->processes[11] = platform::WindowProcess{::getpid(), "/usr/bin/tessmark", "tessmark"};
  desktop->processes[12] = platform::WindowProcess{0, "", ""};
  const Seen owner{"xclip", SourceAppEvidence::kClipboardOwner};
  const Seen front{"editor", SourceAppEvidence::kForeground};
  struct Case {
    const char* what;
    std::uint64_t owner;
    bool ours;
    std::optional<Seen> expected;
  };
  // Only the first row is credited to the owner. Window 10 has no entry in the process map at all.
  // In the last row window 9 would still lead to xclip, but the ours flag overrides it.
  const Case cases[] = {
      {"another program's window", 9, false, owner},
      {"nobody owns the clipboard", 0, false, front},
      {"a window that is gone", 10, false, front},
      {"a window of this process", 11, false, front},
      {"a window whose process is unknown", 12, false, front},
      {"our own clipboard window", 9, true, front},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clipboard.owner = c.owner;
    clipboard.ours = c.ours;
    EXPECT_EQ(seen(clipboard_source_app(app, clipboard)), c.expected);
  }
  // This process in front, or nothing in front: no source.
  clipboard.owner = 0;
  // With no owner, the window in front is the one candidate left, and it is refused because its
  // process id is ours.
  desktop->focused = platform::ForegroundWindow{5, "Tessmark", ::getpid(), "/usr/bin/tessmark", "", ""};
  EXPECT_FALSE(clipboard_source_app(app, clipboard));
  desktop->focused.reset();
  EXPECT_FALSE(clipboard_source_app(app, clipboard));
}

TEST(ClipboardSourceApp, AnInferredSourceLapsesWhenAnotherProgramComesToTheFront) {
  app::AppContext app;
  auto desktop = std::make_shared<platform::fake::FakeWindows>();
  app.manage(std::make_shared<source_apps::SourceApps>(app, desktop));
  desktop->focused = platform::ForegroundWindow{7, "Editor", 42, "/usr/bin/editor", "editor", ""};
  platform::fake::FakeClipboard clipboard;
  // No owner is set here, so the candidate rests on the window in front and holds while the editor
  // stays there.
  auto candidate = clipboard_source_app(app, clipboard);
  ASSERT_TRUE(candidate);
  EXPECT_FALSE(source_app_changed_since(app, *candidate));
  desktop->focused = platform::ForegroundWindow{8, "Terminal", 44, "/usr/bin/terminal", "terminal", ""};
  EXPECT_TRUE(source_app_changed_since(app, *candidate));
  desktop->focused.reset();
  EXPECT_TRUE(source_app_changed_since(app, *candidate));
  // The owner's own word does not lapse.
  candidate->evidence = SourceAppEvidence::kClipboardOwner;
  // Nothing is in front at this point, the same state that made the check above answer true; the
  // changed evidence alone turns the answer to false.
  EXPECT_FALSE(source_app_changed_since(app, *candidate));
}

}  // namespace
}  // namespace tessmark::clipboard_collection
