// Settings are loaded on every capture and every collected clipboard item:
// the cache hit, the full read of a file, and the privacy publication.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "settings/privacy_config.h"
#include "settings/settings_file.h"
#include "settings/settings_store.h"
#include "testing/temp_dir.h"

namespace tessmark::settings {
namespace {

struct Home {
  testing::TempDir dir;
  Home() {
    ::setenv("HOME", dir.path().c_str(), 1);
    std::filesystem::create_directories(dir.path() + "/.pix_hub");
    AppSettings s = app_settings_default();
    s.privacy_management.custom_regex_rules = {{"card", "Card", "\\b\\d{4}(?: ?\\d{4}){3}\\b", true},
                                               {"mail", "Mail", "[\\w.+-]+@[\\w-]+\\.[\\w.]+", true}};
    (void)save_app_settings(s);
  }
};

void BM_LoadCacheHit(benchmark::State& state) {
  Home home;
  (void)load_app_settings();
  for (auto _ : state) benchmark::DoNotOptimize(load_app_settings());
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
  for (auto _ : state) benchmark::DoNotOptimize(app_settings_write_json(path, s));
}
BENCHMARK(BM_WriteSettingsFile);

void BM_PublishUnchangedPrivacy(benchmark::State& state) {
  Home home;
  auto s = load_app_settings()->privacy_management;
  for (auto _ : state) privacy_settings_publish(s);
}
BENCHMARK(BM_PublishUnchangedPrivacy);

}  // namespace
}  // namespace tessmark::settings
