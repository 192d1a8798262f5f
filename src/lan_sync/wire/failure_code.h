// The LAN failures the program itself acts on, as a typed code. A failure travels as its text
// ("CODE" or "CODE: detail", the form peers and the window read); its code is read once here and
// behaviour compares the typed value, never the text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tessmark::storage {
struct StorageError;
}

namespace tessmark::lan_sync {

enum class LanFailure : std::uint8_t {
  kOther,
  kTimeout,
  kIoFailed,
  kConnectionClosed,
  kTruncatedFrame,
  kPeerUnreachable,
  kNetworkError,
  kConnectFailed,
  kFileNotReady,
  kTransferCancelled,
  kStopped,
  kNotRunning,
  kSessionLimit,
  kSessionExpired,
  kJoinConnectFailed,
  kSendingLoadFailed,
  kStorageFull,
  kAutoConnectUntrusted,
  kInvalidPeer,
  kInvalidResponse,
  kInvalidRequest,
  kInvalidData,
  kUnknownError,
};

// The code of a failure's text; kOther for any code the program does not act on, kUnknownError
// for a text that leads with no code at all.
LanFailure lan_failure_code(std::string_view failure);

// Whether `text` has the form of a failure code ("SYNC_" and capitals or underscores), as a
// peer's answer must before it is passed on.
bool lan_text_is_failure_code(std::string_view text);

// A store failure as LAN failure text: a full disk or quota leads with its code, so the round
// can keep what it has and ask again once there is room; any other is the store's sentence.
std::string lan_store_failure(const storage::StorageError& error);

// The connection broke under a request (cut, short frame, failed read or write): the same
// request may be made again on a new connection.
constexpr bool lan_failure_broke_connection(LanFailure code) {
  return code == LanFailure::kIoFailed || code == LanFailure::kConnectionClosed || code == LanFailure::kTruncatedFrame;
}

// A failure of the link that may pass: a broken connection, no answer in time, no route.
constexpr bool lan_failure_is_transient(LanFailure code) {
  return lan_failure_broke_connection(code) || code == LanFailure::kTimeout || code == LanFailure::kPeerUnreachable;
}

// Any failure of the link itself, reaching the peer included: a stage's own code goes before it.
constexpr bool lan_failure_is_transport(LanFailure code) {
  return lan_failure_is_transient(code) || code == LanFailure::kNetworkError || code == LanFailure::kConnectFailed;
}

// The user cancelled or the session stopped: nothing failed that the other side must hear.
constexpr bool lan_failure_is_withdrawal(LanFailure code) {
  return code == LanFailure::kTransferCancelled || code == LanFailure::kStopped;
}

}  // namespace tessmark::lan_sync
