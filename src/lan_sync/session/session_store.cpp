// The parts of the session's store interface that are no store work: the received files,
// which the file transfer plugs in once the session starts.
#include "lan_sync/session/session.h"

namespace tessmark::lan_sync {

LanStatus SessionStore::start_incoming_file(const std::string& key) {
  if (!received_files_) return {};
  return received_files_->start(key);
}

void SessionStore::confirm_held_file(const std::string& key) {
  if (received_files_) received_files_->confirm_held(key);
}

LanResult<std::optional<StagedFile>> SessionStore::staged_file(const SyncChange& change) {
  if (!received_files_) return std::optional<StagedFile>();
  return received_files_->staged(change);
}

}  // namespace tessmark::lan_sync
