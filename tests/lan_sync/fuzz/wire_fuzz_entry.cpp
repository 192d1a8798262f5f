// Fuzz entry: the first byte picks the road, the rest is the input.
//   0: request JSON   1: response JSON   2: header + body under fixed keys
//   3: a plaintext sealed under fixed keys, then opened as request and as response
//   4: every record reader on one JSON value
#include "lan_sync/fuzz/wire_fuzz_entry.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "lan_sync/wire/messages.h"

namespace tessmark::lan_sync {
namespace {

const LanSessionKeys& fixed_keys() {
  // Derived once per process, on first use, and from constants, so a kept input meets the same
  // keys on every replay.
  static const LanSessionKeys keys = [] {
    Key32 secret{}, nonce{};
    secret.fill(1);
    nonce.fill(2);
    return lan_derive_session_keys(secret, nonce);
  }();
  return keys;
}

// Whatever was read must write back and read again to the same value.
void check_request_round_trip(const Request& request) {
  // A trap ends the process, which is how the fuzzer learns of a failure and keeps the input. A
  // message that was accepted but cannot be written back counts as one.
  auto json = request_json(request, kUnboundedBudget);
  if (!json) __builtin_trap();
  auto again = request_deserialize(*json);
  if (!again || !(*again == request)) __builtin_trap();
}

void check_response_round_trip(const Response& response) {
  auto json = response_json(response, kUnboundedBudget);
  if (!json) __builtin_trap();
  auto again = response_deserialize(*json);
  Response expected = response;
  // The chunk is carried in the body's attachment and not in the JSON, so a response read back
  // from JSON alone cannot have it.
  if (expected.file_reply) expected.file_reply->chunk.reset();
  if (!again || !(*again == expected)) __builtin_trap();
}

}  // namespace

void lan_wire_fuzz_one(const std::uint8_t* data, std::size_t size) {
  // An empty input has no byte to pick a road with, and `--size` below would wrap around.
  if (size == 0) return;
  // The remainder makes any first byte valid: 0 to 4 pick their own road, and 7 picks road 2.
  const std::uint8_t mode = data[0] % 5;
  ++data;
  --size;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const LanSessionKeys& keys = fixed_keys();
  switch (mode) {
    case 0:
      // Refusing an input is a correct result; only a request that was accepted has to survive the
      // round trip.
      if (auto r = request_deserialize(text)) check_request_round_trip(*r);
      break;
    case 1:
      if (auto r = response_deserialize(text)) check_response_round_trip(*r);
      break;
    case 2: {
      // The header has a fixed size and the copy below reads all of it, so shorter inputs end
      // here. What follows the header is the body, which may be empty.
      if (size < kFrameHeaderSize) return;
      FrameHeader header{};
      std::memcpy(header.data(), data, kFrameHeaderSize);
      for (Direction d : {Direction::kRequest, Direction::kResponse}) {
        auto verified = lan_frame_verify_header(keys, d, header, std::nullopt);
        if (!verified) continue;
        // libFuzzer's input must not be changed, so each direction works on a fresh copy.
        std::vector<std::uint8_t> body(data + kFrameHeaderSize, data + size);
        if (d == Direction::kRequest) (void)lan_server_read_request(keys, *verified, body);
        else (void)lan_client_open_response(keys, *verified, body);
      }
      break;
    }
    case 3: {
      for (Direction d : {Direction::kRequest, Direction::kResponse}) {
        // The header is filled in by hand and not verified. Mutated bytes would almost never carry
        // a valid tag, so sealing them here is what lets them reach the parser behind the
        // decryption.
        VerifiedHeader header;
        // The body is ciphertext plus a 16-byte tag: 10 input bytes give 26. The length is part of
        // the authenticated input, so it must be set before `aad` is computed.
        header.body_length = size + 16;
        std::vector<std::uint8_t> body(data, data + size);
        auto aad = lan_frame_auth_input(keys, d, header.request_id, header.nonce, header.body_length);
        Tag16 tag{};
        // Each direction has its own key, and the reader called below has to be the one for the
        // key that sealed the body.
        const Key32& key = d == Direction::kRequest ? keys.client_request_key : keys.server_response_key;
        if (!chacha20_poly1305_seal(key, header.nonce, aad, body, tag)) __builtin_trap();
        body.insert(body.end(), tag.begin(), tag.end());
        if (d == Direction::kRequest) {
          if (auto r = lan_server_read_request(keys, header, body)) check_request_round_trip(*r);
        } else {
          (void)lan_client_open_response(keys, header, body);
        }
      }
      break;
    }
    case 4: {
      auto v = json_read_strict(text);
      // Every reader below works on a parsed value, so text that is not strict JSON ends here.
      if (!v) return;
      (void)json_read_sync_scope(*v);
      (void)scope_patch_deserialize(*v);
      (void)selection_rule_deserialize(*v);
      (void)peer_info_deserialize(*v);
      (void)sync_pins_deserialize(*v);
      // One value goes to all the readers, whatever its shape, and they may refuse it. An accepted
      // change must also write back and read again as equal.
      if (auto c = sync_change_deserialize(*v)) {
        auto again = sync_change_deserialize(*json_read_strict(serialize_sync_change(*c)));
        if (!again || !(*again == *c)) __builtin_trap();
      }
      (void)sync_organization_deserialize(*v);
      (void)group_change_deserialize(*v);
      (void)sync_content_deserialize(*v);
      (void)sync_version_deserialize(*v);
      (void)annotation_change_deserialize(*v);
      (void)sync_file_deserialize(*v);
      (void)transfer_group_deserialize(*v);
      (void)file_reply_deserialize(*v);
      (void)live_text_deserialize(*v);
      (void)known_records_deserialize(*v);
      (void)json_value_to_json(*v);
      break;
    }
  }
}

}  // namespace tessmark::lan_sync
