#include "lan_sync/wire/failure_code.h"

#include <array>
#include <utility>

namespace tessmark::lan_sync {

LanFailure lan_failure_code(std::string_view failure) {
  static constexpr std::array<std::pair<std::string_view, LanFailure>, 18> kCodes{{
      {"SYNC_TIMEOUT", LanFailure::kTimeout},
      {"SYNC_IO_FAILED", LanFailure::kIoFailed},
      {"SYNC_CONNECTION_CLOSED", LanFailure::kConnectionClosed},
      {"SYNC_TRUNCATED_FRAME", LanFailure::kTruncatedFrame},
      {"SYNC_PEER_UNREACHABLE", LanFailure::kPeerUnreachable},
      {"SYNC_FILE_NOT_READY", LanFailure::kFileNotReady},
      {"SYNC_TRANSFER_CANCELLED", LanFailure::kTransferCancelled},
      {"SYNC_STOPPED", LanFailure::kStopped},
      {"SYNC_SESSION_LIMIT", LanFailure::kSessionLimit},
      {"SYNC_SESSION_EXPIRED", LanFailure::kSessionExpired},
      {"SYNC_JOIN_CONNECT_FAILED", LanFailure::kJoinConnectFailed},
      {"SYNC_SENDING_LOAD_FAILED", LanFailure::kSendingLoadFailed},
      {"SYNC_AUTO_CONNECT_UNTRUSTED", LanFailure::kAutoConnectUntrusted},
      {"SYNC_INVALID_PEER", LanFailure::kInvalidPeer},
      {"SYNC_INVALID_RESPONSE", LanFailure::kInvalidResponse},
      {"SYNC_INVALID_REQUEST", LanFailure::kInvalidRequest},
      {"SYNC_INVALID_DATA", LanFailure::kInvalidData},
      {"SYNC_UNKNOWN_ERROR", LanFailure::kUnknownError},
  }};
  const std::string_view code = failure.substr(0, failure.find(':'));
  for (const auto& [text, value] : kCodes)
    if (text == code) return value;
  return LanFailure::kOther;
}

bool lan_text_is_failure_code(std::string_view text) {
  constexpr std::string_view kPrefix = "SYNC_";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

}  // namespace tessmark::lan_sync
