#include "lan_sync/wire/failure_code.h"

#include <array>
#include <utility>

namespace tessmark::lan_sync {

LanFailure lan_failure_code(std::string_view failure) {
  static constexpr std::array<std::pair<std::string_view, LanFailure>, 9> kCodes{{
      {"SYNC_TIMEOUT", LanFailure::kTimeout},
      {"SYNC_IO_FAILED", LanFailure::kIoFailed},
      {"SYNC_CONNECTION_CLOSED", LanFailure::kConnectionClosed},
      {"SYNC_TRUNCATED_FRAME", LanFailure::kTruncatedFrame},
      {"SYNC_PEER_UNREACHABLE", LanFailure::kPeerUnreachable},
      {"SYNC_FILE_NOT_READY", LanFailure::kFileNotReady},
      {"SYNC_TRANSFER_CANCELLED", LanFailure::kTransferCancelled},
      {"SYNC_STOPPED", LanFailure::kStopped},
      {"SYNC_SESSION_LIMIT", LanFailure::kSessionLimit},
  }};
  const std::string_view code = failure.substr(0, failure.find(':'));
  for (const auto& [text, value] : kCodes)
    if (text == code) return value;
  return LanFailure::kOther;
}

}  // namespace tessmark::lan_sync
