// The records that LAN messages carry (scopes, selection rules, changes and their parts,
// file and live-text records, known records, pairing offers) with their exact JSON forms.
// Readers are strict: undeclared and repeated members, missing required ones and loose
// values fail the whole read; every record also reads from its positional array form.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lan_sync/wire/frame.h"
#include "lan_sync/wire/strict_json.h"
#include "support/clock.h"
#include "support/json.h"

namespace tessmark::lan_sync {

// The clock of every *_at_ms value of the exchange: wall-clock ms since 1970, UTC.
inline std::int64_t now_unix_ms() { return unix_now_ms(); }

// ---------------------------------------------------------------- selection, peers, pins

struct SelectionRule {
  bool include_existing = false;
  bool marked_only = false;
  bool favorites = false;
  bool pins = false;
  bool groups = false;
  bool all_groups = true;
  std::vector<std::string> group_keys;
  bool whole_groups = false;
  bool tags_enabled = false;
  bool notes = false;
  bool all_tags = false;  // the value of a missing member; the default rule has true
  std::vector<std::string> tag_names;
  bool operator==(const SelectionRule&) const = default;
};

// The rule taken where a whole rule is absent: "allGroups" and "allTags" true.
SelectionRule default_selection_rule();

struct PeerInfo {
  std::string id;
  std::string name;
  bool operator==(const PeerInfo&) const = default;
};

struct SyncPins {
  bool history = false;
  bool favorites = false;
  bool archive = false;
  bool operator==(const SyncPins&) const = default;
};

bool serialize_selection_rule(BoundedJsonWriter& w, const SelectionRule& rule);
LanResult<SelectionRule> selection_rule_deserialize(const JsonValue& v);
// SHA-256 of the rule's written form, 64 lower-case hex digits.
std::string selection_rule_fingerprint(const SelectionRule& rule);
bool sync_selection_is_valid(const SelectionRule& rule);

bool json_write_id_name_list(JsonObjectWriter& o, std::string_view key, std::span<const PeerInfo> list);
LanResult<std::vector<PeerInfo>> peer_info_deserialize(const JsonValue& v);
bool serialize_sync_pins(BoundedJsonWriter& w, const SyncPins& pins);
LanResult<std::optional<SyncPins>> sync_pins_deserialize(const JsonValue& v);

// ---------------------------------------------------------------- scope and patch

inline constexpr std::size_t kScopeFlagCount = 25;

struct SyncScope {
  SelectionRule selection = default_selection_rule();
  // The 25 categories in written order (see kScopeFlagNames).
  std::array<bool, kScopeFlagCount> flags{};
  bool operator==(const SyncScope&) const = default;

  bool& flag(std::string_view name);
  bool flag(std::string_view name) const;
};

struct ScopePatch {
  std::optional<SelectionRule> selection;
  std::array<std::optional<bool>, kScopeFlagCount> flags{};
  bool operator==(const ScopePatch&) const = default;
};

// "images", "ocr", ... "fileClipboardCollected": written order after "selection".
extern const std::array<std::string_view, kScopeFlagCount> kScopeFlagNames;
inline constexpr std::size_t kScopeRequiredFlags = 10;  // the first ten are required

SyncScope default_sync_scope();
// Member position 0 ("selection") to 25, or a failure listing the 26 names.
LanResult<std::size_t> sync_scope_field_id(std::string_view name);
bool json_write_sync_scope(BoundedJsonWriter& w, const SyncScope& scope);
bool json_write_sync_scope_field(JsonObjectWriter& o, const SyncScope& scope);
bool json_write_scope_patch_field(JsonObjectWriter& o, const std::optional<ScopePatch>& patch);
bool json_write_interval_seconds_field(JsonObjectWriter& o, const std::optional<std::uint32_t>& seconds);
LanResult<SyncScope> json_read_sync_scope(const JsonValue& v);
LanResult<ScopePatch> scope_patch_deserialize(const JsonValue& v);
// The same rules over an already parsed argument or file value.
LanResult<SyncScope> sync_scope_from_json(const Json& value);
LanResult<ScopePatch> scope_patch_from_json(const Json& value);
LanResult<SelectionRule> selection_rule_from_json(const Json& value);
SyncScope scope_patch_apply(const SyncScope& scope, const ScopePatch& patch);
// The 25 categories kept, the selection replaced by the default (neutral) rule.
SyncScope sync_scope_without_selection(const SyncScope& scope);
bool sync_scope_eq(const SyncScope& a, const SyncScope& b);

// ---------------------------------------------------------------- change parts

enum class SyncRecordKind : std::uint8_t { kOcr = 0, kPasteText = 1, kPasteImage = 2, kPathFile = 3 };
std::string_view sync_record_kind_name(SyncRecordKind kind);
LanResult<SyncRecordKind> sync_record_kind_from_name(std::string_view name);

struct SyncGroup {
  std::string key;
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;
  bool operator==(const SyncGroup&) const = default;
};

// A clear carries no group; a set carries one.
struct GroupChange {
  std::optional<SyncGroup> set;
  bool operator==(const GroupChange&) const = default;
};

struct SyncOrganization {
  std::optional<std::uint64_t> selection_generation;
  std::optional<std::string> selection_rule;
  std::optional<bool> selected;
  std::optional<GroupChange> group;
  std::optional<SyncPins> pins;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> note;
  bool operator==(const SyncOrganization&) const = default;
};

struct SyncVersion {
  std::string id;
  std::string result;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::int64_t timestamp = 0;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  bool operator==(const SyncVersion&) const = default;
};

struct SyncContent {
  std::int64_t timestamp = 0;
  std::string result;
  std::optional<std::string> ocr_status;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::vector<SyncVersion> versions;
  bool operator==(const SyncContent&) const = default;
};

struct SyncImage {
  std::string sha256;
  std::string data;  // standard base64 with "=" padding
  bool operator==(const SyncImage&) const = default;
};

struct SyncAnnotation {
  Json document;  // any JSON value, members in received order
  SyncImage rendered;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool operator==(const SyncAnnotation&) const = default;
};

// A clear removes the annotation; a set replaces it.
struct AnnotationChange {
  std::optional<SyncAnnotation> set;
  bool operator==(const AnnotationChange&) const = default;
};

struct SyncFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const SyncFile&) const = default;
};

struct TransferGroup {
  std::string id;
  std::string source_id;
  std::string name;
  std::uint64_t position = 0;
  std::uint64_t count = 0;
  std::optional<std::int64_t> created_at_ms;
  bool operator==(const TransferGroup&) const = default;
};

struct SyncChange {
  bool collected = false;
  std::optional<SyncOrganization> organization;
  std::string key;
  SyncRecordKind record_kind = SyncRecordKind::kOcr;
  bool created = false;
  std::optional<std::int64_t> timestamp;
  std::optional<SyncContent> content;
  std::optional<std::string> text;
  std::optional<SyncImage> image;
  std::optional<bool> favorite;
  std::optional<AnnotationChange> annotation;
  std::optional<SyncFile> file;
  std::optional<TransferGroup> group;
  bool operator==(const SyncChange&) const = default;
};

bool sync_change_serialize(BoundedJsonWriter& w, const SyncChange& change);
// The change's text in a plain growable buffer (for measuring and comparing).
std::string serialize_sync_change(const SyncChange& change);
// The written forms of two parts alone, as the size checks measure them.
std::string serialize_sync_content(const SyncContent& content);
std::string serialize_sync_organization(const SyncOrganization& organization);
LanResult<SyncChange> sync_change_deserialize(const JsonValue& v);
LanResult<std::vector<SyncChange>> sync_change_list_deserialize(const JsonValue& v, std::string_view name);
LanResult<std::optional<SyncOrganization>> sync_organization_deserialize(const JsonValue& v);
LanResult<std::optional<GroupChange>> group_change_deserialize(const JsonValue& v);
LanResult<SyncContent> sync_content_deserialize(const JsonValue& v);
LanResult<std::vector<SyncVersion>> sync_version_deserialize(const JsonValue& v);
LanResult<SyncImage> sync_image_deserialize(const JsonValue& v);
LanResult<std::optional<AnnotationChange>> annotation_change_deserialize(const JsonValue& v);
LanResult<TransferGroup> transfer_group_deserialize(const JsonValue& v);

// ---------------------------------------------------------------- files and live text

struct FileReceipt {
  std::string peer_id;
  std::uint64_t bytes = 0;
  bool complete = false;
  std::optional<LanError> error;
  bool operator==(const FileReceipt&) const = default;
};

// The bytes of a file chunk, held in a buffer that may be larger: a received body keeps its
// attachment where it was opened, instead of a copy of it.
class FileChunk {
 public:
  FileChunk() = default;
  FileChunk(const std::vector<std::uint8_t>& bytes) : held_(bytes.begin(), bytes.end()), length_(bytes.size()) {}
  // `length` bytes of `held` from `from`; a range past its end holds none.
  FileChunk(FrameBytes held, std::size_t from, std::size_t length)
      : held_(std::move(held)), from_(from), length_(length) {
    if (from_ > held_.size() || length_ > held_.size() - from_) from_ = length_ = 0;
  }
  std::span<const std::uint8_t> bytes() const { return {held_.data() + from_, length_}; }
  const std::uint8_t* data() const { return held_.data() + from_; }
  std::size_t size() const { return length_; }
  bool operator==(const FileChunk& other) const { return std::ranges::equal(bytes(), other.bytes()); }
  bool operator==(const std::vector<std::uint8_t>& other) const { return std::ranges::equal(bytes(), other); }

 private:
  FrameBytes held_;
  std::size_t from_ = 0, length_ = 0;
};

struct FileReply {
  std::uint64_t offset = 0;
  std::vector<FileReceipt> receipts;
  bool paused = false;
  bool cancelled = false;
  // The bytes of a file read; never JSON, they travel as the body's attachment.
  std::optional<FileChunk> chunk;
  bool operator==(const FileReply&) const = default;
};

struct LiveText {
  std::uint64_t version = 0;
  std::string text;
  std::string source_peer_id;
  std::string source_name;
  bool operator==(const LiveText&) const = default;
};

bool sync_file_serialize(BoundedJsonWriter& w, const SyncFile& file);
LanResult<SyncFile> sync_file_deserialize(const JsonValue& v);
bool file_reply_serialize(BoundedJsonWriter& w, const FileReply& reply);
LanResult<std::optional<FileReply>> file_reply_deserialize(const JsonValue& v);
LanResult<std::vector<FileReceipt>> file_receipt_deserialize(const JsonValue& v);
bool live_text_serialize(BoundedJsonWriter& w, const LiveText& text);
LanResult<std::vector<LiveText>> live_text_deserialize(const JsonValue& v);

// ---------------------------------------------------------------- known records

struct KnownRecord {
  std::string key;
  SyncRecordKind kind = SyncRecordKind::kOcr;
  bool operator==(const KnownRecord&) const = default;
};

bool json_write_known_field(JsonObjectWriter& o, std::span<const KnownRecord> known);
LanResult<std::vector<KnownRecord>> known_records_deserialize(const JsonValue& v);

}  // namespace tessmark::lan_sync
