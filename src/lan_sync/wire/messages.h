// The two messages of the sync channel: `Request` (22 kinds, tagged by "kind") and
// `Response`, with their writers into sealed frames and their strict readers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lan_sync/wire/frame.h"
#include "lan_sync/wire/records.h"

namespace tessmark::lan_sync {

struct SetSendingRule { std::string peer_id; SelectionRule selection; bool operator==(const SetSendingRule&) const = default; };
struct AutoFileReserve { std::string peer_id; std::vector<SyncChange> changes; bool operator==(const AutoFileReserve&) const = default; };
struct AutoFileReady { std::string peer_id; SyncChange change; bool operator==(const AutoFileReady&) const = default; };
struct AutoFileFailed {
  std::string peer_id, key;
  std::optional<std::uint64_t> selection_generation;
  bool operator==(const AutoFileFailed&) const = default;
};
struct FileControl { std::string peer_id, key; bool paused = false, cancelled = false; bool operator==(const FileControl&) const = default; };
struct FileState { std::string peer_id, key; bool operator==(const FileState&) const = default; };
struct LiveTextUpdate {
  std::string peer_id;
  std::uint64_t revision = 0;
  std::vector<std::string> targets;
  std::string text;
  bool operator==(const LiveTextUpdate&) const = default;
};
struct LiveTextPoll { std::string peer_id; std::uint64_t cursor = 0; bool operator==(const LiveTextPoll&) const = default; };
struct Heartbeat { std::string peer_id; bool operator==(const Heartbeat&) const = default; };
struct FileBegin {
  std::string peer_id;
  SyncFile file;
  std::optional<std::string> transfer_key;
  bool operator==(const FileBegin&) const = default;
};
struct FileWrite {
  std::string peer_id, sha256;
  std::uint64_t offset = 0;
  std::optional<std::string> transfer_key;
  std::vector<std::uint8_t> data;  // the body's attachment, 0 to 512 KiB
  bool operator==(const FileWrite&) const = default;
};
struct FileRead { std::string peer_id, key; std::uint64_t offset = 0; bool operator==(const FileRead&) const = default; };
struct FileReceived { std::string peer_id, key; bool operator==(const FileReceived&) const = default; };
struct FileFailed {
  std::string peer_id, key;
  LanError error;
  bool operator==(const FileFailed&) const = default;
};
struct FileStatus { std::string peer_id, key; bool operator==(const FileStatus&) const = default; };
struct Join { std::string name; bool operator==(const Join&) const = default; };
struct ResumeJoin {
  std::string name, device_id, peer_id;
  std::vector<KnownRecord> known;
  bool operator==(const ResumeJoin&) const = default;
};
struct JoinApproved {
  std::string name;
  SyncScope scope;
  std::vector<PeerInfo> members;
  bool operator==(const JoinApproved&) const = default;
};
struct ExchangePartial {
  std::string peer_id;
  std::uint64_t sequence = 0, cursor = 0;
  std::vector<SyncChange> changes;
  bool operator==(const ExchangePartial&) const = default;
};
struct Exchange {
  std::string peer_id;
  std::uint64_t sequence = 0, cursor = 0;
  std::vector<SyncChange> changes;
  std::optional<std::uint32_t> interval_seconds;
  std::optional<ScopePatch> scope;
  bool operator==(const Exchange&) const = default;
};
struct Transfer {
  std::string peer_id;
  std::vector<std::string> targets;
  SyncChange change;
  bool operator==(const Transfer&) const = default;
};
struct Leave { std::string peer_id; bool operator==(const Leave&) const = default; };

// The alternatives stand in the declared order of the kinds: index() is the kind number.
using Request = std::variant<SetSendingRule, AutoFileReserve, AutoFileReady, AutoFileFailed, FileControl,
                             FileState, LiveTextUpdate, LiveTextPoll, Heartbeat, FileBegin, FileWrite,
                             FileRead, FileReceived, FileFailed, FileStatus, Join, ResumeJoin, JoinApproved,
                             ExchangePartial, Exchange, Transfer, Leave>;

std::string_view request_kind_name(const Request& request);

// The request's JSON text alone (compact, "kind" first), under the given budget.
LanResult<std::string> request_json(const Request& request, std::uint64_t budget = kJsonBudget);
// Writes, forms the body in place and seals it for direction 1.
LanResult<SealedFrame> request_serialize(const LanSessionKeys& keys, const RequestId& id, const Request& request,
                                         const std::optional<Nonce12>& fixed_nonce = std::nullopt);
// Reads the JSON of a request (object or positional form); FileWrite data stays empty.
LanResult<Request> request_deserialize(std::string_view json);
// Opens a direction-1 body, reads the request and applies the attachment rule. Every
// failure after the tag is "SYNC_INVALID_MESSAGE".
LanResult<Request> lan_server_read_request(const LanSessionKeys& keys, const VerifiedHeader& header,
                                           std::span<std::uint8_t> body);

struct SyncEvent {
  std::uint64_t sequence = 0;
  SyncChange change;
  bool one_time = false;
  bool operator==(const SyncEvent&) const = default;
};

struct Response {
  std::optional<std::uint64_t> live_cursor;
  std::vector<LiveText> live_texts;
  std::optional<FileReply> file_reply;
  std::optional<LanError> error;
  std::string peer_id;
  std::string coordinator_peer_id;
  std::uint64_t cursor = 0;
  std::uint32_t interval_seconds = 0;
  SyncScope scope;
  std::vector<PeerInfo> peers;
  std::vector<SyncEvent> events;
  bool operator==(const Response&) const = default;
};

// The answer the request handler gives when the hub fails: the code (or
// "SYNC_LOCAL_DATA_ERROR" for a text that is not a code) and empty defaults.
Response error_response(const LanError& failure);

LanResult<std::string> response_json(const Response& response, std::uint64_t budget = kJsonBudget);
// Writes, forms and seals a response for direction 2 under the request's id.
LanResult<SealedFrame> response_seal(const LanSessionKeys& keys, const RequestId& id, const Response& response,
                                     const std::optional<Nonce12>& fixed_nonce = std::nullopt);
LanResult<Response> response_deserialize(std::string_view json);
// The attachment rule of a response: with an attachment the JSON must carry a file reply
// and no error, and the bytes become the reply's chunk.
LanStatus response_attach_chunk(Response& response, const OpenedBody& body);
// Opens a direction-2 body and reads the response ("SYNC_AUTH_FAILED", then
// "SYNC_INVALID_MESSAGE" for anything after the tag).
LanResult<Response> lan_client_open_response(const LanSessionKeys& keys, const VerifiedHeader& header,
                                             std::span<std::uint8_t> body);
// The same taking the body: a chunk it carries is kept in it, where it was opened, while the
// rest of the body is at most kKeptBodyBeyondChunk bytes (else the chunk is copied out).
inline constexpr std::size_t kKeptBodyBeyondChunk = 65'536;
LanResult<Response> lan_client_open_response(const LanSessionKeys& keys, const VerifiedHeader& header,
                                             FrameBytes&& body);

}  // namespace tessmark::lan_sync
