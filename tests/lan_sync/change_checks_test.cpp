// The checks of changes: shape per kind, organisation, files, transfer groups, sizes, the
// event check with images and annotation documents, and the same change texts read by the
// independent peer in ../shared/tools/lan-peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "image_codec/image_codec.h"
#include "lan_sync/wire/change_checks.h"
#include "support/hash.h"
#include "support/strict_json.h"
#include "support/text.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

// Fills width times height RGBA pixels with 0x80 in each channel, so any size gives a decodable
// picture. The width is widened to size_t before multiplying, which keeps large sizes from
// wrapping in 32 bits. The encoder's result is dereferenced unchecked, so the helper is meant for
// sizes that are known to encode.
std::string png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 0x80);
  return *image_codec::encode_png_rgba(px.data(), w, h);
}

// Builds an uncompressed 24-bit BMP by hand, with all pixels left at zero. BMP rows are padded to
// a multiple of four bytes: width 2 needs 6 bytes, (6 + 3) & ~3 gives 8, and a 2 by 2 picture is
// therefore 54 + 8 * 2 = 70 bytes.
std::string bmp(std::uint32_t w, std::uint32_t h) {
  std::uint32_t row = (w * 3 + 3) & ~3u, size = 54 + row * h;
  std::string b(size, '\0');
  // BMP header fields are little-endian, so the lowest byte goes first whatever the byte order of
  // the host.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
  };
  b[0] = 'B', b[1] = 'M';
  // In order: the file size, the offset of the pixels after both headers (14 + 40 = 54), the
  // length of the second header, then width and height. A positive height means the rows are
  // stored bottom up.
  put32(2, size), put32(10, 54), put32(14, 40), put32(18, w), put32(22, h);
  // One colour plane and 24 bits per pixel. Both are 16-bit fields whose high bytes are already
  // zero from the fill.
  b[26] = 1, b[28] = 24;
  put32(34, row * h);
  return b;
}

// Digest and base64 text come from the same raw bytes, so the pair always agrees. Cases that need
// a mismatch overwrite one half afterwards.
SyncImage image_of(const std::string& bytes) { return SyncImage{sha256_hex(bytes), base64_encode(bytes)}; }

// A well-formed rule value of 64 hex digits. The organisation cases below show that 63 digits are
// refused and that upper-case digits are accepted here, unlike in image and file digests.
const std::string kRule(64, 'a');

// The smallest created OCR change that passes all three checks. A created change needs both its
// content and its timestamp, and the cases below remove one at a time. The 4 by 3 picture matches
// the defaults of document() and annotated(), so change these sizes together.
SyncChange ocr_created() {
  SyncChange c;
  c.key = "peer:rec-1";
  c.record_kind = SyncRecordKind::kOcr;
  c.created = true;
  c.timestamp = 1700000000000;
  c.image = image_of(png(4, 3));
  return c;
}

// The content of this kind is its text, and adding an image to it is a shape error. It is also the
// base for the transfer group cases, which need a created change.
SyncChange paste_text() {
  SyncChange c;
  c.key = "peer:paste-1";
  c.record_kind = SyncRecordKind::kPasteText;
  c.created = true;
  c.timestamp = 5;
  c.text = "hello";
  return c;
}

// Carries a file description rather than bytes. The file is accepted only while the change is
// marked as created: clearing that flag alone makes the shape check fail.
SyncChange path_file() {
  SyncChange c;
  c.key = "peer:path-1";
  c.record_kind = SyncRecordKind::kPathFile;
  c.created = true;
  c.timestamp = 5;
  c.file = SyncFile{"report.pdf", 10, std::string(64, 'b')};
  return c;
}

// A change to an existing record, with neither content nor timestamp. The favourite flag is its
// only effect, so resetting it leaves a change that the shape check accepts but the event check
// refuses as having nothing to apply.
SyncChange favourite_only() {
  SyncChange c;
  c.key = "peer:rec-1";
  c.favorite = true;
  return c;
}

SyncOrganization org_note(std::string note) {
  SyncOrganization o;
  o.note = std::move(note);
  return o;
}

// The smallest document that the annotation check accepts. The schema version must be stored as an
// integer, since the "schema 1.0" case is refused, while the artboard sizes are written as
// floating-point numbers and pass.
Json document(double w = 4, double h = 3) {
  Json d = Json::object();
  d["schemaVersion"] = 1;
  d["objects"] = Json::array();
  d["artboardWidth"] = w;
  d["artboardHeight"] = h;
  d["sourceLeft"] = 0;
  d["sourceTop"] = 0;
  return d;
}

// Sets an annotation on the created OCR change. The defaults make four sizes agree at 4 by 3: the
// carried image, the source size, the output size and the rendered picture. A case changes one of
// them to break one agreement: sw = 5 disagrees with the image, and a 3 by 3 rendering disagrees
// with the output size.
SyncChange annotated(Json doc, std::string rendered, std::uint32_t sw = 4, std::uint32_t sh = 3,
                     std::uint32_t ow = 4, std::uint32_t oh = 3) {
  SyncChange c = ocr_created();
  c.annotation = AnnotationChange{SyncAnnotation{std::move(doc), image_of(rendered), sw, sh, ow, oh}};
  return c;
}

using Edit = std::function<void(SyncChange&)>;

// Expected: "" passes; otherwise the StorageError message (shape) or the code/text.
struct ChangeCase {
  const char* name;
  // A function rather than a stored change, so the multi-megabyte texts are built only when a case
  // runs and each caller gets a fresh change it may alter.
  std::function<SyncChange()> make;
  std::string shape;  // check_sync_change_shape
  // Holds the text of the error, which in these rows is a code such as SYNC_INVALID_DATA and not
  // the readable message.
  std::string size;   // validate_sync_change_size
  // Independent of the size column. A 257-byte key fails the size check and passes the event
  // check, while a repeated version id does the opposite, so neither check stands in for the
  // other.
  std::string event;  // validate_sync_event, without the "数据格式错误：" prefix
};

// Takes the change by value, so the edit touches a private copy and the base helpers stay reusable
// within one expression.
SyncChange with(SyncChange c, const Edit& edit) {
  edit(c);
  return c;
}

// Shared by the check test and the peer test. The table is built once, on first use, and both
// tests read it by reference. A new row is therefore also sent to the peer, unless its text is
// longer than 1000 bytes.
const std::vector<ChangeCase>& change_cases() {
  static const std::vector<ChangeCase> cases = {
      {"created ocr", [] { return ocr_created(); }, "", "", ""},
      {"created paste text", [] { return paste_text(); }, "", "", ""},
      {"created path file", [] { return path_file(); }, "", "", ""},
      {"favourite only", [] { return favourite_only(); }, "", "", ""},
      {"nothing to apply", [] { return with(favourite_only(), [](auto& c) { c.favorite.reset(); }); }, "", "",
       "同步事件没有可应用的内容"},
      {"created ocr without image", [] { return with(ocr_created(), [](auto& c) { c.image.reset(); }); },
       "首次同步记录必须包含内容和创建时间", "SYNC_INVALID_DATA", "首次同步记录必须包含内容和创建时间"},
      {"created without timestamp", [] { return with(paste_text(), [](auto& c) { c.timestamp.reset(); }); },
       "首次同步记录必须包含内容和创建时间", "SYNC_INVALID_DATA", "首次同步记录必须包含内容和创建时间"},
      {"path file not created carries file", [] { return with(path_file(), [](auto& c) { c.created = false; }); },
       "同步内容与记录类型不匹配", "", "同步内容与记录类型不匹配"},
      {"paste text with image", [] { return with(paste_text(), [](auto& c) { c.image = image_of(png(1, 1)); }); },
       "同步内容与记录类型不匹配", "", "同步内容与记录类型不匹配"},
      {"ocr with text", [] { return with(ocr_created(), [](auto& c) { c.text = "x"; }); },
       "同步内容与记录类型不匹配", "", "同步内容与记录类型不匹配"},
      {"paste image with content",
       [] {
         // Image and timestamp stay from the OCR base, so the added content is what does not fit
         // the new kind.
         return with(ocr_created(), [](auto& c) {
           c.record_kind = SyncRecordKind::kPasteImage;
           c.content = SyncContent{};
         });
       },
       "同步内容与记录类型不匹配", "", "同步内容与记录类型不匹配"},
      {"paste text of 4 MiB", [] { return with(paste_text(), [](auto& c) { c.text = std::string(kSyncTextMaxBytes, 'a'); }); },
       "", "", ""},
      {"paste text of 4 MiB + 1",
       [] { return with(paste_text(), [](auto& c) { c.text = std::string(kSyncTextMaxBytes + 1, 'a'); }); },
       "同步粘贴文字超过大小限制", "", "同步粘贴文字超过大小限制"},
      {"key of 256 bytes", [] { return with(favourite_only(), [](auto& c) { c.key = "p:" + std::string(254, 'k'); }); },
       "", "", ""},
      {"key of 257 bytes", [] { return with(favourite_only(), [](auto& c) { c.key = "p:" + std::string(255, 'k'); }); },
       "", "SYNC_INVALID_DATA", ""},
      {"key without colon", [] { return with(favourite_only(), [](auto& c) { c.key = "nocolon"; }); }, "", "",
       "同步记录标识无效"},
      {"key with C1 control", [] { return with(favourite_only(), [](auto& c) { c.key = "p:a\xC2\x85"; }); }, "",
       "SYNC_INVALID_DATA", "同步记录标识无效"},
      {"withdrawal carrying payload",
       [] {
         // Selected is false under generation 1, which withdraws the record. The image, timestamp
         // and favourite-free base remain, and a withdrawal may not travel with such payload. The
         // size check does not look at this rule.
         return with(ocr_created(), [](auto& c) {
           c.created = false;
           c.organization = SyncOrganization{1, kRule, false, {}, {}, {}, {}};
         });
       },
       "SYNC_INVALID_DATA", "", "SYNC_INVALID_DATA"},
      {"withdrawal alone",
       [] {
         // The same withdrawal as above with everything else removed passes. An organisation alone
         // is also enough for the event check to see something to apply.
         return with(favourite_only(), [](auto& c) {
           c.favorite.reset();
           c.organization = SyncOrganization{1, kRule, false, {}, {}, {}, {}};
         });
       },
       "", "", ""},
      {"empty organisation", [] { return with(favourite_only(), [](auto& c) { c.organization = SyncOrganization{}; }); },
       "SYNC_INVALID_DATA", "", "SYNC_INVALID_DATA"},
      {"organisation on a transfer key",
       [] {
         // The note is acceptable in itself; it is refused because the part of the key after the
         // colon starts with "transfer-".
         return with(favourite_only(), [](auto& c) {
           c.key = "p:transfer-1";
           c.organization = org_note("n");
         });
       },
       "SYNC_INVALID_DATA", "", "SYNC_INVALID_DATA"},
      {"transfer group on a transfer key",
       [] {
         // The passing form of a transfer group: a created change whose key has the transfer
         // prefix. The next two cases take away the prefix and then the created state, and each is
         // refused.
         return with(paste_text(), [](auto& c) {
           c.key = "p:transfer-abc";
           c.group = TransferGroup{"group-1", "src", "Name", 0, 1, {}};
         });
       },
       "", "", ""},
      {"transfer group on a plain key",
       [] { return with(paste_text(), [](auto& c) { c.group = TransferGroup{"group-1", "src", "Name", 0, 1, {}}; }); },
       "SYNC_INVALID_DATA", "", "SYNC_INVALID_DATA"},
      {"transfer group on a change not created",
       [] {
         return with(favourite_only(), [](auto& c) {
           c.key = "p:transfer-abc";
           c.group = TransferGroup{"group-1", "src", "Name", 0, 1, {}};
         });
       },
       "SYNC_INVALID_DATA", "", "SYNC_INVALID_DATA"},
      {"file with a reserved name",
       [] { return with(path_file(), [](auto& c) { c.file->name = "con.txt"; }); }, "SYNC_FILE_INVALID", "",
       "SYNC_FILE_INVALID"},
      {"content of 129 versions",
       [] {
         // The ids run from v0 to v128 and are all different, so the number of versions is what
         // fails here and not the rule on repeated ids.
         return with(ocr_created(), [](auto& c) {
           c.content = SyncContent{};
           for (int i = 0; i < 129; ++i) c.content->versions.push_back(SyncVersion{"v" + std::to_string(i), "t", {}, {}, 1, {}, {}});
         });
       },
       "", "SYNC_INVALID_DATA", "同步识别内容超过大小限制"},
      {"content with repeated version ids",
       [] {
         // Text and time differ between the two versions, which shows that the id alone decides
         // whether a version is a repeat.
         return with(ocr_created(), [](auto& c) {
           c.content = SyncContent{};
           c.content->versions = {SyncVersion{"v", "a", {}, {}, 1, {}, {}}, SyncVersion{"v", "b", {}, {}, 2, {}, {}}};
         });
       },
       "", "", "同步识别版本标识为空或重复"},
      {"content result over 2 MiB",
       [] {
         // One byte over the limit for the result. Only the size check measures this field; the
         // event check lets the same change through.
         return with(ocr_created(), [](auto& c) {
           c.content = SyncContent{};
           c.content->result = std::string(kSyncResultMaxBytes + 1, 'r');
         });
       },
       "", "SYNC_INVALID_DATA", ""},
      {"image digest in upper case",
       [] {
         // The digest still denotes the right bytes, but only lower-case hex is accepted. The
         // error is the one for a malformed digest, not the one for a mismatch, because the form
         // is tested before the comparison.
         return with(ocr_created(), [](auto& c) {
           for (char& ch : c.image->sha256) ch = char(std::toupper(static_cast<unsigned char>(ch)));
         });
       },
       "", "", "同步图片摘要或大小无效"},
      {"image digest mismatch", [] { return with(ocr_created(), [](auto& c) { c.image->sha256 = std::string(64, 'a'); }); },
       "", "", "同步图片 SHA-256 不匹配"},
      {"image base64 with trailing bits",
       [] { return with(ocr_created(), [](auto& c) { c.image = SyncImage{std::string(64, 'a'), "AB=="}; }); }, "", "",
       "同步图片编码无效"},
      {"image is a GIF", [] { return with(ocr_created(), [](auto& c) { c.image = image_of("GIF89a\x01\x00\x01\x00"); }); },
       "", "", "同步图片仅支持 PNG、JPEG、BMP 和 TIFF"},
      {"image is WebP",
       [] { return with(ocr_created(), [](auto& c) { c.image = image_of(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)); }); },
       "", "", "同步图片仅支持 PNG、JPEG、BMP 和 TIFF"},
      {"image is random bytes", [] { return with(ocr_created(), [](auto& c) { c.image = image_of("just some bytes"); }); },
       "", "", "同步图片格式无法识别"},
      {"image is a BMP", [] { return with(ocr_created(), [](auto& c) { c.image = image_of(bmp(2, 2)); }); }, "", "", ""},
      {"image is a truncated PNG",
       [] { return with(ocr_created(), [](auto& c) { c.image = image_of(png(40, 40).substr(0, 60)); }); }, "", "",
       "同步图片无法完整解码"},
      {"annotation of the image's size", [] { return annotated(document(), png(4, 3)); }, "", "", ""},
      {"annotation source differs from the image", [] { return annotated(document(), png(4, 3), 5, 3); }, "", "",
       "同步标注文档与原图尺寸不匹配"},
      {"annotation source differs, no image carried",
       [] { return with(annotated(document(), png(4, 3), 5, 3), [](auto& c) { c.created = false, c.image.reset(); }); },
       "", "", ""},
      {"annotation rendering one pixel narrow", [] { return annotated(document(), png(3, 3)); }, "", "",
       "同步标注渲染图的格式或尺寸不匹配"},
      {"annotation rendering as BMP", [] { return annotated(document(), bmp(4, 3)); }, "", "",
       "同步标注渲染图的格式或尺寸不匹配"},
      {"annotation clear", [] { return with(favourite_only(), [](auto& c) { c.annotation = AnnotationChange{}; }); },
       "", "", ""},
      {"annotation on paste text",
       [] { return with(paste_text(), [](auto& c) { c.annotation = AnnotationChange{}; }); },
       "同步内容与记录类型不匹配", "", "同步内容与记录类型不匹配"},
  };
  return cases;
}

// Runs the three checks separately on the same change, so one refusal does not hide the others. In
// each row with a shape error the event check reports that same error behind its prefix. The order
// of rules is visible too: the "AB==" image has a wrong digest as well, yet the encoding error is
// reported, so decoding comes before the digest comparison.
TEST(SyncChangeChecks, EachCheckAnswersItsFirstFailedRule) {
  for (const auto& tc : change_cases()) {
    SCOPED_TRACE(tc.name);
    SyncChange c = tc.make();
    auto shape = check_sync_change_shape(c);
    // A passing result is turned into an empty string, so one comparison catches both an
    // unexpected refusal and a missing one.
    EXPECT_EQ(shape ? std::string() : shape.error().message, tc.shape);
    auto size = validate_sync_change_size(c);
    EXPECT_EQ(size ? std::string() : size.error().text(), tc.size);
    auto event = validate_sync_event(c);
    // The prefix is added only to expected errors. Adding it to an empty entry would demand an
    // error from a change that should pass.
    EXPECT_EQ(event ? std::string() : event.error().text(), tc.event.empty() ? "" : "数据格式错误：" + tc.event);
  }
}

TEST(SyncChangeChecks, SizeCheckMeasuresTheWrittenText) {
  // A 71 MiB text change: the text alone passes the shape's 4 MiB only for paste text, so
  // the measurement is made through a large content version list of short texts instead.
  SyncChange c = ocr_created();
  // The image data alone already fills the whole limit, so the remaining members of the JSON text
  // push it over. The digest does not match the data, which is no obstacle because the size check
  // does not verify images.
  c.image = SyncImage{std::string(64, 'a'), std::string(kSyncChangeJsonMaxBytes, 'A')};
  EXPECT_EQ(validate_sync_change_size(c).error().text(), "SYNC_MESSAGE_TOO_LARGE");
  std::string base = serialize_sync_change(ocr_created());
  // Everything except the image data is overhead, found by subtracting the data length from a
  // serialised sample. With an overhead of 200 bytes, for example, the data would get the limit
  // minus 200. This works because both digests are 64 characters long.
  c.image->data.assign(kSyncChangeJsonMaxBytes - (base.size() - ocr_created().image->data.size()), 'A');
  // Confirms the arithmetic first. If the text were shorter than the limit, the next line would no
  // longer prove that the limit itself is allowed.
  EXPECT_EQ(serialize_sync_change(c).size(), kSyncChangeJsonMaxBytes);
  EXPECT_TRUE(validate_sync_change_size(c).has_value());
}

struct OrgCase {
  const char* name;
  SyncOrganization org;
  std::string error;  // "" passes
};

// The creation time is absent by default, which is accepted. That differs from a time of 0, which
// is refused.
SyncGroup group(std::string key, std::string name, std::uint64_t pos = 0, std::optional<std::int64_t> at = {}) {
  return SyncGroup{std::move(key), std::move(name), pos, at};
}

// A GroupChange that holds a group sets it; an empty GroupChange clears the group. Both differ
// from leaving the member out, which says nothing about the group.
SyncOrganization org_group(SyncGroup g) {
  SyncOrganization o;
  o.group = GroupChange{std::move(g)};
  return o;
}

SyncOrganization org_tags(std::vector<std::string> tags) {
  SyncOrganization o;
  o.tags = std::move(tags);
  return o;
}

// Repeats a whole string, which the fill constructor of std::string cannot do for characters of
// several bytes. Eighty copies of a CJK character are 240 bytes in UTF-8 but count as 80
// characters against the name limit.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The check does not tidy its input: a note with CR LF, a tag with a double space or tags that
// differ only by case are refused rather than rewritten. Callers have to normalise before they
// build the organisation.
TEST(SyncOrganizationCheck, RefusesAnythingNotInNormalForm) {
  // Limits are tested in pairs where possible: 80 and 81 characters, positions 999 and 1000. The
  // long key is 2 + 511 = 513 bytes. Notes and tags with control characters give their own
  // messages in place of the general code.
  const OrgCase cases[] = {
      {"empty", {}, "SYNC_INVALID_DATA"},
      {"note alone", org_note("a note"), ""},
      {"note with CR LF", org_note("a\r\nb"), "SYNC_INVALID_DATA"},
      {"note of spaces", org_note("   "), "SYNC_INVALID_DATA"},
      {"note with ESC", org_note("a\x1b"), "note_invalid_content"},
      {"selected without generation", {std::nullopt, kRule, true, {}, {}, {}, {}}, "SYNC_INVALID_DATA"},
      {"generation 0", {0, kRule, true, {}, {}, {}, {}}, "SYNC_INVALID_DATA"},
      {"generation 1, upper-case rule", {1, std::string(64, 'F'), true, {}, {}, {}, {}}, ""},
      {"rule of 63 digits", {1, std::string(63, 'a'), true, {}, {}, {}, {}}, "SYNC_INVALID_DATA"},
      {"group key a:b", org_group(group("a:b", "G")), ""},
      {"group key without colon", org_group(group("ab", "G")), "SYNC_INVALID_DATA"},
      {"group key colon first", org_group(group(":ab", "G")), "SYNC_INVALID_DATA"},
      {"group key colon last", org_group(group("ab:", "G")), "SYNC_INVALID_DATA"},
      {"group key of 513 bytes", org_group(group("a:" + std::string(511, 'k'), "G")), "SYNC_INVALID_DATA"},
      {"group name of 80 CJK", org_group(group("a:b", repeat("组", 80))), ""},
      {"group name of 81 CJK", org_group(group("a:b", repeat("组", 81))), "SYNC_INVALID_DATA"},
      {"group name of spaces", org_group(group("a:b", "   ")), "SYNC_INVALID_DATA"},
      {"group position 999", org_group(group("a:b", "G", 999)), ""},
      {"group position 1000", org_group(group("a:b", "G", 1000)), "SYNC_INVALID_DATA"},
      {"group created at 0", org_group(group("a:b", "G", 0, 0)), "SYNC_INVALID_DATA"},
      {"group clear", [] { SyncOrganization o; o.group = GroupChange{}; return o; }(), ""},
      {"tags in normal form", org_tags({"Foo Bar", "baz"}), ""},
      {"tags differing by case", org_tags({"Foo", "foo"}), "SYNC_INVALID_DATA"},
      {"tag with two inner spaces", org_tags({"a  b"}), "SYNC_INVALID_DATA"},
      {"tag with a tab", org_tags({"a\tb"}), "标签名称不能包含控制字符"},
      {"tag of 41 characters", org_tags({std::string(41, 'x')}), "标签名称必须为 1 至 40 个 Unicode 字符"},
      {"pins alone", [] { SyncOrganization o; o.pins = SyncPins{true, false, true}; return o; }(), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = validate_sync_organization(tc.org);
    EXPECT_EQ(r ? std::string() : r.error().message, tc.error);
  }
}

TEST(SyncFileAndTransferGroupChecks, FollowTheNameAndRangeRules) {
  struct FileCase { SyncFile file; std::string error; };
  const std::string digest(64, 'c');
  // Reserved device names are compared without regard to case and up to the first dot, so
  // "Aux.tar.gz" is refused. The whole stem has to match: "COM10", "console" and "nul-list" pass.
  // A leading dot is fine, while a trailing dot or space is not.
  const FileCase files[] = {
      {{std::string(240, 'n'), 1, digest}, ""},
      {{std::string(241, 'n'), 1, digest}, "SYNC_FILE_INVALID"},
      {{"", 1, digest}, "SYNC_FILE_INVALID"},
      {{"name.", 1, digest}, "SYNC_FILE_INVALID"},
      {{"name ", 1, digest}, "SYNC_FILE_INVALID"},
      {{".hidden", 1, digest}, ""},
      {{"a:b", 1, digest}, "SYNC_FILE_INVALID"},
      {{"a\x7f", 1, digest}, "SYNC_FILE_INVALID"},
      {{"CON", 1, digest}, "SYNC_FILE_INVALID"},
      {{"Aux.tar.gz", 1, digest}, "SYNC_FILE_INVALID"},
      {{"com1", 1, digest}, "SYNC_FILE_INVALID"},
      {{"LPT9.doc", 1, digest}, "SYNC_FILE_INVALID"},
      {{"COM10", 1, digest}, ""},
      {{"console", 1, digest}, ""},
      {{"nul-list", 1, digest}, ""},
      {{"f", 1, std::string(64, 'C')}, "SYNC_FILE_INVALID"},
      {{"f", 1, std::string(63, 'c')}, "SYNC_FILE_INVALID"},
      {{"f", kSyncFileMaxBytes, digest}, ""},
      {{"f", kSyncFileMaxBytes + 1, digest}, "SYNC_FILE_TOO_LARGE"},
  };
  for (const auto& tc : files) {
    SCOPED_TRACE(tc.file.name);
    auto r = validate_sync_file(tc.file);
    EXPECT_EQ(r ? std::string() : r.error().text(), tc.error);
  }
  struct GroupCase { TransferGroup group; bool ok; };
  // Positions count from zero and must stay below the count, so 999 of 1000 passes and 1 of 1
  // fails. The count itself runs from 1 to 1000. In the last row a final field of 0 is refused,
  // although leaving it empty is accepted.
  const GroupCase groups[] = {
      {{"group-1", std::string(256, 's'), repeat("名", 80), 999, 1000, {}}, true},
      {{"group_1", "s", "n", 0, 1, {}}, false},
      {{std::string(65, 'g'), "s", "n", 0, 1, {}}, false},
      {{"g", "", "n", 0, 1, {}}, false},
      {{"g", std::string(257, 's'), "n", 0, 1, {}}, false},
      {{"g", "s", "   ", 0, 1, {}}, false},
      {{"g", "s", repeat("名", 81), 0, 1, {}}, false},
      {{"g", "s", "n", 0, 0, {}}, false},
      {{"g", "s", "n", 0, 1001, {}}, false},
      {{"g", "s", "n", 1, 1, {}}, false},
      {{"g", "s", "n", 0, 1, 0}, false},
  };
  for (const auto& tc : groups) {
    SCOPED_TRACE(tc.group.id + "/" + std::to_string(tc.group.count));
    EXPECT_EQ(validate_transfer_group(tc.group).has_value(), tc.ok);
  }
}

TEST(AnnotationDocumentCheck, WalksTheDocumentWithinItsBudget) {
  // With levels = 63 the loop wraps 62 times, giving 63 arrays inside "objects". Since "objects"
  // is level 1, the innermost array is at level 64, the deepest that passes; nested(64) reaches
  // level 65.
  auto nested = [](int levels) {
    Json d = document();
    Json inner = Json::array();
    for (int i = 1; i < levels; ++i) inner = Json::array({inner});
    d["objects"] = Json::array({inner});  // objects is level 1, its element level 2 ...
    return d;
  };
  std::string png_b64 = "data:image/png;base64," + base64_encode(png(2, 2));
  // The canvas limit concerns the area: 32768 * 2048 = 67108864 passes, and one more row fails at
  // the same width. Property names are matched without regard to case, as "SRC" and "Constructor"
  // show, but the embedded PNG prefix must be in lower case. An empty source passes, whereas a PNG
  // prefix with no data gets the size error.
  const struct { const char* name; Json doc; std::string error; } cases[] = {
      {"plain", document(), ""},
      {"not an object", Json::array(), "同步标注文档必须是对象"},
      {"schema 1.0", [] { Json d = document(); d["schemaVersion"] = 1.0; return d; }(), "同步标注文档格式或大小不受支持"},
      {"schema as text", [] { Json d = document(); d["schemaVersion"] = "1"; return d; }(), "同步标注文档格式或大小不受支持"},
      {"width as text", [] { Json d = document(); d["artboardWidth"] = "4"; return d; }(), "同步标注文档缺少有效画布尺寸"},
      {"32768 by 2048", document(32768, 2048), ""},
      {"32768 by 2049", document(32768, 2049), "同步标注画布超过支持范围"},
      {"width 0", document(0, 3), "同步标注画布超过支持范围"},
      {"64 levels", nested(63), ""},
      {"65 levels", nested(64), "同步标注文档过于复杂"},
      {"SRC web address", [] { Json d = document(); d["objects"] = {{{"SRC", "https://example.invalid/a.png"}}}; return d; }(),
       "同步标注不允许引用外部图片或路径"},
      {"src empty", [] { Json d = document(); d["objects"] = {{{"src", ""}}}; return d; }(), ""},
      {"embedded PNG", [&] { Json d = document(); d["objects"] = {{{"src", png_b64}}}; return d; }(), ""},
      {"upper-case PNG prefix", [&] { Json d = document(); d["objects"] = {{{"src", "data:image/PNG;base64,AAAA"}}}; return d; }(),
       "同步标注不允许引用外部图片或路径"},
      {"empty embedded PNG", [] { Json d = document(); d["objects"] = {{{"href", "data:image/png;base64,"}}}; return d; }(),
       "同步图片超过 24 MiB 限制"},
      {"embedded base64 broken", [] { Json d = document(); d["objects"] = {{{"path", "data:image/png;base64,A"}}}; return d; }(),
       "标注内嵌图片无效"},
      {"constructor deep down", [] { Json d = document(); d["objects"] = {{{"a", {{"Constructor", 1}}}}}; return d; }(),
       "同步标注文档包含不支持的属性"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = validate_annotation_document(tc.doc);
    EXPECT_EQ(r ? std::string() : r.error().message, tc.error);
  }
}

TEST(SyncImageCheck, ByteAndBase64LimitsAreInclusive) {
  EXPECT_EQ(inspect_sync_image(std::string(kSyncImageMaxBytes + 1, 'x')).error().message, "同步图片超过 24 MiB 限制");
  // At exactly the limit the bytes get past the size rule and fail on their format instead, which
  // proves both that the limit is inclusive and that size is tested first. Empty input shares the
  // size error.
  EXPECT_EQ(inspect_sync_image(std::string(kSyncImageMaxBytes, 'x')).error().message, "同步图片格式无法识别");
  EXPECT_EQ(inspect_sync_image("").error().message, "同步图片超过 24 MiB 限制");
  SyncImage at_limit{std::string(64, 'a'), std::string(kSyncImageMaxBase64, 'A')};
  // Reaching the digest comparison shows that base64 text of the maximum length was accepted and
  // decoded.
  EXPECT_EQ(lan_verify_sync_image(at_limit).error().message, "同步图片 SHA-256 不匹配");
  // Four characters form a complete base64 group, so the text stays well formed and its length is
  // the only new reason for refusal.
  at_limit.data.append("AAAA");
  EXPECT_EQ(lan_verify_sync_image(at_limit).error().message, "同步图片摘要或大小无效");
  auto ok = lan_verify_sync_image(image_of(png(7, 5)));
  ASSERT_TRUE(ok.has_value());
  // Width and height differ, so a swap of the two would be noticed.
  EXPECT_EQ(ok->width, 7u);
  EXPECT_EQ(ok->height, 5u);
  EXPECT_EQ(ok->format, SyncImageFormat::kPng);
}

TEST(SyncChangeEquality, DocumentsCompareAsValues) {
  // The image and the sizes are mere placeholders. Equality does not validate, so they only have
  // to be the same on both sides.
  auto with_document = [](Json doc) {
    SyncChange c = favourite_only();
    c.annotation = AnnotationChange{SyncAnnotation{std::move(doc), SyncImage{"d", "x"}, 1, 1, 1, 1}};
    return c;
  };
  Json ab = Json::parse(R"({"a":1,"b":[1,{"c":2}]})"), ba = Json::parse(R"({"b":[1,{"c":2}],"a":1})");
  EXPECT_TRUE(sync_change_eq(with_document(ab), with_document(ba)));
  // An integer and a floating-point number are different values here even when numerically equal.
  // Member order in an object is ignored, as the previous line shows, but order in an array
  // counts.
  EXPECT_FALSE(sync_change_eq(with_document(Json::parse(R"({"a":1})")), with_document(Json::parse(R"({"a":1.0})"))));
  EXPECT_FALSE(sync_change_eq(with_document(Json::parse(R"([1,2])")), with_document(Json::parse(R"([2,1])"))));
  // Without a fraction, -0 is read as an integer and equals 0.
  EXPECT_TRUE(sync_change_eq(with_document(Json::parse(R"({"n":-0})")), with_document(Json::parse(R"({"n":0})"))));
  EXPECT_FALSE(sync_change_eq(with_document(ab), favourite_only()));
  SyncChange clear = favourite_only();
  // An empty AnnotationChange asks for the annotation to be cleared. It has to stay distinct from
  // a change that does not mention the annotation, or a clear would be lost in comparison.
  clear.annotation = AnnotationChange{};
  EXPECT_TRUE(sync_change_eq(clear, clear));
  EXPECT_FALSE(sync_change_eq(clear, favourite_only()));
}

TEST(SyncBase64, DecodesOnlyCanonicalStandardText) {
  // The unused bits before the padding must be zero. In "QQ==" the second character is 16, binary
  // 010000, and its last four bits are empty; "R" is 17 and leaves a 1 there. Accepting both would
  // give one byte two spellings. The URL-safe characters and a trailing newline are refused as
  // well.
  const struct { std::string_view text; bool ok; } cases[] = {
      {"", true}, {"QQ==", true}, {"QUI=", true}, {"QUJD", true}, {"QR==", false}, {"QUJ=", false},
      {"QQ=", false}, {"Q===", false}, {"QQ==QUJD", false}, {"QU-D", false}, {"QU_D", false}, {"QUJD\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.text));
    EXPECT_EQ(sync_base64_decode(tc.text).has_value(), tc.ok);
  }
  EXPECT_EQ(*sync_base64_decode("QUI="), "AB");
}

// The same change texts through our reader and the independent peer's reader: both take or
// refuse each, and what both take is written back byte for byte alike. The peer has no
// data-validity checks, so the checks above stay ours alone.
TEST(IndependentPeer, ReadsAndWritesTheSameChangeTexts) {
  std::string peer_dir = tessmark::testing::source_dir() + "/../shared/tools/lan-peer";
  // A machine without Python or the peer skips the test instead of failing it.
  if (!std::filesystem::exists("/usr/bin/python3") || !std::filesystem::exists(peer_dir + "/lanpeer.py"))
    GTEST_SKIP() << "no independent peer at " << peer_dir;
  std::vector<std::string> texts;
  // Rows that our checks refuse are used too, because neither serialising nor reading a change
  // runs those checks.
  for (const auto& tc : change_cases()) {
    SyncChange c = tc.make();
    if (c.text && c.text->size() > 1000) continue;  // keep the job small
    texts.push_back(serialize_sync_change(c));
  }
  // Forms that need not come from our own writer: null against absent, repeated and unknown
  // members, other member orders, and numbers out of range such as 4294967296, one more than 32
  // bits can hold. No expected outcome is listed, since the test asks only that both readers
  // agree.
  const char* hand_written[] = {
      R"({"key":"a:b","recordKind":"ocr","created":false})",
      R"({"collected":false,"key":"a:b","recordKind":"ocr","created":false})",
      R"({"collected":null,"key":"a:b","recordKind":"ocr","created":false})",
      R"({"organization":{},"key":"a:b","recordKind":"ocr","created":false})",
      R"({"key":"a:b","recordKind":"paste","created":false})",
      R"({"key":"a:b","recordKind":"ocr","created":false,"favorite":null})",
      R"({"key":"a:b","recordKind":"ocr","created":false,"extra":1})",
      R"({"key":"a:b","key":"a:c","recordKind":"ocr","created":false})",
      R"({"organization":{"pins":{"history":true,"favorites":false,"archive":true,"x":1}},"key":"a:b","recordKind":"ocr","created":false})",
      R"({"key":"a:b","recordKind":"ocr","created":false,"annotation":{"kind":"set"}})",
      R"({"key":"a:b","recordKind":"ocr","created":false,"annotation":{"kind":"drop"}})",
      R"({"key":"a:b","recordKind":"ocr","created":false,"annotation":{"value":{"document":{"b":1,"a":1.5},"rendered":{"sha256":"x","data":""},"sourceWidth":1,"sourceHeight":1,"outputWidth":1,"outputHeight":1},"kind":"set"}})",
      R"({"key":"a:b","recordKind":"ocr","created":false,"annotation":{"kind":"set","value":{"document":1,"rendered":{"sha256":"x","data":""},"sourceWidth":-1,"sourceHeight":1,"outputWidth":1,"outputHeight":1}}})",
      R"({"key":"a:b","recordKind":"ocr","created":false,"annotation":{"kind":"set","value":{"document":1,"rendered":{"sha256":"x","data":""},"sourceWidth":4294967296,"sourceHeight":1,"outputWidth":1,"outputHeight":1}}})",
      R"({"key":"a:b","recordKind":"path_file","created":true,"file":{"name":"f","size":-1,"sha256":"x"}})",
      R"({"organization":{"group":{"kind":"set","value":{"key":"a:b","name":"g","position":1.5}}},"key":"a:b","recordKind":"ocr","created":false})",
      R"({"key":"a:b","recordKind":"ocr","created":false,"content":{"timestamp":1,"result":"r","ocrStatus":null,"promptName":null,"promptText":null,"engine":null,"model":null}})",
      R"({"key":"a:b","recordKind":"ocr","created":false,"content":{"timestamp":1,"result":"r","versions":[]}})",
      R"({"key":"a:b","recordKind":"ocr","created":false,"organization":{"group":{"kind":"clear"}},"group":{"id":"g","sourceId":"s","name":"n","position":0,"count":1}})",
  };
  for (const char* t : hand_written) texts.emplace_back(t);

  std::string script = tessmark::testing::source_dir() + "/tests/lan_sync/peer_change_vectors.py";
  auto run = tessmark::testing::run_process({"/usr/bin/python3", script, peer_dir}, Json(texts).dump(), {});
  // Stops here on failure, as the output of a failed run may not be parseable JSON.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Json answers = Json::parse(run.out);
  // Answers are paired with texts by position, so a missing one would shift all that follow.
  ASSERT_EQ(answers.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 200));
    auto parsed = json_read_strict(texts[i]);
    // Stays empty when either step refuses: the strict JSON reader or the conversion to a change.
    // Both count as a refusal when compared with the peer.
    std::optional<std::string> ours;
    if (parsed) {
      if (auto change = sync_change_deserialize(*parsed)) ours = serialize_sync_change(*change);
    }
    const Json& theirs = answers[i];
    // Ends the test at the first disagreement, because the code below reads "written" from the
    // peer's answer and may do so only when both sides accepted the text.
    ASSERT_EQ(ours.has_value(), theirs["ok"].get<bool>()) << theirs.value("error", "");
    if (ours) {
      // Compares our output with the peer's and not with the input, which may order its members
      // differently. Being byte for byte equal also covers member order and number formatting.
      EXPECT_EQ(*ours, theirs["written"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace tessmark::lan_sync
