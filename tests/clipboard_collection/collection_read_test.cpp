// What the collector reads off a clipboard (in-memory fake): the order of files, images and
// text, the switches, the limits and the secret mark; the re-read schedule; fingerprints
// and the test for texts that only name the program's own asset files.
#include <future>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/app_context.h"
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
  if (auto* f = std::get_if<ReadFailed>(&c)) name += std::string(":") + read_failure_code(f->kind);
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
    retry_after_read_error(retry, 7, ReadFailure::kUnavailable, t0);
    EXPECT_EQ(*retry.deadline - t0, std::chrono::milliseconds(ms));
  }
  EXPECT_FALSE(retry.handled);
  retry_after_read_error(retry, 8, ReadFailure::kTooLarge, t0);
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

// An owner that offers the targets of `inner` but answers every read of them with `refusal`.
class RefusingClipboard final : public platform::Clipboard {
 public:
  platform::fake::FakeClipboard inner;
  ErrorCode refusal = ErrorCode::kNotFound;
  Result<platform::ClipboardContent> read(std::uint64_t max) override { return inner.read(max); }
  Result<void> write(const platform::ClipboardContent& next) override { return inner.write(next); }
  std::uint64_t change_count() const override { return inner.change_count(); }
  Result<std::vector<std::string>> targets() override { return inner.targets(); }
  Result<std::string> read_target(const std::string& target, std::uint64_t) override {
    return fail(refusal, "the owner did not answer for " + target);
  }
  bool owned_by_self() const override { return inner.owned_by_self(); }
  std::uint64_t owner_window() const override { return inner.owner_window(); }
  Result<std::uint64_t> watch(std::function<void()> on_change) override { return inner.watch(std::move(on_change)); }
  void unwatch(std::uint64_t id) override { inner.unwatch(id); }
};

// Each road a failed image read takes gives its message and the capture journal's kind.
TEST(ImageReadErrorKind, EachFailureCarriesItsJournalKind) {
  auto png_header = [](std::uint32_t w, std::uint32_t h) {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (std::uint32_t v : {w, h})
      for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((v >> shift) & 0xff));
    return png + std::string(17, '\0');
  };
  struct Case {
    const char* name;
    std::optional<std::string> png;
    std::map<std::string, std::string> extra;
    std::optional<ErrorCode> refusal;
    ImageReadOptions options;
    std::string message;
    const char* kind;
    bool over_paste_limit;
  };
  ImageReadOptions paste;
  paste.paste_limits = true;
  ImageReadOptions stale;
  stale.expected_sequence = 40;
  const std::string bmp = "image/bmp";
  const Case cases[] = {
      {"png with a broken signature", std::string("\x89PNX\r\n\x1a\nbroken", 14), {}, {}, {},
       "Failed to decode clipboard PNG: invalid signature", "clipboard_decode_failed", false},
      {"other image type that is no image", {}, {{bmp, "not an image"}}, {}, {},
       "Failed to decode clipboard image: Unsupported clipboard image format", "clipboard_decode_failed", false},
      {"png past the paste limit's sides", png_header(40'000, 1), {}, {}, paste, "__PASTE_IMAGE_SYSTEM_LIMIT__",
       "clipboard_read_failed", true},
      {"png header cut short under the paste limits", std::string("\x89PNG\r\n\x1a\n\0\0", 10), {}, {}, paste,
       "Failed to process pasted image: truncated PNG header", "clipboard_read_failed", false},
      {"owner hands over no bytes", {}, {{bmp, ""}}, {}, {}, "Clipboard image data too small", "clipboard_data_too_small",
       false},
      {"owner's data over the cap", {}, {{bmp, "x"}}, ErrorCode::kInvalidInput, {}, "Clipboard image data too large",
       "clipboard_data_too_large", false},
      {"owner never delivers", {}, {{bmp, "x"}}, ErrorCode::kNotFound, {},
       "Advertised clipboard image remained unavailable", "clipboard_image_unavailable", false},
      {"clipboard changed before the read", png_of(2, 2), {}, {}, stale,
       "Clipboard content changed from sequence 40 to 2 before the image became readable", "clipboard_content_changed",
       false},
  };
  // A failing read waits out its 16 attempts (about 2 s): the cases run side by side.
  app::AppContext app;
  std::vector<std::future<ImageRead>> reads;
  for (const auto& c : cases)
    reads.push_back(std::async(std::launch::async, [&app, &c] {
      RefusingClipboard clipboard;
      platform::ClipboardContent content;
      content.png = c.png;
      clipboard.inner.copy(content, c.extra);
      if (c.refusal) clipboard.refusal = *c.refusal;
      return c.refusal ? read_clipboard_image_data(app, clipboard, c.options)
                       : read_clipboard_image_data(app, clipboard.inner, c.options);
    }));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const ImageRead read = reads[i].get();
    EXPECT_FALSE(read.png);
    EXPECT_EQ(read.error.value_or("(none)"), c.message);
    EXPECT_EQ(read.error_kind, c.kind);
    EXPECT_EQ(read.over_paste_limit, c.over_paste_limit);
  }
}

}  // namespace
}  // namespace tessmark::clipboard_collection
