// The HUD's rules without a window shell: the snapshot's JSON forms, which snapshot is
// kept, when one is shown, and the window work of an accepted snapshot against a
// recording host (sizes, the first place on the monitor, the kept right edge).
#include <gtest/gtest.h>

#include <limits>

#include "app/app_context.h"
#include "screenshot_recording/screenshot_recording.h"

namespace tessmark::screenshot_recording {
namespace {

// Builds the complete form of a snapshot, one that should_display accepts, so each test states
// only what it changes. An entry in `extra` replaces the whole top-level value without merging
// into it: {"sources", {{"paste", 1}}} leaves "paste" as the only key under "sources". Keys that
// the form lacks are added, which is how the unknown key gets in.
Json snapshot_json(std::uint64_t epoch, std::uint64_t revision, Json extra = Json::object()) {
  Json j{{"epoch", epoch},        {"revision", revision},  {"sessionId", "s-1"},   {"sources", Json::object()},
         {"items", Json::array()}, {"phase", "recording"},  {"mode", "ocr_plaintext"}, {"count", 0},
         {"readyCount", 0},        {"pendingCount", 0},     {"capturePending", false}, {"hudVisible", true},
         {"hudExpanded", false},   {"hideOnCapture", false}, {"showTooltips", true},  {"language", "en_US"},
         {"shortcut", ""},         {"theme", "dark"}};
  for (const auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// Decodes the built form, so the state and window tests run on snapshots that went through
// decode_snapshot. A function that returns a value cannot use ASSERT; a decoding failure is
// recorded by EXPECT, and the default snapshot is returned instead of reading a missing value.
RecordingHudSnapshot snap(std::uint64_t epoch, std::uint64_t revision, Json extra = Json::object()) {
  auto s = decode_snapshot(snapshot_json(epoch, revision, std::move(extra)));
  EXPECT_TRUE(s) << s.error();
  return s.value_or(RecordingHudSnapshot{});
}

TEST(RecordingHudSnapshot, ReadingAndWritingForms) {
  // The largest 64-bit epoch would be changed by a passage through a double or a signed integer,
  // so it must come back exact. The unknown key must be neither an error nor part of the output.
  Json in = snapshot_json(std::numeric_limits<std::uint64_t>::max(), 7, {{"unknown", 1}});
  // Both fields may be absent on reading; on writing they are present as null, not left out.
  in.erase("sessionId");
  in.erase("mode");
  in["items"] = Json::array({{{"id", "a"}, {"kind", "paste"}, {"status", "ready"}, {"preview", "p"}, {"format", "text"},
                              {"extra", true}}});
  auto s = decode_snapshot(in);
  ASSERT_TRUE(s) << s.error();
  const Json out = encode_snapshot(*s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their names, and shows that
  // "unknown" was dropped.
  EXPECT_EQ(keys, (std::vector<std::string>{"epoch", "revision", "sessionId", "sources", "items", "phase", "mode", "count",
                                            "readyCount", "pendingCount", "capturePending", "hudVisible", "hudExpanded",
                                            "hideOnCapture", "showTooltips", "language", "shortcut", "theme"}));
  EXPECT_EQ(out["epoch"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(out["sessionId"].is_null());
  EXPECT_TRUE(out["mode"].is_null());
  // The input held an empty "sources" object, so these four values are the defaults: only
  // screenshots are on.
  EXPECT_EQ(out["sources"], Json({{"screenshot", true}, {"paste", false}, {"path_reference", false}, {"clipboard", false}}));
  // The item's "extra" key is dropped, and the "text" it did not have is written as null.
  EXPECT_EQ(out["items"][0], Json({{"id", "a"}, {"kind", "paste"}, {"status", "ready"}, {"preview", "p"}, {"text", nullptr},
                                   {"format", "text"}}));

  // `names` is the field that the error message must mention; the rest of the wording is left
  // free.
  struct Bad {
    const char* name;
    Json snapshot;
    const char* names;
  };
  Json no_preview = snapshot_json(1, 1);
  no_preview["items"] = Json::array({{{"id", "a"}, {"kind", "paste"}, {"status", "ready"}, {"format", "text"}}});
  Json negative = snapshot_json(1, 1);
  negative["revision"] = -1;
  Json no_theme = snapshot_json(1, 1);
  no_theme.erase("theme");
  // Each snapshot has a single fault, so the field named in the error can only come from that one.
  // Flags are not converted: neither "yes" nor 1 passes for true.
  const Bad bad[] = {{"item without preview", no_preview, "preview"},
                     {"negative revision", negative, "revision"},
                     {"missing theme", no_theme, "theme"},
                     {"flag as text", snapshot_json(1, 1, {{"hudVisible", "yes"}}), "hudVisible"},
                     {"sources flag as number", snapshot_json(1, 1, {{"sources", {{"paste", 1}}}}), "paste"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = decode_snapshot(b.snapshot);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(b.names), std::string::npos) << r.error();
  }
  // A parsed object cannot hold the same key twice, so repeated keys are handed over separately,
  // with the path where they stood. The snapshot itself is valid here; the repetition alone makes
  // decoding fail.
  auto repeated = decode_snapshot(snapshot_json(1, 1), {RepeatedJsonKey{{"snapshot"}, "phase"}});
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("phase"), std::string::npos);
}

TEST(RecordingHudState, AcceptanceOrderAndDisplayRule) {
  RecordingHudState state;
  EXPECT_FALSE(state.current_snapshot());
  // With nothing accepted yet, even 0,0 is not current, so an empty state cannot be taken for one
  // that holds revision 0.
  EXPECT_FALSE(state.is_rendered_revision_current(0, 0));
  EXPECT_TRUE(state.accept_snapshot(snap(5, 7)));
  struct Case {
    std::uint64_t epoch, revision;
    bool accepted;
  };
  // The cases share one state and depend on their order. The epoch decides first and the revision
  // only within an equal epoch: after 5,7 the same pair is taken again, 5,6 is too old, 4,100
  // loses on its epoch despite the high revision, and 6,0 wins although its revision is lower.
  for (const Case c : {Case{5, 7, true}, Case{5, 6, false}, Case{4, 100, false}, Case{6, 0, true}, Case{6, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.epoch) + "," + std::to_string(c.revision));
    EXPECT_EQ(state.accept_snapshot(snap(c.epoch, c.revision)), c.accepted);
  }
  EXPECT_EQ(state.current_snapshot()->epoch, 6u);
  EXPECT_TRUE(state.is_rendered_revision_current(6, 0));
  EXPECT_FALSE(state.is_rendered_revision_current(6, 1));

  struct Shown {
    Json fields;
    bool shown;
  };
  // The phase is compared exactly, so "Idle" and "idle " still show the HUD. A pending capture
  // hides it only together with hideOnCapture; either flag alone does not.
  const Shown shown[] = {{{{"phase", "idle"}}, false},
                         {{{"phase", "Idle"}}, true},
                         {{{"phase", "idle "}}, true},
                         {{{"hudVisible", false}}, false},
                         {{{"hideOnCapture", true}, {"capturePending", false}}, true},
                         {{{"hideOnCapture", true}, {"capturePending", true}}, false},
                         {{{"hideOnCapture", false}, {"capturePending", true}}, true}};
  for (const Shown& s : shown) {
    SCOPED_TRACE(s.fields.dump());
    EXPECT_EQ(should_display(snap(1, 1, s.fields)), s.shown);
  }
}

// Three conditions must hold together: the clipboard source is on, there is a session id, and the
// phase is "recording". Each later snapshot breaks one of them. The revisions rise from 1 to 4
// because a lower one would be refused and the earlier snapshot would be tested again.
TEST(RecordingHudState, ClipboardItemsJoinOnlyARecordingThatTakesThem) {
  RecordingHudState state;
  EXPECT_FALSE(state.clipboard_recording_session());
  state.accept_snapshot(snap(1, 1, {{"sources", {{"clipboard", true}}}}));
  EXPECT_EQ(state.clipboard_recording_session(), "s-1");
  state.accept_snapshot(snap(1, 2, {{"sources", {{"clipboard", false}}}}));
  EXPECT_FALSE(state.clipboard_recording_session());
  state.accept_snapshot(snap(1, 3, {{"sources", {{"clipboard", true}}}, {"sessionId", nullptr}}));
  EXPECT_FALSE(state.clipboard_recording_session());
  state.accept_snapshot(snap(1, 4, {{"sources", {{"clipboard", true}}}, {"phase", "finishing"}}));
  EXPECT_FALSE(state.clipboard_recording_session());
}

// A window shell that keeps one HUD window and writes down every operation.
class RecordingHost final : public HudWindowHost {
 public:
  // Only calls that change the window are written down, not queries, so an empty list means that
  // the window was left alone.
  std::vector<std::string> ops;
  bool hud = false, main = true, visible = false;
  std::int32_t x = 0, y = 0;
  // Physical pixels, while the sizes passed to create_hud_window and set_inner_size are logical:
  // at scale 1.5, 352x116 is kept as 528x174.
  std::uint32_t w = 0, h = 0;
  double scale = 1.0;
  std::optional<MonitorArea> main_monitor = MonitorArea{0, 0, 1920, 1040, 1.0};
  // Differs in size from the main window's monitor, so the resulting position tells which of the
  // two was used.
  std::optional<MonitorArea> primary = MonitorArea{0, 0, 1280, 760, 1.0};
  std::optional<ScreenRect> main_area;  // none: the main window is hidden

  bool has_window(std::string_view label) override { return label == "main" ? main : hud; }
  // Leaves `visible` false: a new window stays hidden until show_inactive is called.
  Result<void> create_hud_window(double lw, double lh) override {
    ops.push_back("create " + std::to_string(int(lw)) + "x" + std::to_string(int(lh)));
    hud = true;
    w = static_cast<std::uint32_t>(lw * scale);
    h = static_cast<std::uint32_t>(lh * scale);
    return {};
  }
  Result<void> hide(std::string_view) override {
    ops.push_back("hide");
    visible = false;
    return {};
  }
  Result<bool> is_visible(std::string_view) override { return visible; }
  Result<void> show_inactive(std::string_view) override {
    ops.push_back("show");
    visible = true;
    return {};
  }
  Result<double> scale_factor(std::string_view) override { return scale; }
  Result<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view) override { return std::pair{w, h}; }
  Result<std::pair<std::int32_t, std::int32_t>> outer_position(std::string_view) override { return std::pair{x, y}; }
  Result<void> set_inner_size(std::string_view, double lw, double lh) override {
    ops.push_back("size " + std::to_string(int(lw)) + "x" + std::to_string(int(lh)));
    w = static_cast<std::uint32_t>(lw * scale + 0.5);
    h = static_cast<std::uint32_t>(lh * scale + 0.5);
    return {};
  }
  Result<void> set_position(std::string_view, std::int32_t nx, std::int32_t ny) override {
    ops.push_back("move " + std::to_string(nx) + "," + std::to_string(ny));
    x = nx;
    y = ny;
    return {};
  }
  Result<std::optional<MonitorArea>> monitor_of(std::string_view label) override {
    return label == "main" ? main_monitor : main_monitor;
  }
  Result<std::optional<MonitorArea>> primary_monitor() override { return primary; }
  Result<std::optional<ScreenRect>> shown_area(std::string_view label) override {
    return label == "main" ? main_area : std::nullopt;
  }
};

class HudWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    app.add_event_sink([this](std::string_view name, const Json& payload, std::string_view) {
      if (name == "screenshot-recording-state") events.push_back(payload);
    });
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void apply(const RecordingHudSnapshot& s) {
    auto r = apply_recording_hud_window(app, &host, s);
    ASSERT_TRUE(r) << r.error();
  }
  app::AppContext app;
  RecordingHost host;
  std::vector<Json> events;
};

TEST_F(HudWindow, FirstDisplayableSnapshotCreatesAHiddenWindowNearTheTopRight) {
  apply(snap(1, 1, {{"hudVisible", false}}));  // nothing to show and no window yet
  EXPECT_TRUE(host.ops.empty());
  EXPECT_TRUE(events.empty());
  apply(snap(1, 2));
  // The left edge is 1920 - 352 - 8 = 1560: the HUD keeps 8 px from the right edge and 48 px from
  // the top of the work area.
  EXPECT_EQ(host.ops, (std::vector<std::string>{"create 352x116", "move 1560,48"}));
  EXPECT_FALSE(host.visible);
  // The snapshot that had nothing to show and no window sent no event either, so the only one
  // belongs to revision 2.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["revision"], 2);
}

TEST_F(HudWindow, PlacedOnTheMainWindowsMonitorWithItsScale) {
  host.scale = 1.5;
  host.main_monitor = MonitorArea{1920, 0, 2880, 1600, 1.5};
  apply(snap(1, 1));
  // The margins scale along with the window: 1920 + 2880 - 528 - 12 = 4260 across, and 48 * 1.5 =
  // 72 down.
  EXPECT_EQ(host.ops, (std::vector<std::string>{"create 352x116", "move 4260,72"}));
  // Without a main window the primary monitor serves.
  RecordingHost other;
  other.main = false;
  ASSERT_TRUE(apply_recording_hud_window(app, &other, snap(1, 1)));
  // On the 1280 px wide primary monitor the left edge is 1280 - 352 - 8 = 920.
  EXPECT_EQ(other.ops, (std::vector<std::string>{"create 352x116", "move 920,48"}));
}

TEST_F(HudWindow, GoesToTheBottomRightCornerRatherThanOverTheShownMainWindow) {
  struct Case {
    const char* what;
    std::optional<ScreenRect> main;
    bool expanded;
    double scale;
    const char* move;
  };
  // The collapsed HUD at the top right covers 1560 to 1912 across and 48 to 164 down. Rectangles
  // that merely touch at 1560 or 164 do not overlap. In the corner below, the top is 1040 - 116 -
  // 8 = 916, or 1040 - 222 - 8 = 810 when expanded; at scale 1.5 it is 1040 - 174 - 12 = 854.
  const Case cases[] = {
      {"main window hidden", std::nullopt, false, 1.0, "move 1560,48"},
      {"main window elsewhere", ScreenRect{0, 0, 1200, 800}, false, 1.0, "move 1560,48"},
      {"just left of the HUD", ScreenRect{0, 0, 1560, 800}, false, 1.0, "move 1560,48"},
      {"just below the HUD", ScreenRect{1000, 164, 900, 800}, false, 1.0, "move 1560,48"},
      {"main window under the HUD", ScreenRect{100, 20, 1500, 900}, false, 1.0, "move 1560,916"},
      {"expanded over it", ScreenRect{100, 20, 1500, 900}, true, 1.0, "move 1460,810"},
      {"maximised at 1.5", ScreenRect{0, 0, 1920, 1040}, false, 1.5, "move 1380,854"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingHost other;
    other.main_area = c.main;
    other.scale = c.scale;
    // The host's scale sizes the window and the monitor's scale goes with the work area, so both
    // are set alike.
    other.main_monitor->scale_factor = c.scale;
    ASSERT_TRUE(apply_recording_hud_window(app, &other, snap(1, 1, {{"hudExpanded", c.expanded}})));
    ASSERT_EQ(other.ops.size(), 2u);
    EXPECT_EQ(other.ops[1], c.move);
  }
}

TEST_F(HudWindow, ExpandedHeightsFollowTheItemsUpToThree) {
  // An empty list gives 222, and each item adds 82 until the third: 222 + 3 * 82 = 468, which
  // seven items do not exceed.
  for (const auto& [items, height] : std::vector<std::pair<int, double>>{{0, 222}, {1, 304}, {2, 386}, {3, 468}, {7, 468}}) {
    Json list = Json::array();
    for (int i = 0; i < items; ++i)
      list.push_back({{"id", std::to_string(i)}, {"kind", "paste"}, {"status", "ready"}, {"preview", ""}, {"format", "text"}});
    EXPECT_EQ(hud_logical_size(snap(1, 1, {{"hudExpanded", true}, {"items", list}})), std::pair(452.0, height));
  }
}

TEST_F(HudWindow, ResizingKeepsTheRightEdgeInsideTheWorkArea) {
  apply(snap(1, 1));
  host.ops.clear();
  apply(snap(1, 2));  // same size: no resize, no move
  EXPECT_TRUE(host.ops.empty());
  // The state is sent for each of the two snapshots, even though the second needed no window work.
  EXPECT_EQ(events.size(), 2u);
  apply(snap(1, 3, {{"hudExpanded", true}}));
  // 100 px wider: the left edge moves 100 px left, so the right edge stays.
  EXPECT_EQ(host.ops, (std::vector<std::string>{"size 452x222", "move 1460,48"}));
  // Dragged past the right edge of the work area, the window is pulled back inside.
  host.ops.clear();
  host.x = 1800;
  apply(snap(1, 4));
  // The expanded window ended at 1800 + 452 = 2252. Keeping that edge would put the left one at
  // 1900, so it is limited to 1920 - 352 = 1568. The 8 px margin of the first placement is not
  // applied again.
  EXPECT_EQ(host.ops, (std::vector<std::string>{"size 352x116", "move 1568,48"}));
}

TEST_F(HudWindow, IdleSnapshotSendsTheStateThenHidesAndTheWindowIsReused) {
  apply(snap(1, 1));
  // Applying a snapshot creates the window hidden, so the test marks it as shown to give the idle
  // snapshot something to hide.
  host.visible = true;
  host.ops.clear();
  events.clear();
  apply(snap(1, 2, {{"phase", "idle"}}));
  EXPECT_EQ(host.ops, std::vector<std::string>{"hide"});
  EXPECT_EQ(events.size(), 1u);
  // Hiding does not destroy the window, which lets the next snapshot use it without a second
  // "create".
  EXPECT_TRUE(host.hud);
  host.ops.clear();
  apply(snap(1, 3));
  EXPECT_TRUE(host.ops.empty());  // reused, not moved: its size did not change
}

}  // namespace
}  // namespace tessmark::screenshot_recording
