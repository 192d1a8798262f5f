// The LAN failures as typed values. A failure leaves the program as its text ("CODE" or
// "CODE: detail", the form peers and the window read); inside, behaviour reads the code.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tessmark::storage {
struct StorageError;
}

namespace tessmark::lan_sync {

enum class LanFailure : std::uint8_t {
  // No code: a reader's description ("repeated kind") or a store's sentence, kept as it is.
  kNoCode,
  // A well-formed code this program does not make, as a peer sent it; passed on unchanged.
  kForeign,
  kAddressNotLocal,
  kAlreadyRunning,
  kAuthFailed,
  kAutoConnectDisabled,
  kAutoConnectUntrusted,
  kConnectionClosed,
  kConnectFailed,
  kCryptoFailed,
  kDeviceNameSaveFailed,
  kDiscoveryDeviceOnline,
  kDiscoveryFailed,
  kDiscoveryListenFailed,
  kFileChanged,
  kFileHashMismatch,
  kFileInvalid,
  kFileInvalidOffset,
  kFileNotReady,
  kFileNotRegular,
  kFileSpoolFull,
  kFileTooLarge,
  kFileUnavailable,
  kFileWriteFailed,
  kInvalidAddress,
  kInvalidData,
  kInvalidDeviceName,
  kInvalidInterval,
  kInvalidInvitation,
  kInvalidMessage,
  kInvalidPeer,
  kInvalidRecordOrigin,
  kInvalidRequest,
  kInvalidResponse,
  kInvalidSequence,
  kInviteConfirmationInterrupted,
  kInviteConnectFailed,
  kInviteConnectRefused,
  kInviteConnectTimeout,
  kInviteHandshakeFailed,
  kInviteJoinFailed,
  kIoFailed,
  kJoinConnectFailed,
  kListenFailed,
  kLocalDataError,
  kLocalSendingChanged,
  kMessageTooLarge,
  kNetworkError,
  kNetworkLoadFailed,
  kNetworkSaveFailed,
  kNotRunning,
  kNoLanAddress,
  kPairAlreadyAccepted,
  kPairAlreadyPending,
  kPairDeviceBusy,
  kPairExpired,
  kPairFailed,
  kPairHostRequired,
  kPairInvalidOffer,
  kPairOfferChanged,
  kPairQueueFull,
  kPeerUnreachable,
  kProtocolMismatch,
  kQueueFull,
  kRandomFailed,
  kRecordOutsideSession,
  kRecoveryInvalid,
  kRecoveryLimit,
  kRecoveryLoadFailed,
  kRecoveryNoGroup,
  kRecoverySaveFailed,
  kRecoveryUnreachable,
  kRequestMismatch,
  kSendingLoadFailed,
  kSendingSaveFailed,
  kSessionExpired,
  kSessionLimit,
  kStateUnavailable,
  kStopped,
  kStorageChanged,
  kStorageFull,
  kStorageUnavailable,
  kTaskFailed,
  kTimeout,
  kTooManyChanges,
  kTransferBusy,
  kTransferCancelled,
  kTransferChanged,
  kTransferImageAnimated,
  kTransferImageInvalid,
  kTransferImageUnsupported,
  kTransferInvalidTarget,
  kTransferRecordMissing,
  kTransferTargetLeft,
  kTransferUnsupported,
  kTruncatedFrame,
  kTrustLoadFailed,
  kTrustSaveFailed,
  kUnknownError,
  kWorkerFailed,
};

// The wire text of a code; empty for kNoCode and kForeign.
std::string_view lan_failure_text(LanFailure code);
// The code of a wire text ("SYNC_TIMEOUT"); kForeign for a well-formed code not in the table,
// kNoCode for anything else.
LanFailure lan_failure_from_text(std::string_view code);

// One failure: its code and the detail after "CODE: " (for kNoCode the whole description).
struct LanError {
  LanFailure code = LanFailure::kNoCode;
  std::string detail;
  std::string foreign;  // kForeign only: the code as it came

  LanError() = default;
  LanError(LanFailure c, std::string d = {}) : code(c), detail(std::move(d)) {}  // NOLINT: a code is an error
  // A description with no code.
  static LanError described(std::string text) { return LanError(LanFailure::kNoCode, std::move(text)); }
  // A failure text from outside (a peer's answer): read once, so that text() gives it back.
  static LanError parse(std::string_view text);

  bool is(LanFailure c) const { return code == c; }
  // "CODE" (with its foreign text for kForeign), empty for kNoCode.
  std::string_view code_text() const;
  // "CODE", "CODE: detail", or the description: the form that leaves the program.
  std::string text() const;

  friend bool operator==(const LanError& a, const LanError& b) { return a.text() == b.text(); }
  friend std::ostream& operator<<(std::ostream& out, const LanError& e) { return out << e.text(); }
};

// Whether `text` has the form of a failure code ("SYNC_" and capitals or underscores), as a
// peer's answer must before it is passed on.
bool lan_text_is_failure_code(std::string_view text);

// A store failure as a LAN failure: a full disk or quota leads with its code, so the round
// can keep what it has and ask again once there is room; any other is the store's sentence.
LanError lan_store_failure(const storage::StorageError& error);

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
