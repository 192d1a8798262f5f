// The concealed form of a private record's text: its stored private ranges merged and shown
// as "[REDACTED]", only while the ranges still belong to the record's current content.
#include "privacy_management/privacy_management.h"
#include "storage/record_facets.h"
#include "support/text.h"

namespace tessmark::privacy_management {

namespace {
// Builds the concealed form of a private record's text. privacy_redacted_record_text reads the
// tags, mark, text and content hash in turn and gives up with none at the first sign that the
// stored ranges cannot be used; storage errors are passed on separately. What remains goes to
// privacy_redaction_segments, which checks the ranges, merges them and cuts the text.
constexpr std::string_view kRedacted = "[REDACTED]";

bool inside_character(std::string_view text, std::uint64_t pos) {
  return pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
}
}  // namespace

std::optional<std::vector<PrivacyPreviewSegment>> privacy_redaction_segments(std::string_view text,
                                                                             const std::vector<Span>& spans) {
  // An empty list must give none, because the loop below would otherwise return the whole text as
  // plain.
  if (spans.empty() || spans.size() > kMaxHits) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& s : spans) {
    if (s.start >= s.end || s.end > text.size() || inside_character(text, s.start) || inside_character(text, s.end))
      return std::nullopt;
    ranges.emplace_back(s.start, s.end);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<PrivacyPreviewSegment> out;
  std::uint64_t plain_from = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    auto [start, end] = ranges[i];
    // Sorted ranges that overlap or touch become one. In a ten-byte text, 2 to 5 and 5 to 8 merge
    // into 2 to 8, giving plain bytes 0 to 2, one marker, then plain bytes 8 to 10.
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i) end = std::max(end, ranges[i].second);
    if (start > plain_from) out.push_back({std::string(text.substr(plain_from, start - plain_from)), false});
    out.push_back({std::string(kRedacted), true});
    plain_from = end;
  }
  if (plain_from < text.size()) out.push_back({std::string(text.substr(plain_from)), false});
  return out;
}

storage::StorageResult<std::optional<std::vector<PrivacyPreviewSegment>>> privacy_redacted_record_text(
    storage::Connection& conn, storage::RecordKind kind, const std::string& id) {
  using None = std::optional<std::vector<PrivacyPreviewSegment>>;
  auto tags = storage::record_tag_ids(conn, kind, id);
  if (!tags) return std::unexpected(tags.error());
  if (!tags_contain_system_private(*tags)) return None{};
  auto incomplete = storage::ocr_record_is_incomplete(conn, kind, id);
  if (!incomplete) return std::unexpected(incomplete.error());
  if (*incomplete) return None{};
  auto mark = storage::record_privacy_mark_read(conn, kind, id);
  if (!mark) return std::unexpected(mark.error());
  if (privacy_reason_is_review_pending(mark->reason) || mark->redaction_pending || !mark->redaction) return None{};
  auto text = storage::privacy_load_record_text(conn, kind, id);
  if (!text) return std::unexpected(text.error());
  if (!*text || (*text)->size() > kMaxScannedTextBytes || trim_unicode_white_space(**text).empty()) return None{};
  auto hash = storage::record_privacy_content_hash(conn, kind, id);
  if (!hash) return std::unexpected(hash.error());
  // The spans are byte offsets into the content that was marked. If the hash differs from the
  // stored fingerprint, they could conceal the wrong bytes and show private ones, so none is
  // returned.
  if (!*hash || **hash != mark->redaction->fingerprint) return None{};
  return privacy_redaction_segments(**text, mark->redaction->spans);
}

}  // namespace tessmark::privacy_management
