// The records a rejoining member already holds from its previous session, listed for the
// "known" member of its resume_join request.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "lan_sync/wire/records.h"

namespace tessmark::lan_sync {

// Keys containing it belong to transfers, not to synchronised records.
inline constexpr std::string_view kTransferMarker = ":transfer-";

// The three key sets of the previous session: OCR keys in key order, paste keys with the
// kind stored with each paste ("paste_text" or "paste_image"), path keys.
struct KnownRecordSource {
  std::set<std::string> ocr_keys;
  std::unordered_map<std::string, SyncRecordKind> paste_keys;
  std::unordered_map<std::string, bool> path_keys;  // value unused here
};

// Walks OCR keys in ascending order, then paste keys, then path keys, skipping transfer
// keys; after the last key it keeps answering none.
class KnownRecordLister {
 public:
  explicit KnownRecordLister(const KnownRecordSource& source);
  std::optional<KnownRecord> known_records_next();

 private:
  const KnownRecordSource& source_;
  int set_ = 0;
  std::set<std::string>::const_iterator ocr_;
  std::unordered_map<std::string, SyncRecordKind>::const_iterator paste_;
  std::unordered_map<std::string, bool>::const_iterator path_;
};

// Every entry in listing order (the rejoin path's collect_known_records).
std::vector<KnownRecord> collect_known_records(const KnownRecordSource& source);

}  // namespace tessmark::lan_sync
