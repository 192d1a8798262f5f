// A fixture holding the running application over a fresh HOME, as the shell and the harness start it.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "main/application.h"
#include "testing/temp_dir.h"

namespace tessmark::main::test {

class StartedApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    auto started = start_application();
    ASSERT_TRUE(started) << started.error().text;
    application = std::move(*started);
  }
  void TearDown() override {
    if (application) stop_application(*application);
  }

  testing::TempDir home;
  std::unique_ptr<Application> application;
};

}  // namespace tessmark::main::test
