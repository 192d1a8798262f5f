// Lexical path rules of the asset store: managed paths, GC paths, quarantine names,
// media types and file times.
#include <gtest/gtest.h>

#include "storage/assets.h"

namespace tessmark::storage {
namespace {

// Refusal goes by spelling alone: a/../b would stay inside /d, yet its .. part is enough to refuse
// it, and backslash or drive-letter forms are refused too. The empty name is accepted here and
// gives the root itself.
TEST(ManagedPathResolve, JoinsPlainNamesAndRefusesTheRest) {
  struct Case {
    const char* managed;
    const char* joined;  // nullptr: refused
  };
  const Case cases[] = {
      {"a/./b", "/d/a/b"}, {"./a", "/d/a"}, {"", "/d"},        {"a//b", "/d/a/b"},
      {"../a", nullptr},   {"\\a", nullptr}, {"C:a", nullptr}, {"C:\\a", nullptr},
      {"/etc/x", nullptr}, {"a/../b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.managed);
    auto r = managed_path_resolve("/d", c.managed);
    if (c.joined) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.joined);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), std::string("数据完整性检查失败：managed_path 不是安全的相对路径：") + c.managed);
    }
  }
}

// Takes no root and, unlike managed_path_resolve, treats the empty name as an error. The checks
// read message, the text without the category prefix that display() puts in front.
TEST(NormalizeManagedPath, GivesSlashJoinedNames) {
  EXPECT_EQ(normalize_managed_path("assets/ocr/2025/03/x.png").value(), "assets/ocr/2025/03/x.png");
  EXPECT_EQ(normalize_managed_path("").error().message, "managed_path 不能为空");
  EXPECT_EQ(normalize_managed_path("a/../b").error().message, "managed_path 不是规范相对路径：a/../b");
  EXPECT_EQ(normalize_managed_path("/a").error().message, "managed_path 不是规范相对路径：/a");
  // rfind with position 0 can match only at the start, so this pins the opening words and leaves
  // open how the invalid byte is shown.
  EXPECT_EQ(normalize_managed_path("a/\xff").error().message.rfind("managed_path 包含非 UTF-8 路径段：", 0), 0u);
}

TEST(GcManagedPath, AcceptsCurrentDirectoryRefusesEscapes) {
  for (const char* ok : {"a/b.png", "./a/b", "a/./b"}) EXPECT_TRUE(gc_managed_path_resolve(ok).has_value()) << ok;
  for (const char* bad : {"../a", "a/../b", "/a", "\\a", "C:a", "C:\\a"}) {
    auto r = gc_managed_path_resolve(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), std::string("数据完整性检查失败：GC managed path 不是安全相对路径：") + bad);
  }
  EXPECT_EQ(asset_gc_quarantine_text(".asset-trash/./17-a.png"), ".asset-trash/17-a.png");
}

TEST(ImageMime, ByLastExtensionIgnoringCase) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Only the part after the last dot counts, so a.tar.gz is looked up as gz and has no type. A
  // leading dot starts a name, not an extension, which is why .png has none.
  const Case cases[] = {{"a/IMG.JPG", "image/jpeg"}, {"x.jpeg", "image/jpeg"}, {"x.png", "image/png"},
                        {"x.tif", "image/tiff"},     {"x.TIFF", "image/tiff"}, {"x.bmp", "image/bmp"},
                        {"x.webp", "image/webp"},    {"x.txt", "text/plain"},  {"x.pdf", "application/pdf"},
                        {"x.gif", nullptr},          {".png", nullptr},        {"..", nullptr},
                        {"noext", nullptr},          {"a.tar.gz", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = image_mime_for_extension(c.path);
    if (c.mime) EXPECT_EQ(m.value_or("<none>"), c.mime);
    else EXPECT_FALSE(m.has_value());
  }
}

TEST(FileTime, BeforeEpochIsAbsent) {
  // 1 s and 999999999 ns make 1000 + 999 ms: the leftover nanoseconds are cut off, not rounded up
  // to 2000.
  EXPECT_EQ(filetime_to_unix_ms(timespec{1, 999999999}).value(), 1999);
  EXPECT_FALSE(filetime_to_unix_ms(timespec{-1, 0}).has_value());
  EXPECT_TRUE(sha256_text_equal(std::string(64, 'A'), std::string(64, 'a')));
  EXPECT_FALSE(sha256_text_equal("ab", "abc"));
}

TEST(PathStripPrefix, CaseRulesAndPlainNames) {
  // The prefix matches without regard to case, but the rest keeps the spelling of the full path,
  // so B stays upper case. A path equal to the prefix gives an empty rest, which is a value and
  // not a refusal.
  EXPECT_EQ(path_strip_prefix_ignore_case("/Data/Dir", "/data/dir/a/B").value(), "a/B");
  EXPECT_EQ(path_strip_prefix_ignore_case("/data", "/data").value(), "");
  EXPECT_FALSE(path_strip_prefix_ignore_case("/data", "/data/../x").has_value());
  EXPECT_FALSE(path_strip_prefix_ignore_case("/data", "data/x").has_value());
  EXPECT_FALSE(path_strip_prefix("/Data", "/data/x").has_value());
}

}  // namespace
}  // namespace tessmark::storage
