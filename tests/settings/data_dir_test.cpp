// Finding the data directory: the profile folder, config_dir.txt, and the
// lexical normalisation of POSIX paths.
#include <gtest/gtest.h>

#include "settings/settings_store.h"
#include "settings_env.h"

namespace tessmark::settings {
namespace {

using test::SettingsHome;
using test::write_text;

TEST(ConfigDirNormalize, IsPurelyLexical) {
  struct Case {
    const char* in;
    const char* out;  // or the error text
  };
  const Case cases[] = {
      {"/data/store", "/data/store"},
      {"/data//x/./y/../z/", "/data/x/z"},
      {"/", "/"},
      {"//", "/"},
      {"/a/..", "/"},
      {"/..", "配置目录不能越过文件系统根目录"},
      {"/a/../../b", "配置目录不能越过文件系统根目录"},
      {"relative/dir", "配置目录必须为绝对路径"},
      {"", "配置目录必须为绝对路径"},
      {"./x", "配置目录必须为绝对路径"},
      {"/no/such/dir", "/no/such/dir"},
  };
  // Value and error text are folded into one string, so a path that passes where it should fail
  // shows up as a mismatch. In "/data//x/./y/../z/" the empty and "." segments drop, ".." takes
  // back y and the last slash goes, which leaves "/data/x/z". "/no/such/dir" comes back unchanged,
  // so the folder need not exist.
  for (const auto& c : cases) {
    auto r = config_dir_normalize(c.in);
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
  }
}

TEST(ConfigDirResolve, FollowsThePointerFileOrFallsBackToTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> pointer;
    std::string expected;  // "" = the default directory
  };
  const Case cases[] = {
      {"no pointer", std::nullopt, ""},
      {"blanks and a line break", "  /data/store\n", "/data/store"},
      {"unicode white space", "\u3000/data/store\u2028", "/data/store"},
      {"messy path", "/data//x/./y/../z/", "/data/x/z"},
      {"relative", "relative/dir", ""},
      {"above the root", "/../x", ""},
      {"only blanks", " \n\t\n", ""},
      {"not UTF-8", "/data/\xff", ""},
      {"byte-order mark", "\xEF\xBB\xBF/data/store", ""},
      {"two lines", "/a\n/b", "/a\n/b"},
      {"missing folder", "/no/such/folder", "/no/such/folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own HOME with an empty data directory, so the pointer file of one row
    // cannot reach the next.
    SettingsHome home;
    EXPECT_EQ(default_data_dir(), home.data_dir());
    if (c.pointer) write_text(home.data_dir() + "/config_dir.txt", *c.pointer);
    // A refused pointer gives the default directory instead of an error. White space is trimmed at
    // the ends, not inside: the break in "/a\n/b" stays part of the path.
    EXPECT_EQ(config_dir_resolve(), c.expected.empty() ? home.data_dir() : c.expected);
    EXPECT_EQ(resolve_data_dir(), config_dir_resolve());
  }
  SettingsHome home;
  EXPECT_EQ(config_dir_override_read("   ", "/default").value(), "/default");
}

}  // namespace
}  // namespace tessmark::settings
