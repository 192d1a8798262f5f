// The paths a key press and a settings change take: a pressed shortcut found
// among 13 bindings and handed to its action, the same press while a change
// is in progress (queued), the PrintScreen tracker, and the grammar and plan
// that every shortcut command builds twice.
#include <benchmark/benchmark.h>

#include "app/app_context.h"
#include "platform/fake/fake_platform.h"
#include "print_screen/print_screen.h"
#include "shortcuts/shortcuts.h"

namespace tessmark::shortcuts {
namespace {

// Measures what a shortcut costs from key event to action, and what parsing and validating
// shortcuts cost. One settings value with the shortcut features switched on feeds both the
// validation benchmark and the plan behind the press benchmarks. Those presses go through an app
// context that holds the registry, whose screenshot action just counts. The PrintScreen tracker is
// timed alone, with made-up event times.
settings::AppSettings all_features() {
  settings::AppSettings s;
  s.screenshot_shortcut_enabled = s.screenshot_annotate_shortcut_enabled = s.screenshot_merge_shortcut_enabled = true;
  s.scroll_capture_shortcut_enabled = s.toggle_window_shortcut_enabled = s.clipboard_collection_shortcut_enabled = true;
  s.text_paste_shortcut_enabled = s.path_ref_shortcut_enabled = true;
  s.screenshot_shortcut = "PrintScreen";
  s.screenshot_annotate_shortcut = "Alt+Super+A";
  s.screenshot_merge_shortcut = "Alt+Super+X";
  s.scroll_capture_shortcut = "Alt+Super+S";
  s.toggle_window_shortcut = "Ctrl+0";
  s.clipboard_collection_shortcut = "Ctrl+Alt+Shift+C";
  s.text_paste_shortcut = "Ctrl+Shift+V";
  s.path_ref_shortcut = "Alt+Super+L";
  s.ocr_engine = "ollama";
  return s;
}

// The registry is handed to the context and also kept here, so a benchmark can read the bindings
// that the handler uses.
struct Pressing {
  app::AppContext app;
  std::shared_ptr<ShortcutRegistry> registry = std::make_shared<ShortcutRegistry>();
  std::uint64_t actions = 0;
  Pressing() {
    app.manage(registry);
    registry->bindings = build_shortcut_plan(all_features()).value();
    ShortcutActions a;
    // The action captures this, so a Pressing must stay where it was built and must not be copied
    // or moved.
    a.screenshot = [this](const ScreenshotRequest&) { ++actions; };
    registry->set_actions(a);
  }
};

void BM_PressOfTheLastBinding(benchmark::State& state) {
  Pressing p;
  // This is a copy, taken from a plan that must hold at least one binding.
  const ParsedShortcut last = p.registry->bindings.back().shortcut;  // an output shortcut: a screenshot action
  for (auto _ : state) {
    handle_global_shortcut(p.app, last, true);
    handle_global_shortcut(p.app, last, false);
  }
  // An iteration sends a press and a release, hence two items.
  state.SetItemsProcessed(state.iterations() * 2);
  benchmark::DoNotOptimize(p.actions);
}
BENCHMARK(BM_PressOfTheLastBinding);

void BM_PressOfAnUnboundKey(benchmark::State& state) {
  Pressing p;
  const ParsedShortcut unbound = parse_shortcut("Ctrl+Alt+F12").value();
  for (auto _ : state) handle_global_shortcut(p.app, unbound, true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PressOfAnUnboundKey);

void BM_PrintScreenTrackerBothRoads(benchmark::State& state) {
  print_screen::PrintScreenPressTracker tracker;
  std::uint32_t t = 0;
  std::size_t delivered = 0;
  for (auto _ : state) {
    // Time moves on by 100 a round and the last event comes at t + 50, so times stay in order:
    // 100, 100, 150, then 200, 200, 250.
    t += 100;
    delivered += tracker.on_event({print_screen::PrintScreenEvent::kHotkey, 0, t}).size();
    delivered += tracker.on_event({print_screen::PrintScreenEvent::kHookKey, 0, t}).size();
    delivered += tracker.on_event({print_screen::PrintScreenEvent::kHookKey, 1, t + 50}).size();
  }
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintScreenTrackerBothRoads);

void BM_ParseShortcut(benchmark::State& state) {
  // The leading space and the spaces around the plus signs are part of the measured work.
  for (auto _ : state) benchmark::DoNotOptimize(parse_shortcut(" CommandOrControl + Shift + MediaTrackPrevious"));
}
BENCHMARK(BM_ParseShortcut);

void BM_ValidateBothEngineProfiles(benchmark::State& state) {
  const settings::AppSettings s = all_features();
  for (auto _ : state) benchmark::DoNotOptimize(shortcut_settings_validate_engines(s));
}
BENCHMARK(BM_ValidateBothEngineProfiles);

}  // namespace
}  // namespace tessmark::shortcuts
