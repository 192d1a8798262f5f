// What privacy evaluation adds to a record write: a 2 KB paste text saved with the automatic
// evaluation switched off and on (detection on, one phone number in the text), and the scan
// of that text alone.
#include <benchmark/benchmark.h>

#include "privacy_management/privacy_management.h"
#include "records/record_writers.h"
#include "settings/privacy_rules.h"
#include "settings/settings_store.h"
#include "storage/privacy_marks.h"
#include "storage/storage.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

// The number at the front makes each text distinct, and the phone number comes before the filler,
// so the final cut can't remove it.
std::string two_kb_text(int n) {
  std::string text = "note " + std::to_string(n) + ": call 138 1234 5678 about the order. ";
  while (text.size() < 2048) text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  // The loop overshoots by up to one sentence: for n = 0 the 44-byte opening plus 36 sentences of
  // 57 bytes gives 2096, cut here to exactly 2048.
  return text.substr(0, 2048);
}

// Starts from the default settings and sets both modes to "detect"; the compiled rules stay
// default-constructed.
privacy_management::PrivacySnapshot detecting_snapshot() {
  auto settings = settings::privacy_management_settings_default();
  settings.clipboard_mode = "detect";
  settings.screenshot_mode = "detect";
  return {std::make_shared<const settings::PrivacyManagementSettings>(settings),
          std::make_shared<const settings::CompiledPrivacyRules>()};
}

void BM_SaveTwoKbText(benchmark::State& s) {
  const bool evaluate = s.range(0) != 0;
  testing::TempDir tmp;
  auto state = *storage::open_record_store(tmp.path() + "/data");
  settings::SettingsStore settings;
  auto snapshot = detecting_snapshot();
  // The hook holds the snapshot by reference, so it must not outlive this function.
  if (evaluate)
    storage::privacy_record_write_hook_set([&](storage::Connection& conn, storage::RecordKind kind, const std::string& id) {
      return privacy_management::privacy_evaluate_automatically(conn, kind, id, std::nullopt, snapshot, false);
    });
  int n = 0;
  // Building the text is timed in both variants, so their difference is the cost of the hook.
  for (auto _ : s) benchmark::DoNotOptimize(records::add_paste_text_record(*state, settings, two_kb_text(n++)));
  // Clears the hook before the snapshot goes out of scope, and so that a later run with evaluate 0
  // starts without it.
  storage::privacy_record_write_hook_set({});
}
BENCHMARK(BM_SaveTwoKbText)->ArgName("evaluate")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ScanTwoKbText(benchmark::State& s) {
  const settings::CompiledPrivacyRules none;
  const std::string text = two_kb_text(1);
  for (auto _ : s) benchmark::DoNotOptimize(privacy_management::privacy_regex_scan(none, text));
}
BENCHMARK(BM_ScanTwoKbText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessmark
