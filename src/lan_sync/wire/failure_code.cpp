/*
 * Translates LAN failures between typed codes and their text, in both directions, through one
 * constant table. Text coming in is cut at its first colon by LanError::parse; the head must have
 * the form of a code and is then looked up, while text that doesn't fit is kept whole as a
 * description. Going out, text() joins the code and the detail again, so a parsed text comes back
 * exactly as it was. Code to text is an index into the table and text to code is a linear search,
 * so the table's order must follow the enum, which is checked at compile time.
 */
#include "lan_sync/wire/failure_code.h"

#include <array>
#include <utility>

namespace tessmark::lan_sync {

namespace {

// The text views a string literal, so what lan_failure_text returns stays valid for the whole run.
struct CodeText {
  LanFailure code;
  std::string_view text;
};

// In the enum's order after kNoCode and kForeign, so a code's text is found by its value.
constexpr std::array<CodeText, 98> kCodes{{
    {LanFailure::kAddressNotLocal, "SYNC_ADDRESS_NOT_LOCAL"},
    {LanFailure::kAlreadyRunning, "SYNC_ALREADY_RUNNING"},
    {LanFailure::kAuthFailed, "SYNC_AUTH_FAILED"},
    {LanFailure::kAutoConnectDisabled, "SYNC_AUTO_CONNECT_DISABLED"},
    {LanFailure::kAutoConnectUntrusted, "SYNC_AUTO_CONNECT_UNTRUSTED"},
    {LanFailure::kConnectionClosed, "SYNC_CONNECTION_CLOSED"},
    {LanFailure::kConnectFailed, "SYNC_CONNECT_FAILED"},
    {LanFailure::kCryptoFailed, "SYNC_CRYPTO_FAILED"},
    {LanFailure::kDeviceNameSaveFailed, "SYNC_DEVICE_NAME_SAVE_FAILED"},
    {LanFailure::kDiscoveryDeviceOnline, "SYNC_DISCOVERY_DEVICE_ONLINE"},
    {LanFailure::kDiscoveryFailed, "SYNC_DISCOVERY_FAILED"},
    {LanFailure::kDiscoveryListenFailed, "SYNC_DISCOVERY_LISTEN_FAILED"},
    {LanFailure::kFileChanged, "SYNC_FILE_CHANGED"},
    {LanFailure::kFileHashMismatch, "SYNC_FILE_HASH_MISMATCH"},
    {LanFailure::kFileInvalid, "SYNC_FILE_INVALID"},
    {LanFailure::kFileInvalidOffset, "SYNC_FILE_INVALID_OFFSET"},
    {LanFailure::kFileNotReady, "SYNC_FILE_NOT_READY"},
    {LanFailure::kFileNotRegular, "SYNC_FILE_NOT_REGULAR"},
    {LanFailure::kFileSpoolFull, "SYNC_FILE_SPOOL_FULL"},
    {LanFailure::kFileTooLarge, "SYNC_FILE_TOO_LARGE"},
    {LanFailure::kFileUnavailable, "SYNC_FILE_UNAVAILABLE"},
    {LanFailure::kFileWriteFailed, "SYNC_FILE_WRITE_FAILED"},
    {LanFailure::kInvalidAddress, "SYNC_INVALID_ADDRESS"},
    {LanFailure::kInvalidData, "SYNC_INVALID_DATA"},
    {LanFailure::kInvalidDeviceName, "SYNC_INVALID_DEVICE_NAME"},
    {LanFailure::kInvalidInterval, "SYNC_INVALID_INTERVAL"},
    {LanFailure::kInvalidInvitation, "SYNC_INVALID_INVITATION"},
    {LanFailure::kInvalidMessage, "SYNC_INVALID_MESSAGE"},
    {LanFailure::kInvalidPeer, "SYNC_INVALID_PEER"},
    {LanFailure::kInvalidRecordOrigin, "SYNC_INVALID_RECORD_ORIGIN"},
    {LanFailure::kInvalidRequest, "SYNC_INVALID_REQUEST"},
    {LanFailure::kInvalidResponse, "SYNC_INVALID_RESPONSE"},
    {LanFailure::kInvalidSequence, "SYNC_INVALID_SEQUENCE"},
    {LanFailure::kInviteConfirmationInterrupted, "SYNC_INVITE_CONFIRMATION_INTERRUPTED"},
    {LanFailure::kInviteConnectFailed, "SYNC_INVITE_CONNECT_FAILED"},
    {LanFailure::kInviteConnectRefused, "SYNC_INVITE_CONNECT_REFUSED"},
    {LanFailure::kInviteConnectTimeout, "SYNC_INVITE_CONNECT_TIMEOUT"},
    {LanFailure::kInviteHandshakeFailed, "SYNC_INVITE_HANDSHAKE_FAILED"},
    {LanFailure::kInviteJoinFailed, "SYNC_INVITE_JOIN_FAILED"},
    {LanFailure::kIoFailed, "SYNC_IO_FAILED"},
    {LanFailure::kJoinConnectFailed, "SYNC_JOIN_CONNECT_FAILED"},
    {LanFailure::kListenFailed, "SYNC_LISTEN_FAILED"},
    {LanFailure::kLocalDataError, "SYNC_LOCAL_DATA_ERROR"},
    {LanFailure::kLocalSendingChanged, "SYNC_LOCAL_SENDING_CHANGED"},
    {LanFailure::kMessageTooLarge, "SYNC_MESSAGE_TOO_LARGE"},
    {LanFailure::kNetworkError, "SYNC_NETWORK_ERROR"},
    {LanFailure::kNetworkLoadFailed, "SYNC_NETWORK_LOAD_FAILED"},
    {LanFailure::kNetworkSaveFailed, "SYNC_NETWORK_SAVE_FAILED"},
    {LanFailure::kNotRunning, "SYNC_NOT_RUNNING"},
    {LanFailure::kNoLanAddress, "SYNC_NO_LAN_ADDRESS"},
    {LanFailure::kPairAlreadyAccepted, "SYNC_PAIR_ALREADY_ACCEPTED"},
    {LanFailure::kPairAlreadyPending, "SYNC_PAIR_ALREADY_PENDING"},
    {LanFailure::kPairDeviceBusy, "SYNC_PAIR_DEVICE_BUSY"},
    {LanFailure::kPairExpired, "SYNC_PAIR_EXPIRED"},
    {LanFailure::kPairFailed, "SYNC_PAIR_FAILED"},
    {LanFailure::kPairHostRequired, "SYNC_PAIR_HOST_REQUIRED"},
    {LanFailure::kPairInvalidOffer, "SYNC_PAIR_INVALID_OFFER"},
    {LanFailure::kPairOfferChanged, "SYNC_PAIR_OFFER_CHANGED"},
    {LanFailure::kPairQueueFull, "SYNC_PAIR_QUEUE_FULL"},
    {LanFailure::kPeerUnreachable, "SYNC_PEER_UNREACHABLE"},
    {LanFailure::kProtocolMismatch, "SYNC_PROTOCOL_MISMATCH"},
    {LanFailure::kQueueFull, "SYNC_QUEUE_FULL"},
    {LanFailure::kRandomFailed, "SYNC_RANDOM_FAILED"},
    {LanFailure::kRecordOutsideSession, "SYNC_RECORD_OUTSIDE_SESSION"},
    {LanFailure::kRecoveryInvalid, "SYNC_RECOVERY_INVALID"},
    {LanFailure::kRecoveryLimit, "SYNC_RECOVERY_LIMIT"},
    {LanFailure::kRecoveryLoadFailed, "SYNC_RECOVERY_LOAD_FAILED"},
    {LanFailure::kRecoveryNoGroup, "SYNC_RECOVERY_NO_GROUP"},
    {LanFailure::kRecoverySaveFailed, "SYNC_RECOVERY_SAVE_FAILED"},
    {LanFailure::kRecoveryUnreachable, "SYNC_RECOVERY_UNREACHABLE"},
    {LanFailure::kRequestMismatch, "SYNC_REQUEST_MISMATCH"},
    {LanFailure::kSendingLoadFailed, "SYNC_SENDING_LOAD_FAILED"},
    {LanFailure::kSendingSaveFailed, "SYNC_SENDING_SAVE_FAILED"},
    {LanFailure::kSessionExpired, "SYNC_SESSION_EXPIRED"},
    {LanFailure::kSessionLimit, "SYNC_SESSION_LIMIT"},
    {LanFailure::kStateUnavailable, "SYNC_STATE_UNAVAILABLE"},
    {LanFailure::kStopped, "SYNC_STOPPED"},
    {LanFailure::kStorageChanged, "SYNC_STORAGE_CHANGED"},
    {LanFailure::kStorageFull, "SYNC_STORAGE_FULL"},
    {LanFailure::kStorageUnavailable, "SYNC_STORAGE_UNAVAILABLE"},
    {LanFailure::kTaskFailed, "SYNC_TASK_FAILED"},
    {LanFailure::kTimeout, "SYNC_TIMEOUT"},
    {LanFailure::kTooManyChanges, "SYNC_TOO_MANY_CHANGES"},
    {LanFailure::kTransferBusy, "SYNC_TRANSFER_BUSY"},
    {LanFailure::kTransferCancelled, "SYNC_TRANSFER_CANCELLED"},
    {LanFailure::kTransferChanged, "SYNC_TRANSFER_CHANGED"},
    {LanFailure::kTransferImageAnimated, "SYNC_TRANSFER_IMAGE_ANIMATED"},
    {LanFailure::kTransferImageInvalid, "SYNC_TRANSFER_IMAGE_INVALID"},
    {LanFailure::kTransferImageUnsupported, "SYNC_TRANSFER_IMAGE_UNSUPPORTED"},
    {LanFailure::kTransferInvalidTarget, "SYNC_TRANSFER_INVALID_TARGET"},
    {LanFailure::kTransferRecordMissing, "SYNC_TRANSFER_RECORD_MISSING"},
    {LanFailure::kTransferTargetLeft, "SYNC_TRANSFER_TARGET_LEFT"},
    {LanFailure::kTransferUnsupported, "SYNC_TRANSFER_UNSUPPORTED"},
    {LanFailure::kTruncatedFrame, "SYNC_TRUNCATED_FRAME"},
    {LanFailure::kTrustLoadFailed, "SYNC_TRUST_LOAD_FAILED"},
    {LanFailure::kTrustSaveFailed, "SYNC_TRUST_SAVE_FAILED"},
    {LanFailure::kUnknownError, "SYNC_UNKNOWN_ERROR"},
    {LanFailure::kWorkerFailed, "SYNC_WORKER_FAILED"},
}};

// Row 0 must hold value 2 (kAddressNotLocal) and row 97 value 99 (kWorkerFailed). A slot left
// without a row has value 0 and fails as well. Only the order is checked, not the spelling, and an
// enumerator added after the last one passes without a row, its text then being empty; so a new
// code needs its row and a larger array size together.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (static_cast<std::size_t>(kCodes[i].code) != i + 2) return false;
  return true;
}
// The lookup by index below relies on this; a row out of place would otherwise give one failure
// the text of another.
static_assert(table_in_enum_order());

}  // namespace

// kAlreadyRunning has value 3 and so reads row 1. The test for values below 2 comes first because
// the subtraction is unsigned and would wrap round for kNoCode and kForeign.
std::string_view lan_failure_text(LanFailure code) {
  const auto i = static_cast<std::size_t>(code);
  return i < 2 || i - 2 >= kCodes.size() ? std::string_view() : kCodes[i - 2].text;
}

// The form is checked before the search, which is what tells the two misses apart:
// "SYNC_NEW_THING" is well formed but not in the table and gives kForeign, while "sync_timeout" or
// "disk full" gives kNoCode. The match is exact and case-sensitive.
LanFailure lan_failure_from_text(std::string_view code) {
  if (!lan_text_is_failure_code(code)) return LanFailure::kNoCode;
  for (const auto& entry : kCodes)
    if (entry.text == code) return entry.code;
  return LanFailure::kForeign;
}

// "SYNC_TIMEOUT: no answer: retry" gives kTimeout with the detail "no answer: retry", since only
// the first colon separates. "SYNC_TIMEOUT:x" lacks the space and "repeated kind" has no code, so
// both become descriptions holding the full text.
LanError LanError::parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Without a colon the count is npos, so the head is the whole text.
  const std::string_view head = text.substr(0, colon);
  // When the colon is the last character, substr returns just ":", which differs from ": ", so the
  // text counts as not separated.
  const bool separated = colon == std::string_view::npos || text.substr(colon, 2) == ": ";
  const LanFailure code = separated ? lan_failure_from_text(head) : LanFailure::kNoCode;
  // "CODE: " with nothing after it stays as written.
  if (code == LanFailure::kNoCode || (colon != std::string_view::npos && colon + 2 == text.size()))
    return described(std::string(text));
  // A code was found, so any colon is followed by a space and at least one more character;
  // skipping two characters stays inside the text and leaves a detail that isn't empty.
  LanError e(code, colon == std::string_view::npos ? std::string() : std::string(text.substr(colon + 2)));
  // The table has no text for such a code, so the received head is kept here for code_text() to
  // return.
  if (code == LanFailure::kForeign) e.foreign = std::string(head);
  return e;
}

// For kForeign the view points into this object's own string, so it must not outlive the error or
// a change to `foreign`. Otherwise it refers to a literal, or is empty for kNoCode.
std::string_view LanError::code_text() const {
  return code == LanFailure::kForeign ? std::string_view(foreign) : lan_failure_text(code);
}

// The comparison and stream operators of LanError go through this result, so a description reading
// "SYNC_TIMEOUT" equals a bare kTimeout error even though is(kTimeout) holds only for the second.
std::string LanError::text() const {
  if (code == LanFailure::kNoCode) return detail;
  std::string out(code_text());
  // The separator is added only with a detail, so a bare code never ends in ": ", a form that
  // parse would take for a description.
  if (!detail.empty()) out.append(": ").append(detail);
  return out;
}

// Checks the form alone, not whether the code is known. Digits, lower case, spaces and colons are
// refused, so a full "CODE: detail" text fails and has to be split first. "SYNC_" on its own
// passes.
bool lan_text_is_failure_code(std::string_view text) {
  constexpr std::string_view kPrefix = "SYNC_";
  // A text shorter than the prefix, the empty one included, gives a shorter piece that can't
  // match, so it needs no length test.
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

}  // namespace tessmark::lan_sync
