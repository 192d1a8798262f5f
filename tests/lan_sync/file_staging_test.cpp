// Local files before sending: the image test by content and name, and the staging into the
// send spool with its quota, its one spool file per content, stop requests and changed files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <webp/encode.h>
#include <webp/mux_types.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "lan_sync/files/file_staging.h"
#include "support/hash.h"
#include "sync_store_fixture.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

namespace fs = std::filesystem;
using testing::png_bytes;

// The temporary stream is destroyed at the end of its statement, so the bytes are on file and
// closed before the path is returned. That lets a call to this stand directly as an argument of
// the staging call.
std::string write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// Appends the four bytes highest first, whatever the machine's own byte order: 40000 is 0x9C40 and
// goes out as 00 00 9C 40.
void be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// Builds one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum runs over type and data. The type must be exactly four characters, as the checksum
// takes that many from it.
std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  be32(out, static_cast<std::uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  be32(out, static_cast<std::uint32_t>(crc));
  return out;
}

// A PNG with an animation control chunk before its image data.
std::string apng() {
  const std::string png = png_bytes(2, 2, 1);
  // The cut at 33 falls right after the header chunk: 8 signature bytes, then 4 length, 4 type, 13
  // data and 4 checksum bytes. The explicit 8 keeps the zero bytes, at which a plain literal would
  // end.
  return png.substr(0, 33) + chunk("acTL", std::string("\0\0\0\1\0\0\0\0", 8)) + png.substr(33);
}

// A PNG header that claims 40,000 x 10 pixels.
std::string wide_png() {
  std::string ihdr;
  be32(ihdr, 40000);
  be32(ihdr, 10);
  // The length has to be given, or the string would stop at the first zero. With the two 4-byte
  // sizes these 5 bytes make up the 13 a header chunk holds.
  ihdr += std::string("\x08\x06\0\0\0", 5);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IEND", "");
}

TEST(LocalFileImageTest, ByContentThenByName) {
  ::tessmark::testing::TempDir tmp;
  std::uint8_t* webp_out = nullptr;
  std::vector<std::uint8_t> rgba(4 * 4 * 4, 90);
  // The stride of 16 is one row in bytes, 4 pixels of 4 bytes. The encoder allocates the output,
  // so it is copied into a string before WebPFree gives it back.
  const std::size_t webp_size = WebPEncodeLosslessRGBA(rgba.data(), 4, 4, 16, &webp_out);
  const std::string webp(reinterpret_cast<char*>(webp_out), webp_size);
  WebPFree(webp_out);
  struct Case {
    const char* name;
    std::string bytes;
    // Empty together with an empty error means an ordinary file that is no image, which is a
    // success and not a refusal.
    std::optional<LocalImageFormat> format;
    std::string error;
  };
  const Case cases[] = {
      {"notes.txt", "plain text", std::nullopt, ""},
      {"photo.png", png_bytes(3, 3, 1), LocalImageFormat::kPng, ""},
      {"photo.webp", webp, LocalImageFormat::kWebp, ""},
      {"fake.png", "not an image at all", std::nullopt, "SYNC_TRANSFER_IMAGE_INVALID"},
      {"PHOTO.HEIC", "unknown content", std::nullopt, "SYNC_TRANSFER_IMAGE_UNSUPPORTED"},
      {"anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00", std::nullopt, "SYNC_TRANSFER_IMAGE_UNSUPPORTED"},
      {"anim.png", apng(), std::nullopt, "SYNC_TRANSFER_IMAGE_ANIMATED"},
      {"wide.png", wide_png(), std::nullopt, "SYNC_TRANSFER_IMAGE_INVALID"},
      {"..", "plain", std::nullopt, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes go under a neutral name (f0, f1, ...), so the name under test reaches the decoder
    // only as its second argument. A name like ".." could not be written as a file at all.
    const std::string path = write(tmp / ("f" + std::to_string(n++)), c.bytes);
    auto r = lan_decode_sync_image(path, c.name);
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
    if (r) {
      EXPECT_EQ(*r, c.format);
    }
  }
  // A file that cannot be read is told as unavailable, not as an invalid image, although its name
  // ends in .png.
  EXPECT_EQ(lan_decode_sync_image(tmp / "missing", "x.png"), LanResult<std::optional<LocalImageFormat>>(
                                                                   std::unexpected(LanError(LanFailure::kFileUnavailable))));
}

// A send spool over a folder of its own. The folder is declared first and so is removed last,
// after the spool. The callback keeps a pointer to this object, which therefore must not be copied
// or moved.
struct Spool {
  ::tessmark::testing::TempDir tmp;
  LanSendSpool spool;
  Spool() {
    fs::create_directories(tmp / "spool");
    spool.spool_dir = [this]() -> LanResult<std::string> { return tmp / "spool"; };
  }
  // Counts regular files whatever their names, so an unfinished copy left in the folder would show
  // as well as a finished one.
  std::size_t spool_files() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp / "spool")) n += e.is_regular_file();
    return n;
  }
};

const StageGate kOpen = [] { return LanStatus{}; };

TEST(SendSpoolStaging, StagesOneCopyPerContentUnderItsQuota) {
  Spool s;
  const std::string content = "file content to send";
  const std::string a = write(s.tmp / "a.txt", content);
  const std::string b = write(s.tmp / "b.txt", content);
  std::uint64_t last_done = 0;
  auto first = lan_stage_file_for_sending(s.spool, a, "a.txt", [&](std::uint64_t d, std::uint64_t) { last_done = d; },
                                          kOpen, "t1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (SyncFile{"a.txt", content.size(), sha256_hex(content)}));
  EXPECT_EQ(last_done, content.size());
  auto again = lan_stage_file_for_sending(s.spool, b, "b.txt", nullptr, kOpen, "t2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sha256, first->sha256);
  EXPECT_EQ(s.spool_files(), 1u) << "one spool file, its reservation counted once";
  // The content is 20 bytes, and the reservation stays 20 after the second staging, not 40. Each
  // owner still has its own grant, keyed by owner and digest.
  EXPECT_EQ(s.spool.reserved_bytes, content.size());
  EXPECT_TRUE(s.spool.grants.contains("t1:" + first->sha256) && s.spool.grants.contains("t2:" + first->sha256));

  // The quota: exactly up to 16 GiB reserved is accepted, one byte more is refused.
  s.spool.reserved_bytes = kSendSpoolMaxBytes - 5;
  const std::string five = write(s.tmp / "five", "12345");
  const std::string six = write(s.tmp / "six", "123456");
  // Six bytes would make the limit plus one. The refusal must not change the reservation, or the
  // five bytes tried next, which reach the limit exactly, would no longer fit.
  EXPECT_EQ(lan_stage_file_for_sending(s.spool, six, "six", nullptr, kOpen, "t"),
            LanResult<SyncFile>(std::unexpected(LanError(LanFailure::kFileSpoolFull))));
  EXPECT_TRUE(lan_stage_file_for_sending(s.spool, five, "five", nullptr, kOpen, "t"));
  s.spool.reserved_bytes = 0;
  // With the byte count back at zero only the number of files can refuse. The filler keys end in
  // "x" and so never equal a hex digest; one place is left, which "c" takes and "d" then lacks.
  while (s.spool.files.size() < kSendSpoolMaxFiles - 1)
    s.spool.files.emplace(std::to_string(s.spool.files.size()) + "x", SyncFile{});
  EXPECT_TRUE(lan_stage_file_for_sending(s.spool, write(s.tmp / "c", "c"), "c", nullptr, kOpen, "t"));
  EXPECT_EQ(lan_stage_file_for_sending(s.spool, write(s.tmp / "d", "d"), "d", nullptr, kOpen, "t"),
            LanResult<SyncFile>(std::unexpected(LanError(LanFailure::kFileSpoolFull))));
}

// One spool serves all the refusals in turn, so the checks at the end cover every one of them:
// anything a single case left behind would show there.
TEST(SendSpoolStaging, RefusesWhatCannotBeSentAndLeavesNothingBehind) {
  Spool s;
  const std::string big(3 * kSendSpoolBlockBytes + 7, 'z');
  const std::string file = write(s.tmp / "big.bin", big);
  fs::create_directories(s.tmp / "folder");
  // The link points to a file that could be sent, so it is refused for being a link and not for
  // its target.
  fs::create_symlink(file, s.tmp / "link.bin");
  struct Case {
    const char* what;
    std::string path;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"relative", "big.bin", "big.bin", "SYNC_FILE_UNAVAILABLE"},
      {"missing", s.tmp / "none", "none", "SYNC_FILE_UNAVAILABLE"},
      {"folder", s.tmp / "folder", "folder", "SYNC_FILE_NOT_REGULAR"},
      {"link", s.tmp / "link.bin", "link.bin", "SYNC_FILE_NOT_REGULAR"},
      {"reserved name", file, "NUL.txt", "SYNC_FILE_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = lan_stage_file_for_sending(s.spool, c.path, c.name, nullptr, kOpen, "t");
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
  }

  // A stop during the copy, a gate that refuses and a file that grows: no prepared file and no
  // reservation stay.
  int blocks = 0;
  // The stop is set from inside the progress callback at its second call, while part of the file
  // of three blocks and 7 bytes is still to be copied.
  auto stop_mid = lan_stage_file_for_sending(s.spool, file, "big.bin", [&](std::uint64_t, std::uint64_t) {
    if (++blocks == 2) s.spool.stopped = true;
  }, kOpen, "t");
  EXPECT_EQ(stop_mid, LanResult<SyncFile>(std::unexpected(LanError(LanFailure::kStopped))));
  // The flag stays set until it is cleared here; the stagings below are to fail for reasons of
  // their own.
  s.spool.stopped = false;
  auto gated = lan_stage_file_for_sending(s.spool, file, "big.bin", nullptr, [] { return LanStatus(lan_fail_described("MINE")); }, "t");
  EXPECT_EQ(gated, LanResult<SyncFile>(std::unexpected(LanError::described("MINE"))));
  auto grown = lan_stage_file_for_sending(s.spool, file, "big.bin", [&](std::uint64_t done, std::uint64_t) {
    if (done == kSendSpoolBlockBytes) std::ofstream(file, std::ios::app) << "more";
  }, kOpen, "t");
  EXPECT_EQ(grown, LanResult<SyncFile>(std::unexpected(LanError(LanFailure::kFileChanged))));

  // The disk refuses the copy after its first block (a file size limit for this process): the
  // staging fails with the write's code and keeps nothing of the copy.
  std::ofstream(file, std::ios::trunc) << big;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error instead.
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // Only the soft limit is lowered. The hard one stays, so the old value can be set again without
  // privileges.
  small.rlim_cur = kSendSpoolBlockBytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto refused = lan_stage_file_for_sending(s.spool, file, "big.bin", nullptr, kOpen, "t");
  // Limit and handler hold for the whole process, so both are put back before the first check that
  // may print or return.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(refused, LanResult<SyncFile>(std::unexpected(LanError(LanFailure::kFileWriteFailed))));
  EXPECT_EQ(s.spool_files(), 0u);
  EXPECT_EQ(s.spool.reserved_bytes, 0u);
  EXPECT_TRUE(s.spool.files.empty());
}

}  // namespace
}  // namespace tessmark::lan_sync
