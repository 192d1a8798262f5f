// The front end's default settings object (app-settings/defaults.ts, for the time before the
// first load) takes its values from backendDefaults.ts, which a program writes from the back
// end's table and which is checked in: the file must be what the program writes now, and the
// object the page uses must hold the table's values key by key.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "settings/settings.h"
#include "support/json.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

TEST(FrontendSettingsDefaults, CheckedInCopyIsWhatTheTableWrites) {
  auto run = testing::run_process({testing::build_dir() + "/src/settings/tessmark_settings_defaults"}, "", {});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::ifstream in(testing::source_dir() + "/frontend/src/app-settings/backendDefaults.ts", std::ios::binary);
  std::ostringstream checked_in;
  checked_in << in.rdbuf();
  ASSERT_TRUE(in.good()) << "frontend/src/app-settings/backendDefaults.ts is missing";
  EXPECT_TRUE(checked_in.str() == run.out)
      << "frontend/src/app-settings/backendDefaults.ts is not what the settings table writes: run "
         "`scripts/build update_frontend_settings_defaults` and commit the file";
}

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
