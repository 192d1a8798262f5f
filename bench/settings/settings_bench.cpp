// Settings are loaded on every capture and every collected clipboard item:
// the cache hit, the full read of a file, and the privacy publication.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "settings/settings.h"
#include "settings/settings_store.h"
#include "testing/temp_dir.h"

namespace tessmark::settings {
namespace {

// Gives a settings benchmark its own temporary home with one saved settings file, then times loads
// through the store, direct reads and writes of that file, and a privacy publication. The
// constructor must finish before timing starts, since it points HOME at the directory and saves
// the file the loops work on. The file carries two regex rules, so a read parses more than plain
// defaults.
struct Home {
  testing::TempDir dir;
  SettingsStore store;
  Home() {
    ::setenv("HOME", dir.path().c_str(), 1);
    std::filesystem::create_directories(dir.path() + "/.pix_hub");
    AppSettings s = app_settings_default();
    s.privacy_management.custom_regex_rules = {{"card", "Card", "\\b\\d{4}(?: ?\\d{4}){3}\\b", true},
                                               {"mail", "Mail", "[\\w.+-]+@[\\w-]+\\.[\\w.]+", true}};
    (void)store.save(s);
  }
};

void BM_LoadCacheHit(benchmark::State& state) {
  // The load before the loop fills the cache, which leaves the timed loads to hit it.
  Home home;
  (void)home.store.load();
  for (auto _ : state) benchmark::DoNotOptimize(home.store.load());
}
BENCHMARK(BM_LoadCacheHit);

void BM_ReadSettingsFile(benchmark::State& state) {
  Home home;
  const std::string path = home.dir.path() + "/.pix_hub/settings.json";
  for (auto _ : state) benchmark::DoNotOptimize(settings_read_file(path));
}
BENCHMARK(BM_ReadSettingsFile);

void BM_WriteSettingsFile(benchmark::State& state) {
  Home home;
  const std::string path = home.dir.path() + "/.pix_hub/settings.json";
  AppSettings s = app_settings_default();
  // This bypasses the store and replaces the fixture's file with plain defaults.
  for (auto _ : state) benchmark::DoNotOptimize(app_settings_write_json(path, s));
}
BENCHMARK(BM_WriteSettingsFile);

void BM_PublishUnchangedPrivacy(benchmark::State& state) {
  Home home;
  auto s = home.store.load()->privacy_management;
  for (auto _ : state) home.store.privacy().publish(s);
}
BENCHMARK(BM_PublishUnchangedPrivacy);

}  // namespace
}  // namespace tessmark::settings
