// What the collector reads off a clipboard (in-memory fake): the order of files, images and
// text, the switches, the limits and the secret mark; the re-read schedule; fingerprints
// and the test for texts that only name the program's own asset files.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "clipboard_collection/collection_internal.h"
#include "lan_sync/pairing/pairing.h"
#include "platform/fake/fake_platform.h"
#include "support/hash.h"

namespace tessmark::clipboard_collection {
namespace {

std::string png_of(int w, int h) {
  std::vector<std::uint8_t> out;
  cv::imencode(".png", cv::Mat(h, w, CV_8UC3, cv::Scalar(1, 2, 3)), out);
  return std::string(out.begin(), out.end());
}

platform::ClipboardContent content(std::optional<std::string> text, std::optional<std::string> png = std::nullopt,
                                   std::vector<std::string> files = {}, bool secret = false) {
  platform::ClipboardContent c;
  c.text = std::move(text);
  c.png = std::move(png);
  c.file_paths = std::move(files);
  c.is_concealed = secret;
  return c;
}

std::string kind_of(const ClipboardCollectedContent& c) {
  static const char* kNames[] = {"text", "image", "files", "skipped", "empty", "deferred", "failed"};
  std::string name = kNames[c.index()];
  if (auto* f = std::get_if<ReadFailed>(&c)) name += ":" + f->code;
  return name;
}

TEST(ClipboardReadContent, OrderSwitchesAndLimits) {
  const ClipboardCollectionConfig all{kMaxCollectedImageBytes, true, true, true, true};
  auto with = [](auto change) {
    ClipboardCollectionConfig c{kMaxCollectedImageBytes, true, true, true, true};
    change(c);
    return c;
  };
  std::vector<std::string> many(1024, "/tmp/f");
  std::vector<std::string> too_many(1025, "/tmp/f");
  struct Case {
    const char* name;
    platform::ClipboardContent content;
    std::map<std::string, std::string> extra;
    ClipboardCollectionConfig config;
    bool screenshot_pending;
    std::string expected;
  };
  const std::string png = png_of(4, 3);
  const Case cases[] = {
      {"text", content(" a text "), {}, all, false, "text"},
      {"blank text", content(" \t\r\n "), {}, all, false, "empty"},
      {"nothing", content(std::nullopt), {}, all, false, "empty"},
      {"text switched off", content("a"), {}, with([](auto& c) { c.text = false; }), false, "skipped"},
      {"files before text", content("a", std::nullopt, {"/tmp/a"}), {}, all, false, "files"},
      {"files switched off", content("a", std::nullopt, {"/tmp/a"}), {}, with([](auto& c) { c.files = false; }), false,
       "skipped"},
      {"1024 files", content(std::nullopt, std::nullopt, many), {}, all, false, "files"},
      {"1025 files", content(std::nullopt, std::nullopt, too_many), {}, all, false, "failed:too_large"},
      {"image before text", content("a", png), {}, all, false, "image"},
      {"images off, text on", content("a", png), {}, with([](auto& c) { c.images = false; }), false, "skipped"},
      {"screenshot pending", content(std::nullopt, png), {}, all, true, "deferred"},
      {"undecodable image", content(std::nullopt, std::string("\x89PNG\r\n\x1a\nbroken", 14)), {}, all, false,
       "failed:unsupported_content"},
      {"image over the cap", content(std::nullopt, png), {}, with([](auto& c) { c.max_image_bytes = 10; }), false, "failed:too_large"},
      {"secret", content("pw", std::nullopt, {}, true), {}, all, false, "skipped"},
      {"hint that is not secret", content("pw"), {{platform::kTargetPasswordHint, "public"}}, all, false, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeClipboard clipboard;
    clipboard.copy(c.content, c.extra);
    const auto read = clipboard_read_content(clipboard, c.config, c.screenshot_pending);
    EXPECT_EQ(kind_of(read), c.expected);
    if (auto* t = std::get_if<ReadText>(&read)) {
      EXPECT_EQ(t->text, *c.content.text) << "kept untrimmed";
    }
  }
}

TEST(ClipboardReadContent, OtherImageTypesBecomePng) {
  std::vector<std::uint8_t> bmp;
  cv::imencode(".bmp", cv::Mat(5, 7, CV_8UC3, cv::Scalar(9, 8, 7)), bmp);
  platform::fake::FakeClipboard clipboard;
  clipboard.copy({}, {{"image/bmp", std::string(bmp.begin(), bmp.end())}});
  const auto read = clipboard_read_content(clipboard, {kMaxCollectedImageBytes, true, true, true, true}, false);
  ASSERT_TRUE(std::holds_alternative<ReadImage>(read)) << kind_of(read);
  const std::string& png = std::get<ReadImage>(read).png;
  cv::Mat back = cv::imdecode(std::vector<std::uint8_t>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(back.cols, 7);
  EXPECT_EQ(back.channels(), 4);
}

TEST(ClipboardReadRetry, FailuresBackOffAndEmptyReadsGiveUp) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  ClipboardReadRetry retry;
  const long expected[] = {50, 100, 200, 500, 1000, 2000, 4000, 8000, 16000, 32000, 32000, 32000};
  for (long ms : expected) {
    retry_after_read_error(retry, 7, "clipboard_unavailable", t0);
    EXPECT_EQ(*retry.deadline - t0, std::chrono::milliseconds(ms));
  }
  EXPECT_FALSE(retry.handled);
  retry_after_read_error(retry, 8, "too_large", t0);
  EXPECT_EQ(retry.failed_attempts, 1);
  EXPECT_EQ(retry.handled, 8) << "content that cannot read differently is not read again";

  ClipboardReadRetry empty;
  EXPECT_TRUE(retry_after_empty_read(empty, 3, t0));
  EXPECT_EQ(*empty.deadline - t0, std::chrono::milliseconds(50));
  EXPECT_TRUE(retry_after_empty_read(empty, 3, t0));
  EXPECT_EQ(*empty.deadline - t0, std::chrono::milliseconds(100));
  EXPECT_TRUE(retry_after_empty_read(empty, 3, t0));
  EXPECT_EQ(*empty.deadline - t0, std::chrono::milliseconds(200));
  EXPECT_FALSE(retry_after_empty_read(empty, 3, t0));
  EXPECT_EQ(empty.handled, 3);
  EXPECT_TRUE(retry_after_empty_read(empty, 4, t0)) << "a new number starts afresh";
}

TEST(CollectionFingerprints, LabelsAndFileLists) {
  EXPECT_EQ(sha256_labeled_hex("text", "abc"), sha256_hex(std::string("text\0abc", 8)));
  EXPECT_EQ(clipboard_files_fingerprint({"/a\"b", "/c\\d", "/e\nf"}),
            sha256_labeled_hex("files", R"(["/a\"b","/c\\d","/e\nf"])"));
  EXPECT_EQ(clipboard_files_fingerprint({}), sha256_labeled_hex("files", "[]"));
  EXPECT_NE(clipboard_files_fingerprint({"/a", "/b"}), clipboard_files_fingerprint({"/b", "/a"}));
  EXPECT_EQ(clipboard_files_fingerprint({std::string("/bad\xff")}), sha256_labeled_hex("files", ""));
}

TEST(CollectionOwnAssetPaths, OnlyFilesBelowTheAssetsFolder) {
  const std::string data = "/home/u/.pix_hub";
  struct Case {
    const char* text;
    bool own;
  };
  const Case cases[] = {
      {"/home/u/.pix_hub/assets/ocr/2026/12/a.png", true},
      {"'/home/u/.pix_hub/assets/ocr/a.png'\n\"/home/u/.pix_hub/assets/paste/b.txt\"", true},
      {"file:///home/u/.pix_hub/assets/ocr/a%20b.png", true},
      {"  /home/u/.pix_hub/assets/x/../ocr/./a.png  \r\n\n", true},
      {"/home/u/.pix_hub/assets/ocr/a.png\nsomething else", false},
      {"/home/u/.pix_hub/assets", false},
      {"/home/u/.pix_hub/assets/ocr/noext", false},
      {"/home/u/.pix_hub/assets/ocr/.hidden", false},
      {"/home/u/.pix_hub/assets/ocr/dot.", false},
      {"/home/u/.pix_hub/assets/ocr/a.p g", false},
      {"file:///home/u/.pix_hub/assets/ocr/a.png?x=1", false},
      {"file:///home/u/.pix_hub/assets/ocr/a.png#f", false},
      {"assets/ocr/a.png", false},
      {"/home/u/.pix_hub/assets/../../../../../a.png", false},
      {"/home/u/.pix_hub/other/a.png", false},
      {" \n \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_is_own_asset_paths(data, c.text), c.own);
  }
}

// Invitation links carry a group's secret: collection leaves out any text holding one.
TEST(CollectionInvitationLinks, AnyTextHoldingALinkIsLeftOut) {
  EXPECT_EQ(kInvitationLinkScheme, lan_sync::kLinkScheme);
  struct Case {
    const char* text;
    bool link;
  };
  const Case cases[] = {
      {"tessmark-sync://10.0.0.2:4100/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", true},
      {"  tessmark-sync://[fe80::1]:4100/abc\n", true},
      {"Join us: TESSMARK-SYNC://192.168.1.4:5000/xyz please", true},
      {"first line\ntessmark-sync://x", true},
      {"tessmark-sync://", false},
      {"the scheme tessmark-sync:// alone", false},
      {"tessmark-sync:/10.0.0.2:4100/abc", false},
      {"https://example.org/tessmark-sync", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_holds_invitation_link(c.text), c.link);
  }
}

// The capture journal's kind of a failed image read: the first fragment that matches decides.
TEST(ImageReadErrorKind, FirstMatchingFragmentDecides) {
  struct Case {
    const char* message;
    const char* kind;
  };
  const Case cases[] = {
      {"Clipboard content changed from sequence 4 to 5 before the image became readable", "clipboard_content_changed"},
      {"Advertised clipboard image remained unavailable after 16 attempts", "clipboard_image_unavailable"},
      {"Failed to open clipboard after retries: no X display", "clipboard_open_failed"},
      {"Failed to lock clipboard image data", "clipboard_lock_failed"},
      {"Clipboard image data too large", "clipboard_data_too_large"},
      {"Clipboard DIB data too small", "clipboard_data_too_small"},
      {"Clipboard DIB file is too large to decode", "clipboard_decode_failed"},
      {"Failed to decode clipboard PNG: invalid signature", "clipboard_decode_failed"},
      {"Failed to encode PNG: out of memory", "png_encode_failed"},
      {"__PASTE_IMAGE_SYSTEM_LIMIT__", "clipboard_read_failed"},
      {"something else went wrong", "clipboard_read_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(image_error_kind(c.message), c.kind);
  }
}

}  // namespace
}  // namespace tessmark::clipboard_collection
