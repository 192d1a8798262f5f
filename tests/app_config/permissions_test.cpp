// Per-window permission tables of the shell's own operations.
#include <gtest/gtest.h>

#include "app_config/app_config.h"

namespace tessmark::app_config {
namespace {

// Pins what each window label may do, which URLs may be opened, how the main window is configured
// and that the entry page's assets are embedded. Grants are checked through check_operation, which
// returns an empty optional for an allowed call and otherwise a refusal text naming the operation.
// The tests share no state, so they can run in any order.
TEST(Permissions, TablesHoldTheBaseSetAndTheMainWindowExtras) {
  // Exact totals: adding or removing an operation means changing the number here too.
  EXPECT_EQ(base_operations().size(), 92u);
  EXPECT_EQ(main_window_extra_operations().size(), 44u);
}

TEST(Permissions, EachWindowGetsItsGrantAndTheDevtoolsDenyWins) {
  const AppConfig config = build_app_context();
  struct Case {
    const char* operation;
    const char* label;
    bool allowed;
  };
  // The near misses matter most: "scroll-capture-hudx" and "scroll-capture-hud-other" are refused
  // although they share a prefix with an admitted label. An unknown operation is refused even for
  // main, and an empty label gets no window.show.
  const Case cases[] = {
      {"window.show", "main", true},
      {"clipboard.write_text", "main", true},
      {"window.inner_size", "frozen-capture-42", true},
      {"window.show", "frozen-capture-42", false},
      {"clipboard.read_text", "screenshot-recording", false},
      {"window.start_dragging", "screenshot-recording", true},
      {"window.start_dragging", "frozen-capture-1", false},
      {"window.title", "scroll-capture-hud-scroll-17-2", true},
      {"window.title", "scroll-capture-hudx", false},
      {"window.title", "scroll-capture-hud-other", false},
      {"window.title", "scroll-capture-frame-left", true},
      {"webview.toggle_devtools", "main", false},
      {"webview.toggle_devtools", "frozen-capture-1", false},
      {"webview.size", "main", true},
      {"no.such_operation", "main", false},
      {"window.show", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " @ " + c.label);
    const auto refusal = check_operation(config, c.operation, c.label);
    // A value means refusal, hence the negation.
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    if (refusal) {
      EXPECT_NE(refusal->find(c.operation), std::string::npos);
    }
  }
}

TEST(Permissions, GlobAndOpenerScope) {
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  // The pattern must cover the whole text: after "a", "xx" and "b", the final "c" is left over.
  EXPECT_FALSE(glob_match("a*b", "axxbc"));
  EXPECT_TRUE(glob_match("frozen-capture-*", "frozen-capture-"));
  EXPECT_FALSE(glob_match("main", "main2"));
  for (const char* url : {"https://example.org", "http://x", "mailto:a@b", "tel:123"}) EXPECT_TRUE(is_openable_url(url));
  // The last entry has no colon, so it names no scheme.
  for (const char* url : {"file:///etc/passwd", "tessmark://localhost/", "javascript:alert(1)", "HTTPS//x"}) {
    EXPECT_FALSE(is_openable_url(url)) << url;
  }
}

TEST(Permissions, ConfigurationDefinesTheHiddenUndecoratedMainWindow) {
  const AppConfig config = build_app_context();
  // Fatal, because windows[0] is read next.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_EQ(main.width, 1100);
  EXPECT_EQ(main.min_height, 550);
  EXPECT_EQ(config.csp, "img-src 'self' data: blob:; frame-src 'none'; object-src 'none'");
  EXPECT_EQ(config.identity.identifier, "com.pix-hub.desktop");
}

TEST(EmbeddedAssets, EveryReferencedFileOfTheEntryPageIsInTheTable) {
  auto index = load_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("boot-splash"), std::string::npos);
  std::size_t at = 0;
  int found = 0;
  // The search includes the opening quote, so at + 1 starts the path and end stops before the
  // closing quote. With at = 10 and end = 24, the path is the 13 characters from 11. Without a
  // closing quote, at becomes npos and the loop ends.
  while ((at = index->bytes.find("\"/assets/", at)) != std::string::npos) {
    const auto end = index->bytes.find('"', at + 1);
    const std::string path = index->bytes.substr(at + 1, end - at - 1);
    EXPECT_TRUE(load_asset(path)) << path;
    ++found;
    at = end;
  }
  // Without this, a page with no matching reference would pass with nothing checked.
  EXPECT_GT(found, 0);
  EXPECT_FALSE(load_asset("/missing.js"));
  EXPECT_FALSE(load_asset("index.html"));  // exact keys only
}

}  // namespace
}  // namespace tessmark::app_config
