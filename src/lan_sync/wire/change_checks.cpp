// Checks of changes: shape, organisation, files, transfer groups, sizes, contents,
// annotation documents and images. Each stops at its first failed rule.
#include "lan_sync/wire/change_checks.h"

#include <cmath>
#include <set>

#include "image_codec/image_codec.h"
#include "storage/record_facets.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::lan_sync {
namespace {

using storage::StorageError;
using storage::StorageResult;

std::unexpected<StorageError> invalid(std::string text) {
  return std::unexpected(StorageError::invalid_data(std::move(text)));
}
std::unexpected<StorageError> invalid_code() { return invalid("SYNC_INVALID_DATA"); }

// Capitals are refused because lan_verify_sync_image compares the digest as text, where one hash
// must have one spelling.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_any_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Tells whether the change carries the field its kind stores: an image for OCR and pasted images,
// text for pasted text, a file for path files. A created change is refused without it.
bool has_payload(const SyncChange& c) {
  switch (c.record_kind) {
    case SyncRecordKind::kOcr:
    case SyncRecordKind::kPasteImage: return c.image.has_value();
    case SyncRecordKind::kPasteText: return c.text.has_value();
    case SyncRecordKind::kPathFile: return c.file.has_value();
  }
  return false;
}

// Measures the text as JSON, quotes and escapes included, so the event estimate counts what would
// be sent rather than the raw length.
std::size_t json_string_length(std::string_view text) {
  BoundedJsonWriter w(kUnboundedBudget);
  w.string(text);
  return w.buffer().size();
}

std::string compact_json(const Json& value) {
  BoundedJsonWriter w(kUnboundedBudget);
  w.json(value);
  return std::string(w.text());
}

// Changes only the letters A to Z and leaves bytes of multi-byte characters as they are, whatever
// the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Visits the document depth first. The budget is passed by reference, so siblings and children
// draw on one count, while depth is per branch. For {"objects":[{"src":"x"}]} the root, the array,
// the inner object and the string cost 4 values at depths 0 to 3. Testing for 0 before the
// decrement keeps the unsigned budget from wrapping.
StorageResult<void> walk_embedded_images(const Json& value, std::size_t depth, std::size_t& budget) {
  if (depth > kAnnotationMaxDepth || budget == 0) return invalid("同步标注文档过于复杂");
  --budget;
  if (value.is_array()) {
    for (const auto& item : value)
      if (auto r = walk_embedded_images(item, depth + 1, budget); !r) return r;
    return {};
  }
  if (!value.is_object()) return {};
  static constexpr std::string_view kRefNames[] = {"src", "url", "href", "path", "source", "imagepath"};
  static constexpr std::string_view kPng = "data:image/png;base64,";
  static constexpr std::string_view kJpeg = "data:image/jpeg;base64,";
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Lowering the key lets "imagePath" or "HREF" match the lists, whose entries must therefore
    // stay in lower case.
    std::string name = ascii_lower(it.key());
    if (name == "__proto__" || name == "prototype" || name == "constructor")
      return invalid("同步标注文档包含不支持的属性");
    bool is_ref = std::find(std::begin(kRefNames), std::end(kRefNames), name) != std::end(kRefNames);
    // An empty reference is allowed, and a value that is not a string is only walked further
    // below.
    if (is_ref && it.value().is_string() && !it.value().get_ref<const std::string&>().empty()) {
      std::string_view text = it.value().get_ref<const std::string&>();
      std::string_view b64;
      if (text.size() < kPng.size()) return invalid("同步标注不允许引用外部图片或路径");
      // A bare PNG prefix leaves an empty payload. That decodes to no bytes, and
      // inspect_sync_image then refuses it.
      if (text.starts_with(kPng)) {
        b64 = text.substr(kPng.size());
      } else if (text.size() == kPng.size() || !text.starts_with(kJpeg)) {
        return invalid("同步标注不允许引用外部图片或路径");
      } else {
        b64 = text.substr(kJpeg.size());
      }
      // The encoded length is limited first, so an oversized payload is never decoded.
      if (b64.size() > kEmbeddedImageMaxBase64) return invalid("标注内嵌图片过大");
      auto bytes = sync_base64_decode(b64);
      if (!bytes) return invalid("标注内嵌图片无效");
      if (auto r = inspect_sync_image(*bytes); !r) return std::unexpected(r.error());
    }
    // Reference strings are walked too, so they also use up budget.
    if (auto r = walk_embedded_images(it.value(), depth + 1, budget); !r) return r;
  }
  return {};
}

std::string display(const StorageError& e) { return e.display(); }

}  // namespace

// Compares integers by value however they are stored, so a signed 5 equals an unsigned 5, but an
// integer never equals a float: 1 and 1.0 differ. Object members match by key in any order, while
// array items must match by position.
bool sync_json_value_eq(const Json& a, const Json& b) {
  auto integer = [](const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); };
  if (integer(a) || integer(b)) {
    if (!integer(a) || !integer(b)) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      // The sign is tested before the cast, because -1 cast to unsigned would equal
      // 18446744073709551615.
      return s.get<std::int64_t>() >= 0 && u.get<std::uint64_t>() == static_cast<std::uint64_t>(s.get<std::int64_t>());
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes plus every key of a found in b mean that neither side has an extra member.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sync_json_value_eq(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sync_json_value_eq(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Compares annotation documents with sync_json_value_eq and everything else with the plain
// operator, so a difference in how integers are stored does not make two changes unequal.
bool sync_change_eq(const SyncChange& a, const SyncChange& b) {
  bool a_set = a.annotation && a.annotation->set, b_set = b.annotation && b.annotation->set;
  if (a_set != b_set) return false;
  if (a_set && !sync_json_value_eq(a.annotation->set->document, b.annotation->set->document)) return false;
  SyncChange x = a, y = b;
  // The documents are already known to match, so they are blanked in the copies to keep the plain
  // comparison from judging them again. The flags are equal here, so b has a set annotation too.
  if (a_set) x.annotation->set->document = nullptr, y.annotation->set->document = nullptr;
  return x == y;
}

// Finds control characters in UTF-8 text: the bytes below 0x20, 0x7F, and the two-byte range up to
// U+009F. C2 85 counts as a control, while C2 A0, the no-break space, does not.
bool sync_text_has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20,
    // hence the cast.
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// Decodes strict base64: whole groups of four, the standard alphabet, no white space, and padding
// only at the very end. Empty text gives an empty string, not a failure, so callers that need
// content must check for it.
std::optional<std::string> sync_base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only in the last group. An '=' elsewhere reaches the value lookup,
    // gets -1 and fails the decode.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t acc = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pad ? 0 : value(text[i + static_cast<std::size_t>(k)]);
      if (v < 0) return std::nullopt;
      // Four characters fill 24 bits, with padding counted as zeros. "TQ==" gives 0x4D0000 and
      // yields the single byte 0x4D. "TR==" gives 0x4D1000, whose leftover bits are not zero, so
      // it is refused and the same byte has only one spelling.
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    // Canonical form: the bits that padding leaves unused must be zero.
    if ((pad == 1 && (acc & 0xFF) != 0) || (pad == 2 && (acc & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>((acc >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xFF));
  }
  return out;
}

bool sync_key_is_transfer(std::string_view key) { return key.find(":transfer-") != std::string_view::npos; }

// Accepts a bare file name that Windows can also store, together with a lower-case digest and a
// size within the limit. The name limit is 240 bytes, not characters.
LanStatus validate_sync_file(const SyncFile& file) {
  const std::string& n = file.name;
  if (n.empty() || n.size() > 240) return lan_fail(LanFailure::kFileInvalid);
  // Windows drops a trailing space or dot, so the stored name would differ from the one sent.
  if (n.back() == ' ' || n.back() == '.') return lan_fail(LanFailure::kFileInvalid);
  if (sync_text_has_control(n)) return lan_fail(LanFailure::kFileInvalid);
  // Refusing both slashes and the colon also keeps directories and drive prefixes out of the name.
  if (n.find_first_of("<>:\"/\\|?*") != std::string::npos) return lan_fail(LanFailure::kFileInvalid);
  // The stem ends at the first dot, because Windows reserves device names whatever the extension:
  // "nul.tar.gz" gives "NUL" and is refused. A name without a dot is its own stem.
  std::string stem = n.substr(0, n.find('.'));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Reserved device names stay refused here too, so a peer that keeps them can take the file.
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return lan_fail(LanFailure::kFileInvalid);
  // Only one digit may follow, so "com1.txt" is refused and "com10.txt" passes.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9')
    return lan_fail(LanFailure::kFileInvalid);
  if (!is_lower_hex64(file.sha256)) return lan_fail(LanFailure::kFileInvalid);
  if (file.size > kSyncFileMaxBytes) return lan_fail(LanFailure::kFileTooLarge);
  return {};
}

// Checks the group on its own; check_sync_change_shape ties it to the key and the created flag.
// The id and source id are limited in bytes, the name in Unicode scalars.
StorageResult<void> validate_transfer_group(const TransferGroup& g) {
  if (g.id.empty() || g.id.size() > 64) return invalid_code();
  for (char c : g.id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return invalid_code();
  if (g.source_id.empty() || g.source_id.size() > 256) return invalid_code();
  if (trim_unicode_white_space(g.name).empty()) return invalid_code();
  if (utf8_scalar_count(g.name) > 80) return invalid_code();
  if (sync_text_has_control(g.name)) return invalid_code();
  if (g.count < 1 || g.count > 1000) return invalid_code();
  // Positions start at 0, so a group of 3 takes 0, 1 and 2.
  if (g.position >= g.count) return invalid_code();
  if (g.created_at_ms && *g.created_at_ms <= 0) return invalid_code();
  return {};
}

// Values must arrive already normalised: a note or tag that normalising would alter is refused,
// not corrected.
StorageResult<void> validate_sync_organization(const SyncOrganization& org) {
  // A present note is enough by itself. Without one, a group, pins, tags or selected must be
  // there; a selection rule or generation alone does not count.
  if (org.note) {
    auto normal = storage::note_content_normalize(*org.note);
    if (!normal) return std::unexpected(normal.error());
    if (*normal != *org.note) return invalid_code();
  } else if (!org.group && !org.pins && !org.tags && !org.selected) {
    return invalid_code();
  }
  // The three selection fields travel together, so a sum of 1 or 2 means a partial set and is
  // refused.
  int triple = int(org.selected.has_value()) + int(org.selection_rule.has_value()) +
               int(org.selection_generation.has_value());
  if (triple != 0 && triple != 3) return invalid_code();
  if (org.selection_generation && *org.selection_generation == 0) return invalid_code();
  if (org.selection_rule && !is_any_hex64(*org.selection_rule)) return invalid_code();
  // A group field with no value set inside it skips these checks.
  if (org.group && org.group->set) {
    const SyncGroup& g = *org.group->set;
    // The key needs text on both sides of its first colon: "a:b" passes, while "a:" and ":b" fail.
    auto colon = g.key.find(':');
    if (g.key.size() > 512 || colon == std::string::npos || colon == 0 || colon + 1 == g.key.size() ||
        sync_text_has_control(g.key))
      return invalid_code();
    if (trim_unicode_white_space(g.name).empty() || utf8_scalar_count(g.name) > 80 ||
        sync_text_has_control(g.name))
      return invalid_code();
    if (g.position > 999) return invalid_code();
    if (g.created_at_ms && *g.created_at_ms <= 0) return invalid_code();
  }
  if (org.tags) {
    // Holds the second part of each normalised pair, so two tags that are spelled differently but
    // share that key are refused as duplicates.
    std::set<std::string> keys;
    for (const auto& tag : *org.tags) {
      auto normal = storage::normalize_tag_name(tag);
      if (!normal) return std::unexpected(normal.error());
      if (normal->first != tag) return invalid_code();
      if (!keys.insert(normal->second).second) return invalid_code();
    }
  }
  return {};
}

// Checks which fields may appear together, without decoding images or inspecting annotation
// documents. validate_sync_event runs it before those costlier steps.
StorageResult<void> check_sync_change_shape(const SyncChange& c) {
  if (c.organization) {
    // An absent selected does not equal false, so this applies only when the change says so
    // outright. Such a change may not also create the record or carry a payload, content or
    // annotation.
    if (c.organization->selected == false &&
        (c.created || has_payload(c) || c.content || c.annotation))
      return invalid_code();
    if (auto r = validate_sync_organization(*c.organization); !r) return r;
    if (sync_key_is_transfer(c.key)) return invalid_code();
  }
  if (c.group) {
    if (auto r = validate_transfer_group(*c.group); !r) return r;
    // Only the part after the first colon counts, and a key without a colon leaves it empty, which
    // fails. A transfer group is also accepted only on a created change.
    auto colon = c.key.find(':');
    std::string_view rest = colon == std::string::npos ? std::string_view() : std::string_view(c.key).substr(colon + 1);
    if (!c.created || rest.size() < 9 || !rest.starts_with("transfer-")) return invalid_code();
  }
  // The file check reports a LanStatus, so its text is rewrapped as a storage error here.
  if (c.file)
    if (auto r = validate_sync_file(*c.file); !r) return invalid(r.error().text());
  if (c.created && (!c.timestamp || !has_payload(c))) return invalid("首次同步记录必须包含内容和创建时间");
  bool misfit = false;
  switch (c.record_kind) {
    // Content and annotations fit only OCR records. A path file may carry its file only when the
    // change creates the record.
    case SyncRecordKind::kOcr: misfit = c.text || c.file; break;
    case SyncRecordKind::kPasteText: misfit = c.image || c.content || c.file || c.annotation; break;
    case SyncRecordKind::kPasteImage: misfit = c.text || c.content || c.file || c.annotation; break;
    case SyncRecordKind::kPathFile: misfit = c.content || c.text || c.image || c.annotation || (c.file && !c.created); break;
  }
  if (misfit) return invalid("同步内容与记录类型不匹配");
  if (c.text && c.text->size() > kSyncTextMaxBytes) return invalid("同步粘贴文字超过大小限制");
  return {};
}

// Applies the limits in growing order of cost: key, required fields, each result, then the whole
// change as JSON. It does not look inside images or annotation documents.
LanStatus validate_sync_change_size(const SyncChange& c) {
  if (c.key.empty() || c.key.size() > kSyncKeyMaxBytes || sync_text_has_control(c.key))
    return lan_fail(LanFailure::kInvalidData);
  if (c.created && (!c.timestamp || !has_payload(c))) return lan_fail(LanFailure::kInvalidData);
  if (c.content) {
    if (c.content->result.size() > kSyncResultMaxBytes || c.content->versions.size() > kSyncVersionsMax)
      return lan_fail(LanFailure::kInvalidData);
    for (const auto& v : c.content->versions)
      if (v.result.size() > kSyncResultMaxBytes) return lan_fail(LanFailure::kInvalidData);
  }
  // The writer is given the limit, so serialising can fail for size or for another reason.
  // exceeded() tells the two apart for the caller.
  BoundedJsonWriter w(kSyncChangeJsonMaxBytes);
  if (!sync_change_serialize(w, c)) return lan_fail(w.exceeded() ? LanFailure::kMessageTooLarge : LanFailure::kInvalidData);
  return {};
}

// Runs the full check of one change: key, shape, then each part present, stopping at the first
// failure. Along the way it adds up an estimated size, which is compared with the limit only at
// the end.
LanStatus validate_sync_event(const SyncChange& c) {
  if (auto r = storage::sync_id_validate(c.key); !r) return lan_fail_described(display(r.error()));
  if (auto r = check_sync_change_shape(c); !r) return lan_fail_described(display(r.error()));
  // A key, timestamp, created flag or transfer group alone gives the receiver nothing to apply.
  if (!c.content && !c.file && !c.text && !c.image && !c.annotation && !c.favorite && !c.organization)
    return lan_fail_described(display(StorageError::invalid_data("同步事件没有可应用的内容")));
  std::uint64_t estimate = c.key.size() + 1024;
  if (c.organization) estimate += serialize_sync_organization(*c.organization).size();
  if (c.file)
    if (auto r = validate_sync_file(*c.file); !r) return lan_fail_described(display(StorageError::invalid_data(r.error().text())));
  // Text is counted in its JSON form because escaping can lengthen it. Image data is base64, which
  // needs no escaping, so its plain size is used.
  if (c.text) estimate += json_string_length(*c.text);
  if (c.content) {
    if (auto r = validate_sync_content(*c.content); !r) return lan_fail_described(display(r.error()));
    estimate += serialize_sync_content(*c.content).size();
  }
  std::optional<InspectedSyncImage> image;
  if (c.image) {
    estimate += c.image->data.size();
    auto verified = lan_verify_sync_image(*c.image);
    if (!verified) return lan_fail_described(display(verified.error()));
    // Kept so that the annotation's source size can be compared with the image sent in the same
    // change.
    image = InspectedSyncImage{verified->width, verified->height, verified->format};
  }
  if (c.annotation && c.annotation->set) {
    const SyncAnnotation& a = *c.annotation->set;
    if (auto r = validate_annotation_document(a.document); !r) return lan_fail_described(display(r.error()));
    std::uint64_t document_length = compact_json(a.document).size();
    auto rendered = lan_verify_sync_image(a.rendered);
    if (!rendered) return lan_fail_described(display(rendered.error()));
    // The rendered picture must be a PNG of exactly the declared output size, as found by decoding
    // it rather than by trusting the fields.
    if (rendered->format != SyncImageFormat::kPng || rendered->width != a.output_width ||
        rendered->height != a.output_height)
      return lan_fail_described(display(StorageError::invalid_data("同步标注渲染图的格式或尺寸不匹配")));
    // The width is widened to 64 bits before multiplying, so the area does not wrap. If the change
    // has no image of its own, the source size is checked against the limits only.
    if (a.source_width < 1 || a.source_width > kSyncImageMaxSide || a.source_height < 1 ||
        a.source_height > kSyncImageMaxSide ||
        std::uint64_t(a.source_width) * a.source_height > kSyncImageMaxPixels ||
        (image && (image->width != a.source_width || image->height != a.source_height)))
      return lan_fail_described(display(StorageError::invalid_data("同步标注文档与原图尺寸不匹配")));
    // This branch makes its own size check and returns, because the document and the rendered
    // picture must be added to the estimate.
    if (estimate + document_length + a.rendered.data.size() > kSyncEventEstimateMaxBytes)
      return lan_fail_described(display(StorageError::invalid_data("同步事件超过消息大小限制")));
    return {};
  }
  if (estimate > kSyncEventEstimateMaxBytes)
    return lan_fail_described(display(StorageError::invalid_data("同步事件超过消息大小限制")));
  return {};
}

// The version count is checked first, so a list that is too long is refused before the content is
// serialised.
StorageResult<void> validate_sync_content(const SyncContent& content) {
  if (content.versions.size() > kSyncVersionsMax) return invalid("同步识别内容超过大小限制");
  if (serialize_sync_content(content).size() > kSyncContentJsonMaxBytes) return invalid("同步识别内容超过大小限制");
  // The views point into the ids held by content, which outlives the set, so no id is copied.
  std::set<std::string_view> seen;
  for (const auto& v : content.versions)
    if (v.id.empty() || v.id.size() > kSyncVersionIdMaxBytes || !seen.insert(v.id).second)
      return invalid("同步识别版本标识为空或重复");
  return {};
}

// Checks the top-level form and size first, then the canvas, and last walks every value for
// embedded images. The walk relies on the root being an object.
StorageResult<void> validate_annotation_document(const Json& document) {
  if (!document.is_object()) return invalid("同步标注文档必须是对象");
  auto schema = document.find("schemaVersion");
  auto objects = document.find("objects");
  // The version must be stored as an integer, so 1.0 is refused as well as 2.
  bool schema_ok = schema != document.end() && (schema->is_number_integer() || schema->is_number_unsigned()) &&
                   schema->get<std::int64_t>() == 1;
  if (!schema_ok || objects == document.end() || !objects->is_array() ||
      compact_json(document).size() > kAnnotationDocumentMaxBytes)
    return invalid("同步标注文档格式或大小不受支持");
  double canvas[4] = {};
  static constexpr const char* kCanvas[] = {"artboardWidth", "artboardHeight", "sourceLeft", "sourceTop"};
  // Each value must be finite before the range tests, since comparisons with NaN are false and
  // would let it through.
  for (int i = 0; i < 4; ++i) {
    auto it = document.find(kCanvas[i]);
    if (it == document.end() || !it->is_number() || !std::isfinite(it->get<double>()))
      return invalid("同步标注文档缺少有效画布尺寸");
    canvas[i] = it->get<double>();
  }
  // Both the sides and the area are limited, as two allowed sides can still give too large an
  // area. The source offsets may be negative, so their absolute value is tested.
  double w = canvas[0], h = canvas[1];
  if (w * h > double(kSyncImageMaxPixels) || h > double(kSyncImageMaxSide) || w > double(kSyncImageMaxSide) ||
      w <= 0 || h <= 0 || std::fabs(canvas[2]) > double(kSyncImageMaxSide) ||
      std::fabs(canvas[3]) > double(kSyncImageMaxSide))
    return invalid("同步标注画布超过支持范围");
  // One budget serves the whole document, starting with the root at depth 0.
  std::size_t budget = kAnnotationValueBudget;
  return walk_embedded_images(document, 0, budget);
}

// Turns a received image into verified bytes. The steps run from cheap to costly: digest form and
// encoded size, decoding, hash, then a full image decode, so damaged data never reaches the image
// codec.
StorageResult<VerifiedSyncImage> lan_verify_sync_image(const SyncImage& image) {
  if (!is_lower_hex64(image.sha256) || image.data.size() > kSyncImageMaxBase64)
    return invalid("同步图片摘要或大小无效");
  auto bytes = sync_base64_decode(image.data);
  if (!bytes) return invalid("同步图片编码无效");
  // The digest covers the decoded bytes, not the base64 text.
  if (sha256_hex(*bytes) != image.sha256) return invalid("同步图片 SHA-256 不匹配");
  auto inspected = inspect_sync_image(*bytes);
  if (!inspected) return std::unexpected(inspected.error());
  // The bytes are moved out only now, after the hash and the inspection have finished reading
  // them.
  return VerifiedSyncImage{std::move(*bytes), image.sha256, inspected->width, inspected->height, inspected->format};
}

// Images travel only as PNG, JPEG, TIFF or BMP. A WebP record is sent as PNG and a WebP file
// as a path file, so a received WebP image is refused here like any other format.
StorageResult<InspectedSyncImage> inspect_sync_image(std::string_view bytes) {
  // Empty input is refused here, which also catches base64 text that decoded to nothing.
  if (bytes.empty() || bytes.size() > kSyncImageMaxBytes) return invalid("同步图片超过 24 MiB 限制");
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The header is read first, so the format and size limits are applied before decoding has to
  // allocate pixels.
  auto header = image_codec::probe_image_header(data);
  if (header.format.empty()) return invalid("同步图片格式无法识别");
  SyncImageFormat format;
  if (header.format == "PNG") format = SyncImageFormat::kPng;
  else if (header.format == "JPEG") format = SyncImageFormat::kJpeg;
  else if (header.format == "TIFF") format = SyncImageFormat::kTiff;
  else if (header.format == "BMP") format = SyncImageFormat::kBmp;
  else return invalid("同步图片仅支持 PNG、JPEG、BMP 和 TIFF");
  auto size = image_codec::image_header_size(data);
  if (!size) return invalid("同步图片头无效或尺寸过大");
  // When the header does not tell the pixel size, 4 bytes are assumed: 1000 by 1000 then counts as
  // 4,000,000 decoded bytes.
  std::uint64_t bpp = header.bytes_per_pixel.value_or(4);
  // The sides are tested before the products, so the multiplications run only on values already
  // within the side limit.
  if (size->width < 1 || size->width > kSyncImageMaxSide || size->height < 1 || size->height > kSyncImageMaxSide ||
      size->width * size->height > kSyncImageMaxPixels ||
      size->width * size->height * bpp > kSyncImageMaxDecodedBytes)
    return invalid("同步图片解码尺寸超过支持范围");
  // A sound header does not prove that the pixel data is complete, so the whole image is decoded.
  // The pixels are used only for the size comparison and then dropped.
  auto decoded = image_codec::decode_image(data);
  if (!decoded) {
    if (decoded.error().kind == image_codec::CodecErrorKind::kTooLarge) return invalid("同步图片超过解码限制");
    return invalid("同步图片无法完整解码");
  }
  // The decoded size must agree with the header, because the header's size is what the limits were
  // applied to and what callers receive.
  if (std::uint64_t(decoded->pixels.cols) != size->width || std::uint64_t(decoded->pixels.rows) != size->height)
    return invalid("同步图片无法完整解码");
  return InspectedSyncImage{static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height), format};
}

}  // namespace tessmark::lan_sync
