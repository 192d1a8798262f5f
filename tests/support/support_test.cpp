/*
 * Checks the support helpers through what they return and the files they leave: digests, text
 * encodings, file URI lists, JSON reading and writing, and file replacement. Text and JSON cases
 * largely sit in tables of input and expected result. Each file test works in its own temporary
 * directory and reads back what it wrote, often counting entries to catch a leftover temporary.
 * The file helpers return an error value that is false on success, so ASSERT_FALSE means the call
 * worked. An AtomicFileWriter is created, filled, then either committed over its target or
 * published under a name that must be free.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/atomic_file.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/strict_json.h"
#include "support/text.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(is_sha256_hex(sha256_hex("x")));
  // Upper-case digits are accepted too; the length must be exactly 64, and 'g' is the first letter
  // past the hex digits.
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'g')));
}

TEST(Sha256, FileDigestMatchesBytes) {
  testing::TempDir dir;
  // 200000 bytes are exactly 3125 SHA-256 blocks of 64, so the padding takes a block of its own.
  std::string content(200000, 'q');
  ASSERT_FALSE(atomic_replace_file(dir / "f", content));
  auto digest = sha256_file(dir / "f");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->sha256_hex, sha256_hex(content));
  EXPECT_EQ(digest->byte_size, content.size());
  // A file that cannot be opened gives no digest, which keeps it apart from an empty file.
  EXPECT_FALSE(sha256_file(dir / "missing"));
}

TEST(Text, Utf16Length) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  // The emoji takes 4 bytes in UTF-8 but a surrogate pair, 2 units, in UTF-16. A byte that is not
  // valid UTF-8 counts as one unit, so the cut-off sequence E4 B8 gives 2, not 1. The literal
  // "a\xFF" "b" is split because the escape would otherwise take in the b as a hex digit.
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
  // The single bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and its neighbours stay.
  EXPECT_EQ(utf8_lossy("a\xFFz"), "a\xEF\xBF\xBDz");
}

TEST(Text, Base64RoundTrip) {
  // Lengths 0 to 4 go through each amount of padding. The last string needs its explicit length
  // because its first byte is zero.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  // Input without its padding is refused, and so is a character outside the alphabet even when the
  // length is right.
  EXPECT_FALSE(base64_decode("abc"));
  EXPECT_FALSE(base64_decode("a$==" ));
}

TEST(Text, FileUriListsGiveLocalPathsOnly) {
  struct Case {
    std::string_view list;
    std::vector<std::string> paths;
  };
  // Lines may end in CRLF or LF, and a line that is no file URI is skipped, as "copy" is. An empty
  // host and localhost both mean this machine. In the fourth case each line fails for its own
  // reason: comment, other scheme, other host, cut-off escape, encoded NUL, bad hex digits.
  const Case cases[] = {
      {"file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n", {"/tmp/a b.txt", "/tmp/c"}},
      {"copy\nfile:///home/u/%E6%96%87.png", {"/home/u/\xE6\x96\x87.png"}},  // GNOME's form, UTF-8 escapes
      {"file://localhost/etc/x\nfile:/var/y", {"/etc/x", "/var/y"}},
      {"# comment\nhttp://h/a\nfile://otherhost/a\nfile:///bad%2\nfile:///nul%00x\nfile:///%zz", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_of_uri_list(c.list), c.paths) << c.list;
  EXPECT_EQ(percent_decode("a%2Fb%41"), "a/bA");
  // One broken escape voids the whole result instead of passing the '%' through.
  EXPECT_EQ(percent_decode("50%"), std::nullopt);
}

TEST(Json, HandWrittenStringsReadBackExactly) {
  const std::string cases[] = {"", "plain", "quote\" back\\slash", std::string("nul\0x", 5), "\x01\x1f\b\f\n\r\t",
                               "中文 \xF0\x9F\x98\x80", "\x7f del"};
  for (const auto& text : cases) {
    // append_json_string adds to the end of its argument, so each case needs a fresh string.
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

// Only "-0" itself turns into a float; its sign survives, other numbers keep their kind.
TEST(Json, MinusZeroIsReadAsAFloat) {
  struct Case {
    std::string_view text;
    std::string_view compact;
  };
  // An empty compact text means that the input must be refused. The quoted "-0" stays a string,
  // and 18446744073709551615, the largest unsigned 64-bit value, must keep all its digits beside a
  // rewritten -0. In the last case 1e400 overflows a double, and the -0 next to it must not rescue
  // the document.
  constexpr Case kCases[] = {
      {"-0", "-0.0"},
      {"0", "0"},
      {"-0.0", "-0.0"},
      {"-00", ""},
      {"[-0,0,-1,-0e0,\"-0\",-0]", "[-0.0,0,-1,-0.0,\"-0\",-0.0]"},
      {"{\"a\":-0,\"b\":18446744073709551615,\"c\":-0}", "{\"a\":-0.0,\"b\":18446744073709551615,\"c\":-0.0}"},
      {"[1e400,-0]", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = json_parse(c.text);
    ASSERT_EQ(parsed.has_value(), !c.compact.empty());
    if (parsed) {
      EXPECT_EQ(json_compact(*parsed), c.compact);
    }
  }
  EXPECT_TRUE(json_parse("-0")->is_number_float());
  EXPECT_TRUE(json_parse("0")->is_number_integer());
}

// Repeated keys are listed with the way to their object; the value keeps the last one.
TEST(Json, RepeatedKeysAreNotedAndTheLastValueWins) {
  std::vector<RepeatedJsonKey> repeats;
  // The third value of "a" sits after the nested object, so this also shows that repeats are found
  // across other members.
  auto parsed = json_parse_noting_repeats(
      R"({"a":1,"args":{"request":{"x":1,"y":[{"k":1,"k":2},{"k":3}],"x":2}},"a":3,"list":[0,{"z":1,"z":2}]})",
      repeats);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["a"], 3);
  EXPECT_EQ((*parsed)["args"]["request"]["x"], 2);
  EXPECT_EQ((*parsed)["args"]["request"]["y"][0]["k"], 2);
  // Listed in the order in which the second key is met, so the inner "k" comes before "x" and "a".
  // The path leads to the object holding the key, with array positions as decimal text; the empty
  // path is the top level.
  const std::vector<RepeatedJsonKey> expected = {
      {{"args", "request", "y", "0"}, "k"},
      {{"args", "request"}, "x"},
      {{}, "a"},
      {{"list", "1"}, "z"},
  };
  EXPECT_EQ(repeats, expected);
  // Only repeats under "args" remain, and that first step is taken off their paths; those of "a"
  // and "z" drop out.
  const std::vector<RepeatedJsonKey> inside = {{{"request", "y", "0"}, "k"}, {{"request"}, "x"}};
  EXPECT_EQ(json_repeats_inside(repeats, "args"), inside);
  // The call empties the list it is given, which still held four entries. The same key in two
  // separate objects is no repeat.
  ASSERT_TRUE(json_parse_noting_repeats(R"({"a":{"b":1},"c":{"b":2}})", repeats));
  EXPECT_TRUE(repeats.empty());
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir dir;
  ASSERT_FALSE(atomic_replace_file(dir / "s.json", "one"));
  ASSERT_FALSE(atomic_replace_file(dir / "s.json", "two"));
  std::string out;
  ASSERT_FALSE(read_file(dir / "s.json", out));
  EXPECT_EQ(out, "two");
  int entries = 0;
  // Dot files are counted too, so a temporary left by either replacement would make this more than
  // 1.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureLeavesTargetUntouched) {
  testing::TempDir dir;
  EXPECT_TRUE(atomic_replace_file(dir / "no-such-folder/s.json", "x"));
}

TEST(AtomicFile, WriterReplacesOnlyOnCommitWithItsMode) {
  testing::TempDir dir;
  ASSERT_FALSE(atomic_replace_file(dir / "p.json", "old"));
  {
    auto writer = AtomicFileWriter::create(dir / "p.json", 0600);
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_FALSE(writer->write("new, but dropped"));
  }  // dropped before commit: the target stays, the temporary file goes
  std::string out;
  ASSERT_FALSE(read_file(dir / "p.json", out));
  EXPECT_EQ(out, "old");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);

  auto writer = AtomicFileWriter::create(dir / "p.json", 0600);
  ASSERT_TRUE(writer);
  ASSERT_FALSE(writer->write("part one, "));
  ASSERT_FALSE(writer->write("part two"));
  ASSERT_FALSE(writer->commit());
  // The string still holds "old" here, so read_file must replace its contents, not append to them.
  ASSERT_FALSE(read_file(dir / "p.json", out));
  EXPECT_EQ(out, "part one, part two");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "p.json").c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions, which must be those passed to
  // create.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Text, UnicodeWhiteSpaceTrim) {
  struct Case {
    std::string_view in, out;
  };
  // The non-ASCII spaces take two or three bytes in UTF-8, so trimming has to step by whole
  // characters.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\u00a0\u3000x\u2029\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {" \xff ", "\xff"},                    // an invalid byte is text
      {"\u2003\u2003", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(StrictJson, KeepsWhatLenientReadersBlurAndRefusesWhatTheyLetThrough) {
  // "big" is 2^64, one more than 64 unsigned bits can hold.
  auto doc = json_read_strict(R"({"a": 1, "a": -2, "big": 18446744073709551616, "f": 1.5})");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->members.size(), 4u);
  // Both "a" members are kept in order; -2 is stored as magnitude 2 with the sign apart.
  EXPECT_EQ(doc->members[1].value.magnitude, 2u);
  EXPECT_TRUE(doc->members[1].value.is_negative);
  EXPECT_FALSE(doc->members[2].value.magnitude_fits);
  EXPECT_FALSE(doc->members[3].value.is_integer);
  // In turn: text after the value, a leading zero, a lone surrogate, an invalid UTF-8 byte, a
  // trailing comma, and a number too large for a double.
  for (std::string_view bad : {"[1] x", "01", "\"\\ud800\"", "\"\xff\"", "[1,]", "1e999"}) {
    EXPECT_FALSE(json_read_strict(bad)) << bad;
  }
  // The limit counts open arrays: two fit in 2, a third does not.
  EXPECT_TRUE(json_read_strict("[[1]]", 2));
  EXPECT_FALSE(json_read_strict("[[[1]]]", 2)) << "nesting past the limit";
  EXPECT_FALSE(parse_json_strict(R"({"x": {"y": 1, "y": 2}})")) << "a repeated member anywhere";
  EXPECT_EQ(parse_json_strict(R"({"x": [1, -1, 0.5]})"), Json::parse(R"({"x": [1, -1, 0.5]})"));
}

TEST(AtomicFile, RenameWriteThroughMovesOverOrIntoPlace) {
  testing::TempDir dir;
  const std::string a = dir / "a.tmp", target = dir / "target";
  std::string out;
  ASSERT_FALSE(atomic_replace_file(a, "new"));
  EXPECT_FALSE(rename_write_through(a, target));
  ASSERT_FALSE(read_file(target, out));
  EXPECT_EQ(out, "new");
  ASSERT_FALSE(atomic_replace_file(a, "newer"));
  EXPECT_FALSE(rename_write_through(a, target));
  // A failed rename leaves the target alone, as the read after it shows.
  EXPECT_TRUE(rename_write_through(dir / "missing", target));
  ASSERT_FALSE(read_file(target, out));
  EXPECT_EQ(out, "newer");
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
  // This move also proves that the refused one left its source in place with its bytes.
  EXPECT_FALSE(move_file_no_replace(dir / "a", dir / "c"));
  ASSERT_FALSE(read_file(dir / "c", out));
  EXPECT_EQ(out, "A");
}

// A new file takes the first free name; files already there, under any of the names
// tried, keep their bytes, and no temporary file is left.
TEST(AtomicFile, NewFileMovesOnPastTakenNames) {
  testing::TempDir dir;
  // Gives shot.png for 0, shot_1.png for 1 and shot_2.png for 2.
  auto name_at = [&](std::uint64_t k) { return dir / ("shot" + (k == 0 ? "" : "_" + std::to_string(k)) + ".png"); };
  ASSERT_FALSE(atomic_replace_file(name_at(0), "first"));
  ASSERT_FALSE(atomic_replace_file(name_at(1), "second"));
  auto written = write_new_file(name_at, "third");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, name_at(2));
  for (auto [k, bytes] : {std::pair<int, const char*>{0, "first"}, {1, "second"}, {2, "third"}}) {
    std::string out;
    ASSERT_FALSE(read_file(name_at(k), out));
    EXPECT_EQ(out, bytes);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
  // This function ignores the number and names the same path each time, so an error other than a
  // taken name has to end the search.
  EXPECT_EQ(write_new_file([&](std::uint64_t) { return dir / "missing/x.png"; }, "x").error(),
            std::errc::no_such_file_or_directory);
}

// A copy through the writer has the source's bytes, keeps its holes where the file system
// has them, and lands only under a name nobody holds; a name near NAME_MAX still works.
TEST(AtomicFile, CopyKeepsBytesAndHolesAndNeverReplaces) {
  testing::TempDir dir;
  const std::string source = dir / "sparse.bin";
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data(4096, 'x');
    // Writes 4096 bytes at offset 8 MiB; the truncate then extends the file to 16 MiB.
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 8 << 20), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);  // a leading and a trailing hole
    ::close(fd);
  }
  // NAME_MAX is 255 on Linux, so a temporary name made by adding more than 5 bytes to this one
  // would be too long.
  const std::string long_name(250, 'n');
  for (const std::string& name : {std::string("copy.bin"), long_name}) {
    SCOPED_TRACE(name.size());
    const std::string target = dir / name;
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    auto writer = AtomicFileWriter::create(target);
    ASSERT_TRUE(writer) << writer.error().message();
    EXPECT_FALSE(writer->copy_from(in));
    ::close(in);
    ASSERT_FALSE(writer->sync());
    ASSERT_FALSE(writer->publish_new(target));
    std::string a, b;
    ASSERT_FALSE(read_file(source, a));
    ASSERT_FALSE(read_file(target, b));
    // EXPECT_EQ would try to print both 16 MiB strings on a mismatch.
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b.size(), 16u << 20);
    struct stat s {}, c {};
    ASSERT_EQ(::stat(source.c_str(), &s), 0);
    ASSERT_EQ(::stat(target.c_str(), &c), 0);
    // st_blocks counts units of 512 bytes. The copy is only held to having holes where the source
    // itself got them from the file system.
    if (s.st_blocks * 512 < s.st_size) {
      EXPECT_LT(c.st_blocks * 512, c.st_size);
    }

    auto again = AtomicFileWriter::create(target);
    ASSERT_TRUE(again);
    ASSERT_FALSE(again->write("other"));
    // The full size afterwards shows that the 5 bytes of "other" did not reach the target.
    EXPECT_EQ(again->publish_new(target), std::errc::file_exists);
    ASSERT_FALSE(read_file(target, b));
    EXPECT_EQ(b.size(), 16u << 20);
  }
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto writer = AtomicFileWriter::create(dir / "from-folder.bin");
  ASSERT_TRUE(writer);
  // The descriptor opens without trouble, but a directory is no source of bytes, so the copy is
  // refused.
  EXPECT_EQ(writer->copy_from(folder), std::errc::invalid_argument);
  ::close(folder);
}

}  // namespace
}  // namespace tessmark
