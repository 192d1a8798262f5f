// The files picked in the window's file chooser, as the page may ask for them by name and size:
// only what was picked in the last run, each file once, all or nothing, for a few minutes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "paste_snippets/paste_snippets.h"
#include "testing/temp_dir.h"

namespace tessmark::paste_snippets {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class PathRefsChosenFiles : public ::testing::Test {
 protected:
  testing::TempDir home;
  ChosenFiles chosen;
  const Clock::time_point now = Clock::now();

  std::string file(const std::string& rel, const std::string& bytes) {
    const std::string path = home / rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(PathRefsChosenFiles, AnswersOnlyFilesPickedInTheLastRunEachOnce) {
  const std::string a = file("one/a b.txt", "12345");
  const std::string c = file("c.txt", "x");
  const std::string other = file("other.txt", "y");
  fs::create_directories(home / "folder");
  EXPECT_EQ(chosen.take({{"c.txt", 1}}, now), std::nullopt) << "nothing picked yet";

  chosen.remember({a, c, home / "folder", home / "gone.txt"}, now);
  struct Case {
    const char* label;
    std::vector<DroppedFile> files;
  };
  const Case refused[] = {
      {"never picked", {{"other.txt", 1}}},
      {"size differs", {{"c.txt", 2}}},
      {"case differs", {{"C.txt", 1}}},
      {"a picked folder", {{"folder", 4096}}},
      {"a picked file that does not exist", {{"gone.txt", 0}}},
      {"one picked, one not", {{"c.txt", 1}, {"other.txt", 1}}},
      {"the same file twice", {{"c.txt", 1}, {"c.txt", 1}}},
  };
  for (const Case& r : refused) EXPECT_EQ(chosen.take(r.files, now), std::nullopt) << r.label;

  // Refusals took nothing; a match answers in the page's order and uses the files up.
  EXPECT_EQ(chosen.take({{"c.txt", 1}, {"a b.txt", 5}}, now + std::chrono::minutes(4)), (std::vector<std::string>{c, a}));
  EXPECT_EQ(chosen.take({{"c.txt", 1}}, now), std::nullopt);

  // A new run replaces the old choice.
  chosen.remember({other}, now);
  EXPECT_EQ(chosen.take({{"a b.txt", 5}}, now), std::nullopt);
  EXPECT_EQ(chosen.take({{"other.txt", 1}}, now), (std::vector<std::string>{other}));

  // A choice older than its lifetime answers nothing.
  chosen.remember({c}, now);
  EXPECT_EQ(chosen.take({{"c.txt", 1}}, now + ChosenFiles::kLifetime + std::chrono::seconds(1)), std::nullopt);
}

}  // namespace
}  // namespace tessmark::paste_snippets
