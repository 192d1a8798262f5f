// The front end keeps its own default settings object (app-settings/defaults.ts)
// for the time before the first load; this compares it, key by key, with the back end's table
// of defaults, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "settings/settings.h"
#include "support/json.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

TEST(FrontendSettingsDefaults, AgreeWithTheBackEndTable) {
  const std::string generator = testing::source_dir() + "/frontend/scripts/generate-types.mjs";
  auto run = testing::run_process({"/usr/bin/node", generator, "--print-settings-defaults"}, "", {});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto front = json_parse(run.out);
  ASSERT_TRUE(front.has_value() && front->is_object()) << run.out;

  std::set<std::string> known;
  std::size_t compared = 0;
  for (const auto& field : settings::app_settings_fields()) {
    const std::string name(field.name);
    known.insert(name);
    if (!front->contains(name)) continue;  // left to the back end's answer
    ++compared;
    // A brand-new settings object is what the front end stands for before the first load.
    EXPECT_EQ((*front)[name], field.fresh_json()) << "default of " << name << " differs";
  }
  for (const auto& [key, value] : front->items()) {
    EXPECT_TRUE(known.contains(key)) << "the front end's default " << key << " is no setting of the back end";
  }
  // Nearly every setting has a front-end default; a large drop means the reading broke.
  EXPECT_GE(compared, 110u);
}

}  // namespace
}  // namespace tessmark
