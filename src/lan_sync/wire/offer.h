// The pairing offer and the inviting side's client message as the invited side reads them,
// with the equality that decides whether an offer changed.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_sync/wire/records.h"

namespace tessmark::lan_sync {

struct Offer {
  std::string room_id;
  std::string name;
  SyncScope scope;
  std::vector<PeerInfo> members;  // order matters
  bool operator==(const Offer&) const = default;
};

enum class ClientMessageKind : std::uint8_t { kOffer = 0, kGrant = 1, kCancel = 2 };

struct ClientMessage {
  ClientMessageKind kind = ClientMessageKind::kCancel;
  std::string invitation;       // grant only: the invitation link
  std::optional<Offer> offer;   // offer and grant
  bool operator==(const ClientMessage&) const = default;
};

// Writes the member "offer" and the offer object ("roomId", "name", "scope", "members").
bool offer_serialize(JsonObjectWriter& o, const Offer& offer);
LanResult<Offer> offer_deserialize(const JsonValue& v);
// "kind" first, then the kind's members; the pairing channel seals the text.
LanResult<std::string> client_message_json(const ClientMessage& message);
// Strict reading of a whole message; "cancel" ignores any other members.
LanResult<ClientMessage> client_message_deserialize(std::string_view json);

bool string_pair_slices_eq(const std::vector<PeerInfo>& a, const std::vector<PeerInfo>& b, std::size_t n);
bool offer_eq(const Offer& a, const Offer& b);

}  // namespace tessmark::lan_sync
