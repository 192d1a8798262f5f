// Image payloads of outgoing changes: the reading rules of an asset file, the digest taken
// from the record where it is well formed, and WebP turned into PNG.
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <webp/mux_types.h>

#include <filesystem>

#include "image_codec/image_codec.h"
#include "lan_sync/data/export.h"
#include "lan_sync/wire/change_checks.h"
#include "sync_store_fixture.h"

namespace tessmark::lan_sync {
namespace {

using testing::png_bytes;
using testing::SyncStore;

// Builds small PNG and WebP files in a temporary store, passes asset rows that point at them to
// the reading, digest and export calls, and compares the results or the exact refusal messages.
// The helpers make the image bytes, and managed() writes them under the data directory and returns
// the matching row. Tests then bend single fields of such a row, so that a refusal can be tied to
// one cause. Each test has its own store or none, so they share no state. The text below is
// expected for both a recorded and an actual size over the limit.
constexpr std::string_view kTooLarge =
    "图片记录传输超过 24 MiB 限制，请在「设备传输」中选择原文件发送；如需传递标注后的效果，请先导出图片再发送";

// Lossless encoding of a buffer whose bytes are all 200, alpha included; 6 by 5 gives 120 input
// bytes with a stride of 24. The output buffer belongs to libwebp, so it is copied into the string
// before WebPFree releases it.
std::string webp_bytes(int w, int h) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 200);
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  std::string bytes(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return bytes;
}

// Overwrites four bytes in place, lowest byte first, so the string must already reach at + 4: the
// value 10 becomes 0A 00 00 00.
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The same still image behind a VP8X header that says it is animated.
std::string animated_webp(int w, int h) {
  const std::string still = webp_bytes(w, h);
  std::string vp8x = "VP8X" + std::string(4, '\0') + std::string(10, '\0');
  // The chunk size counts only the 10 payload bytes, not the 8 bytes of tag and size in front of
  // them.
  put_le32(vp8x, 4, 10);
  // Offset 8 is the first payload byte, which holds the VP8X flags; 0x02 is the animation bit. No
  // animation chunks follow, so the flag alone marks the file as animated.
  vp8x[8] = 0x02;
  // substr(12) drops the still file's own RIFF tag, size and WEBP tag, leaving its image chunk to
  // follow the new header.
  std::string out = "RIFF" + std::string(4, '\0') + "WEBP" + vp8x + still.substr(12);
  // The RIFF size leaves out the tag and the size field itself, hence the 8, and can only be
  // filled in once the whole file is assembled.
  put_le32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

records::AssetFileColumns managed(SyncStore& db, const std::string& path, const std::string& bytes,
                                  std::optional<std::string> digest) {
  const std::string full = db.data_dir() + "/" + path;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a caller can read it.
  std::ofstream(full, std::ios::binary | std::ios::trunc) << bytes;
  return records::AssetFileColumns{1, path, std::nullopt, digest, static_cast<std::int64_t>(bytes.size()), true};
}

TEST(SyncImagePayload, ReadsOnlyTheImportedFileInsideItsLimits) {
  SyncStore db;
  const std::string png = png_bytes(3, 2, 5);
  const std::string outside = db.tmp() + "/outside.png";
  std::ofstream(outside, std::ios::binary) << png;
  std::filesystem::create_directories(db.data_dir() + "/assets");
  // One link serves two rows: as a managed path it leads out of the data directory, as an external
  // path it is not a regular file.
  std::filesystem::create_symlink(outside, db.data_dir() + "/assets/link.png");
  std::string upper = sha256_hex(png);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* what;
    records::AssetFileColumns row;
    std::string error;  // empty: read
  };
  const std::string exact(kSyncImageMaxBytes, 'x');
  const std::string over(kSyncImageMaxBytes + 1, 'x');
  auto plain = managed(db, "assets/p.png", png, sha256_hex(png));
  auto not_present = plain;
  not_present.is_present = false;
  auto big_record = plain;
  // The file on disk stays small; only the recorded size is one byte over, so the refusal has to
  // come from the record.
  big_record.byte_size = kSyncImageMaxBytes + 1;
  auto over_unrecorded = managed(db, "assets/over.bin", over, std::nullopt);
  // With no recorded size, the excess can only be noticed from the file itself.
  over_unrecorded.byte_size.reset();
  auto link = records::AssetFileColumns{2, "assets/link.png", std::nullopt, std::nullopt, std::nullopt, true};
  auto dotdot = records::AssetFileColumns{2, "assets/../x.png", std::nullopt, std::nullopt, std::nullopt, true};
  auto ext = records::AssetFileColumns{3, std::nullopt, outside, sha256_hex(png), std::nullopt, true};
  auto ext_link = records::AssetFileColumns{3, std::nullopt, db.data_dir() + "/assets/link.png", std::nullopt, std::nullopt, true};
  auto unc = records::AssetFileColumns{3, std::nullopt, "//server/share/a.png", std::nullopt, std::nullopt, true};
  auto url = records::AssetFileColumns{3, std::nullopt, "smb://server/a.png", std::nullopt, std::nullopt, true};
  auto no_path = records::AssetFileColumns{3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true};
  auto changed = managed(db, "assets/c.png", png, sha256_hex("something else"));
  auto upper_digest = managed(db, "assets/u.png", png, upper);
  const Case cases[] = {
      {"plain", plain, ""},
      {"exactly 24 MiB", managed(db, "assets/exact.bin", exact, std::nullopt), ""},
      {"absent", not_present, "同步图片不存在"},
      {"recorded too large", big_record, std::string(kTooLarge)},
      {"read too large", over_unrecorded, std::string(kTooLarge)},
      {"link out of the data directory", link, "同步图片路径超出数据目录"},
      {"dot-dot", dotdot, ""},  // refused by the managed-path rule, with its own text
      {"external", ext, ""},
      {"external link", ext_link, "同步图片不是普通文件"},
      {"network share", unc, "局域网同步不读取网络图片路径"},
      {"url", url, "局域网同步不读取网络图片路径"},
      {"no path", no_path, "同步图片缺少路径"},
      {"changed outside", changed, "同步原图已被外部修改，请重新导入图片"},
      {"upper-case digest", upper_digest, "同步原图已被外部修改，请重新导入图片"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = lan_read_sync_image(db.store(), c.row);
    // Only the refusal is checked here, so the empty error in this row does not mean that the read
    // succeeds.
    if (std::string_view(c.what) == "dot-dot") {
      EXPECT_FALSE(r);
      continue;
    }
    // A successful read is mapped to the empty string, so one comparison covers both the rows that
    // must be read and those that must fail with a given text.
    EXPECT_EQ(r ? "" : r.error().message, c.error);
  }

  // The recorded digest is used only when it is 64 lower-case hex digits.
  auto recorded = plain;
  // This is well formed but not the digest of the PNG, so getting it back shows that it came from
  // the record.
  recorded.sha256 = std::string(64, 'a');
  recorded.managed_path = "assets/none.png";  // never read
  EXPECT_EQ(lan_image_digest(db.store(), recorded), std::string(64, 'a'));
  auto short_digest = managed(db, "assets/s.png", png, std::nullopt);
  // At 63 digits it can't equal a real SHA-256 in hex, so once the file is read the comparison
  // must fail.
  short_digest.sha256 = std::string(63, 'a');
  auto digest = lan_image_digest(db.store(), short_digest);
  ASSERT_FALSE(digest) << "a malformed record is read and compared";
  short_digest.sha256.reset();
  EXPECT_EQ(lan_image_digest(db.store(), short_digest), sha256_hex(png));
}

TEST(SyncImagePayload, AStillWebpTravelsAsPngAndAnAnimatedOneIsRefused) {
  SyncStore db;
  auto png = managed(db, "assets/a.png", png_bytes(4, 4, 1), std::nullopt);
  auto sent = lan_export_image_payload(db.store(), png);
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(sync_base64_decode(sent->data), png_bytes(4, 4, 1)) << "other formats go unchanged";

  const std::string webp = webp_bytes(6, 5);
  // The recorded digest is that of the WebP on disk, so the source passes the check for outside
  // changes before it is converted.
  auto still = lan_export_image_payload(db.store(), managed(db, "assets/w.webp", webp, sha256_hex(webp)));
  ASSERT_TRUE(still) << still.error().display();
  auto bytes = sync_base64_decode(still->data);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->starts_with("\x89PNG"));
  // The payload's digest must describe the PNG bytes that travel, not the WebP named in the
  // record.
  EXPECT_EQ(still->sha256, sha256_hex(*bytes));
  EXPECT_NE(still->sha256, sha256_hex(webp));
  auto inspected = inspect_sync_image(*bytes);
  ASSERT_TRUE(inspected);
  // Width and height differ, so swapped dimensions would show.
  EXPECT_EQ(inspected->width, 6u);
  EXPECT_EQ(inspected->height, 5u);

  auto animated = lan_export_image_payload(db.store(), managed(db, "assets/anim.webp", animated_webp(6, 5), std::nullopt));
  ASSERT_FALSE(animated);
  EXPECT_EQ(animated.error().message, "动画 WebP 请在「设备传输」中选择原文件发送");

  auto gif = lan_export_image_payload(db.store(), managed(db, "assets/g.gif", "GIF89a\x01\x00\x01\x00", std::nullopt));
  EXPECT_FALSE(gif) << "a GIF is refused by the received-image check";
}

TEST(SyncImagePayload, PngSnapshotKeepsColourProfileAndExif) {
  const std::string source = png_bytes(2, 2, 3);
  auto decoded = image_codec::decode_image(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
  ASSERT_TRUE(decoded);
  // The explicit length 8 keeps the two zero bytes after "Exif"; without it the string would end
  // there and lose "MM".
  auto png = encode_sync_png_snapshot(*decoded, std::string("icc-profile-bytes"), std::string("Exif\0\0MM", 8));
  ASSERT_TRUE(png) << png.error().display();
  // The chunk type names are searched for, since PNG stores the profile itself compressed.
  // Decoding again afterwards shows that the added chunks leave the image readable.
  EXPECT_NE(png->find("iCCP"), std::string::npos);
  EXPECT_NE(png->find("eXIf"), std::string::npos);
  EXPECT_TRUE(image_codec::decode_image(std::span<const std::uint8_t>(
                                            reinterpret_cast<const std::uint8_t*>(png->data()), png->size()))
                  .has_value());
}

}  // namespace
}  // namespace tessmark::lan_sync
