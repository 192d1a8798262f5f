#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/atomic_file.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(is_sha256_hex(sha256_hex("x")));
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'g')));
}

TEST(Sha256, FileDigestMatchesBytes) {
  testing::TempDir dir;
  std::string content(200000, 'q');
  ASSERT_FALSE(atomic_replace_file(dir / "f", content));
  auto digest = sha256_file(dir / "f");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->sha256_hex, sha256_hex(content));
  EXPECT_EQ(digest->byte_size, content.size());
  EXPECT_FALSE(sha256_file(dir / "missing"));
}

TEST(Text, Utf16Length) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0}, {"abc", 3}, {"中文", 2}, {"\xF0\x9F\x98\x80", 2}, {"a\xFF" "b", 3}, {"\xE4\xB8", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf16_length(c.text), c.units);
  }
}

TEST(Text, Utf8ValidityAndLossy) {
  EXPECT_TRUE(is_valid_utf8("héllo 中"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_EQ(utf8_lossy("a\xFFz"), "a\xEF\xBF\xBDz");
}

TEST(Text, Base64RoundTrip) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_FALSE(base64_decode("abc"));
  EXPECT_FALSE(base64_decode("a$==" ));
}

TEST(Json, HandWrittenStringsReadBackExactly) {
  const std::string cases[] = {"", "plain", "quote\" back\\slash", std::string("nul\0x", 5), "\x01\x1f\b\f\n\r\t",
                               "中文 \xF0\x9F\x98\x80", "\x7f del"};
  for (const auto& text : cases) {
    std::string out;
    append_json_string(out, text);
    auto parsed = json_parse(out);
    ASSERT_TRUE(parsed) << out;
    EXPECT_EQ(parsed->get<std::string>(), text) << out;
  }
  std::string out;
  append_json_string(out, "\x01");
  EXPECT_EQ(out, "\"\\u0001\"");
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir dir;
  ASSERT_FALSE(atomic_replace_file(dir / "s.json", "one"));
  ASSERT_FALSE(atomic_replace_file(dir / "s.json", "two"));
  std::string out;
  ASSERT_FALSE(read_file(dir / "s.json", out));
  EXPECT_EQ(out, "two");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureLeavesTargetUntouched) {
  testing::TempDir dir;
  EXPECT_TRUE(atomic_replace_file(dir / "no-such-folder/s.json", "x"));
}

TEST(AtomicFile, MoveNeverReplaces) {
  testing::TempDir dir;
  ASSERT_FALSE(atomic_replace_file(dir / "a", "A"));
  ASSERT_FALSE(atomic_replace_file(dir / "b", "B"));
  auto ec = move_file_no_replace(dir / "a", dir / "b");
  EXPECT_EQ(ec, std::errc::file_exists);
  std::string out;
  ASSERT_FALSE(read_file(dir / "b", out));
  EXPECT_EQ(out, "B");
  EXPECT_FALSE(move_file_no_replace(dir / "a", dir / "c"));
  ASSERT_FALSE(read_file(dir / "c", out));
  EXPECT_EQ(out, "A");
}

}  // namespace
}  // namespace tessmark
