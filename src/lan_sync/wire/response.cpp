// The `Response` message: written form, strict reader, the attachment rule and the error
// answer of the request handler.
#include "lan_sync/wire/messages.h"
#include "lan_sync/wire/failure_code.h"

namespace tessmark::lan_sync {
namespace {

// Turns a Response into JSON text and back, and pairs it with the binary chunk that travels beside
// the JSON. Sending runs write_response under a byte budget and hands the text and chunk to
// lan_seal_body. Receiving opens the body, reads its JSON strictly and puts the attachment back as
// the chunk of the file reply. The readers address fields by their index in these key tables, so
// the tables and the indexes must change together.
constexpr std::string_view kResponseKeys[] = {
    "liveCursor", "liveTexts", "fileReply", "error", "peerId", "coordinatorPeerId",
    "cursor", "intervalSeconds", "scope", "peers", "events"};
constexpr std::string_view kEventKeys[] = {"sequence", "change", "oneTime"};

// The first false ends the writing and leaves half a document in the writer, so both callers drop
// the writer and report json_write_failure instead.
bool write_response(BoundedJsonWriter& w, const Response& r) {
  JsonObjectWriter o(w);
  if (r.live_cursor && !o.uint_field("liveCursor", *r.live_cursor)) return false;
  // An empty list is left out altogether; response_deserialize accepts its absence and keeps the
  // default.
  if (!r.live_texts.empty()) {
    if (!(o.key("liveTexts") && w.raw("["))) return false;
    for (std::size_t i = 0; i < r.live_texts.size(); ++i)
      if ((i && !w.raw(",")) || !live_text_serialize(w, r.live_texts[i])) return false;
    if (!w.raw("]")) return false;
  }
  if (r.file_reply && !(o.key("fileReply") && file_reply_serialize(w, *r.file_reply))) return false;
  if (!(o.option_error_field("error", r.error) && o.str_field("peerId", r.peer_id) &&
        o.str_field("coordinatorPeerId", r.coordinator_peer_id) && o.uint_field("cursor", r.cursor) &&
        o.uint_field("intervalSeconds", r.interval_seconds) && json_write_sync_scope_field(o, r.scope) &&
        json_write_id_name_list(o, "peers", r.peers)))
    return false;
  // events_serialize
  if (!(o.key("events") && w.raw("["))) return false;
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    const SyncEvent& e = r.events[i];
    if (i && !w.raw(",")) return false;
    // The event's object shares the outer writer's buffer, so eo.end() has to run before the next
    // comma is written.
    JsonObjectWriter eo(w);
    if (!(eo.uint_field("sequence", e.sequence) && eo.key("change") && sync_change_serialize(w, e.change) &&
          eo.bool_field("oneTime", e.one_time) && eo.end()))
      return false;
  }
  return w.raw("]") && o.end();
}

LanResult<std::vector<SyncEvent>> events_deserialize(const JsonValue& v) {
  if (v.type != JsonValue::Type::kArray) return lan_fail_described("invalid type for \"events\": expected an array");
  std::vector<SyncEvent> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    RecordFields f;
    // The minimum of 2 binds only the array form, where [7, change] is enough and "oneTime"
    // becomes false. An object can still lack a member, which is why json_require runs before the
    // pointers are used.
    LAN_TRY_ASSIGN(f, json_record_fields(item, "SyncEvent", kEventKeys, 2));
    LAN_TRY(json_require(f[0], "sequence"));
    LAN_TRY(json_require(f[1], "change"));
    SyncEvent e;
    LAN_TRY_ASSIGN(e.sequence, json_take_u64(*f[0], "sequence"));
    LAN_TRY_ASSIGN(e.change, sync_change_deserialize(*f[1]));
    LAN_TRY_ASSIGN(e.one_time, json_take_defaulted_bool(f[2], "oneTime", false));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Response error_response(const LanError& failure) {
  Response r;
  // Only a bare code goes to the peer; a detail or a sentence stays here.
  const std::string text = failure.text();
  r.error = lan_text_is_failure_code(text) ? LanError::parse(text) : LanError(LanFailure::kLocalDataError);
  r.interval_seconds = 5;
  r.scope = default_sync_scope();
  return r;
}

LanResult<std::string> response_json(const Response& response, std::uint64_t budget) {
  BoundedJsonWriter w(budget);
  if (!write_response(w, response)) return lan_fail(json_write_failure(w));
  return std::string(w.text());
}

LanResult<SealedFrame> response_seal(const LanSessionKeys& keys, const RequestId& id, const Response& response,
                                     const std::optional<Nonce12>& fixed_nonce) {
  // A reply present with bytes (even zero bytes) travels with the attachment flag set.
  const bool has_attachment = response.file_reply && response.file_reply->chunk;
  // A chunk of zero bytes gives the same empty span as no chunk, so has_attachment is passed on
  // separately to tell them apart.
  std::span<const std::uint8_t> attachment;
  if (has_attachment) attachment = response.file_reply->chunk->bytes();
  // Tested before the subtraction below, which is unsigned and would wrap to a huge budget if the
  // attachment were longer than kJsonBudget.
  if (attachment.size() > kMaxAttachment) return lan_fail(LanFailure::kFileInvalid);
  // JSON and attachment share one budget: a chunk of 1000 bytes leaves kJsonBudget - 1000 for the
  // text.
  BoundedJsonWriter w(kJsonBudget - attachment.size());
  if (!write_response(w, response)) return lan_fail(json_write_failure(w));
  return lan_seal_body(keys, Direction::kResponse, id, std::move(w), has_attachment, attachment, fixed_nonce);
}

LanResult<Response> response_deserialize(std::string_view json) {
  JsonValue v;
  LAN_TRY_ASSIGN(v, json_read_strict(json));
  RecordFields f;
  // With the minimum equal to the key count, the array form needs its full eleven elements, while
  // the object form may leave out the first four.
  LAN_TRY_ASSIGN(f, json_record_fields(v, "Response", kResponseKeys, std::size(kResponseKeys)));
  // Index 4 is "peerId". From there on a member may be neither absent nor null, and the
  // dereferences of f[4] to f[10] below depend on this loop.
  for (std::size_t i = 4; i < std::size(kResponseKeys); ++i) LAN_TRY(json_require(f[i], kResponseKeys[i]));
  Response r;
  LAN_TRY_ASSIGN(r.live_cursor, json_take_opt_u64(f[0], "liveCursor"));
  if (f[1] != nullptr) LAN_TRY_ASSIGN(r.live_texts, live_text_deserialize(*f[1]));
  if (f[2] != nullptr) LAN_TRY_ASSIGN(r.file_reply, file_reply_deserialize(*f[2]));
  LAN_TRY_ASSIGN(r.error, json_take_opt_lan_error(f[3], "error"));
  LAN_TRY_ASSIGN(r.peer_id, json_take_string(*f[4], "peerId"));
  LAN_TRY_ASSIGN(r.coordinator_peer_id, json_take_string(*f[5], "coordinatorPeerId"));
  LAN_TRY_ASSIGN(r.cursor, json_take_u64(*f[6], "cursor"));
  LAN_TRY_ASSIGN(r.interval_seconds, json_take_u32(*f[7], "intervalSeconds"));
  LAN_TRY_ASSIGN(r.scope, json_read_sync_scope(*f[8]));
  LAN_TRY_ASSIGN(r.peers, peer_info_deserialize(*f[9]));
  LAN_TRY_ASSIGN(r.events, events_deserialize(*f[10]));
  return r;
}

namespace {

// The attachment in `body` is a view into the buffer that was opened, so that buffer must outlive
// this pair.
struct OpenedResponse {
  Response response;
  OpenedBody body;
};

LanResult<OpenedResponse> open_response(const LanSessionKeys& keys, const VerifiedHeader& header,
                                        std::span<std::uint8_t> body) {
  OpenedResponse out;
  LAN_TRY_ASSIGN(out.body, lan_open_body(keys, Direction::kResponse, header, body));
  auto response = response_deserialize(out.body.json);
  // The reader's sentence is dropped here: whatever was wrong with the JSON, the caller sees
  // kInvalidMessage.
  if (!response) return lan_fail(LanFailure::kInvalidMessage);
  out.response = std::move(*response);
  // An attachment needs a file reply to belong to and may not come with an error. The overload
  // that takes FrameBytes relies on this when it dereferences file_reply.
  if (out.body.has_attachment && (!out.response.file_reply || out.response.error)) return lan_fail(LanFailure::kInvalidMessage);
  return out;
}

}  // namespace

LanStatus response_attach_chunk(Response& response, const OpenedBody& body) {
  if (!body.has_attachment) return {};
  if (!response.file_reply || response.error) return lan_fail(LanFailure::kInvalidMessage);
  // Copies the bytes into a buffer of the chunk's own, starting at offset 0, so the response no
  // longer depends on the opened body.
  response.file_reply->chunk.emplace(FrameBytes(body.attachment.begin(), body.attachment.end()), 0, body.attachment.size());
  return {};
}

LanResult<Response> lan_client_open_response(const LanSessionKeys& keys, const VerifiedHeader& header,
                                             std::span<std::uint8_t> body) {
  OpenedResponse opened;
  LAN_TRY_ASSIGN(opened, open_response(keys, header, body));
  LAN_TRY(response_attach_chunk(opened.response, opened.body));
  return std::move(opened.response);
}

LanResult<Response> lan_client_open_response(const LanSessionKeys& keys, const VerifiedHeader& header,
                                             FrameBytes&& body) {
  OpenedResponse opened;
  LAN_TRY_ASSIGN(opened, open_response(keys, header, body));
  if (!opened.body.has_attachment) return std::move(opened.response);
  const std::size_t length = opened.body.attachment.size();
  // A chunk stays where it was opened, the body going with it, unless the rest of the body
  // is large: what a chunk waiting to be written holds stays about its own size.
  if (body.size() - length > kKeptBodyBeyondChunk) {
    LAN_TRY(response_attach_chunk(opened.response, opened.body));
    return std::move(opened.response);
  }
  // The offset must be worked out before the move below, while body.data() still points at the
  // buffer that the attachment lies in.
  const auto from = static_cast<std::size_t>(opened.body.attachment.data() - body.data());
  opened.response.file_reply->chunk.emplace(std::move(body), from, length);
  return std::move(opened.response);
}

}  // namespace tessmark::lan_sync
