// Listing of the known records of a previous session.
#include "lan_sync/wire/known_records.h"

namespace tessmark::lan_sync {

// Lists a previous session's record keys one at a time from three containers in turn, leaving out
// transfer keys. The lister keeps a reference to the source and an iterator into each container,
// so the source must outlive it and stay unmodified during the walk.
KnownRecordLister::KnownRecordLister(const KnownRecordSource& source)
    : source_(source),
      ocr_(source.ocr_keys.begin()),
      paste_(source.paste_keys.begin()),
      path_(source.path_keys.begin()) {}

std::optional<KnownRecord> KnownRecordLister::known_records_next() {
  auto listed = [](const std::string& key) { return key.find(kTransferMarker) == std::string::npos; };
  while (set_ == 0 && ocr_ != source_.ocr_keys.end()) {
    // The iterator moves on before the filter, so neither a skipped nor a returned key comes up
    // again.
    const std::string& key = *ocr_++;
    if (listed(key)) return KnownRecord{key, SyncRecordKind::kOcr};
  }
  // Taking the maximum keeps later calls from moving the stage backwards.
  set_ = std::max(set_, 1);
  while (set_ == 1 && paste_ != source_.paste_keys.end()) {
    const auto& [key, kind] = *paste_++;
    if (listed(key)) return KnownRecord{key, kind};
  }
  set_ = std::max(set_, 2);
  while (path_ != source_.path_keys.end()) {
    const std::string& key = (path_++)->first;
    if (listed(key)) return KnownRecord{key, SyncRecordKind::kPathFile};
  }
  set_ = 3;
  return std::nullopt;
}

std::vector<KnownRecord> collect_known_records(const KnownRecordSource& source) {
  std::vector<KnownRecord> out;
  KnownRecordLister lister(source);
  while (auto record = lister.known_records_next()) out.push_back(std::move(*record));
  return out;
}

}  // namespace tessmark::lan_sync
