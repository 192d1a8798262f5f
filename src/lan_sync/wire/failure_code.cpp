#include "lan_sync/wire/failure_code.h"

#include <array>
#include <utility>

namespace tessmark::lan_sync {

LanFailure lan_failure_code(std::string_view failure) {
  static constexpr std::array<std::pair<std::string_view, LanFailure>, 22> kCodes{{
      {"SYNC_TIMEOUT", LanFailure::kTimeout},
      {"SYNC_IO_FAILED", LanFailure::kIoFailed},
      {"SYNC_CONNECTION_CLOSED", LanFailure::kConnectionClosed},
      {"SYNC_TRUNCATED_FRAME", LanFailure::kTruncatedFrame},
      {"SYNC_PEER_UNREACHABLE", LanFailure::kPeerUnreachable},
      {"SYNC_NETWORK_ERROR", LanFailure::kNetworkError},
      {"SYNC_CONNECT_FAILED", LanFailure::kConnectFailed},
      {"SYNC_FILE_NOT_READY", LanFailure::kFileNotReady},
      {"SYNC_TRANSFER_CANCELLED", LanFailure::kTransferCancelled},
      {"SYNC_STOPPED", LanFailure::kStopped},
      {"SYNC_NOT_RUNNING", LanFailure::kNotRunning},
      {"SYNC_SESSION_LIMIT", LanFailure::kSessionLimit},
      {"SYNC_SESSION_EXPIRED", LanFailure::kSessionExpired},
      {"SYNC_JOIN_CONNECT_FAILED", LanFailure::kJoinConnectFailed},
      {"SYNC_SENDING_LOAD_FAILED", LanFailure::kSendingLoadFailed},
      {"SYNC_STORAGE_FULL", LanFailure::kStorageFull},
      {"SYNC_AUTO_CONNECT_UNTRUSTED", LanFailure::kAutoConnectUntrusted},
      {"SYNC_INVALID_PEER", LanFailure::kInvalidPeer},
      {"SYNC_INVALID_RESPONSE", LanFailure::kInvalidResponse},
      {"SYNC_INVALID_REQUEST", LanFailure::kInvalidRequest},
      {"SYNC_INVALID_DATA", LanFailure::kInvalidData},
      {"SYNC_UNKNOWN_ERROR", LanFailure::kUnknownError},
  }};
  std::string_view code = failure.substr(0, failure.find(':'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!code.empty() && blank(code.front())) code.remove_prefix(1);
  while (!code.empty() && blank(code.back())) code.remove_suffix(1);
  if (!lan_text_is_failure_code(code)) return LanFailure::kUnknownError;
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
