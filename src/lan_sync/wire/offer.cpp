// Pairing offer and client message: written form, strict readers, equality.
#include "lan_sync/wire/offer.h"

namespace tessmark::lan_sync {
namespace {

// Turns a pairing offer, and the client message that may carry it, into JSON text and back, and
// compares offers. Writers chain their calls with &&, so the first failed write ends the chain and
// client_message_json turns it into one error. Readers parse the whole text, find the "kind" tag,
// and only then collect fields with that kind's key table; a nested offer goes through
// offer_deserialize. The tables serve only the readers, which index fields by table position,
// while the writers spell the names again, so a changed member has to change in both.
constexpr std::string_view kOfferKeys[] = {"roomId", "name", "scope", "members"};
constexpr std::string_view kOfferMessageKeys[] = {"offer"};
constexpr std::string_view kGrantKeys[] = {"invitation", "offer"};

bool write_offer_object(BoundedJsonWriter& w, const Offer& offer) {
  JsonObjectWriter o(w);
  return o.str_field("roomId", offer.room_id) && o.str_field("name", offer.name) &&
         json_write_sync_scope_field(o, offer.scope) && json_write_id_name_list(o, "members", offer.members) &&
         o.end();
}

}  // namespace

// Leaves the caller's object open: the nested object is written and closed on the same underlying
// writer, and the caller still has to call end().
bool offer_serialize(JsonObjectWriter& o, const Offer& offer) {
  return o.key("offer") && write_offer_object(o.out(), offer);
}

LanResult<Offer> offer_deserialize(const JsonValue& v) {
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "Offer", kOfferKeys, 4));
  // The entries of f are pointers in kOfferKeys order, so all four are required here before they
  // are dereferenced below.
  for (std::size_t i = 0; i < 4; ++i) LAN_TRY(json_require(f[i], kOfferKeys[i]));
  Offer offer;
  LAN_TRY_ASSIGN(offer.room_id, json_take_string(*f[0], "roomId"));
  LAN_TRY_ASSIGN(offer.name, json_take_string(*f[1], "name"));
  LAN_TRY_ASSIGN(offer.scope, json_read_sync_scope(*f[2]));
  LAN_TRY_ASSIGN(offer.members, peer_info_deserialize(*f[3]));
  return offer;
}

LanResult<std::string> client_message_json(const ClientMessage& message) {
  BoundedJsonWriter w(kUnboundedBudget);
  JsonObjectWriter o(w);
  bool ok = true;
  switch (message.kind) {
    case ClientMessageKind::kOffer:
      ok = o.str_field("kind", "offer") && message.offer && offer_serialize(o, *message.offer);
      break;
    case ClientMessageKind::kGrant:
      ok = o.str_field("kind", "grant") && o.str_field("invitation", message.invitation) && message.offer &&
           offer_serialize(o, *message.offer);
      break;
    case ClientMessageKind::kCancel:
      ok = o.str_field("kind", "cancel");
      break;
  }
  // A false ok has two causes. A grant or offer message without its offer stops at the
  // message.offer test, so it reports kInvalidMessage; otherwise the writer supplies the reason.
  if (!(ok && o.end())) return lan_fail(message.offer || message.kind == ClientMessageKind::kCancel
                                            ? json_write_failure(w)
                                            : LanError(LanFailure::kInvalidMessage));
  return std::string(w.text());
}

LanResult<ClientMessage> client_message_deserialize(std::string_view json) {
  JsonValue v;
  LAN_TRY_ASSIGN(v, json_read_strict(json));
  const JsonValue* tag = nullptr;
  if (v.type == JsonValue::Type::kObject) {
    // The tag decides which key table applies, so it is looked up before any fields are collected,
    // and the loop runs past the first match to catch a second one.
    for (const auto& [name, value] : v.members) {
      if (name != "kind") continue;
      if (tag != nullptr) return lan_fail_described("duplicate member \"kind\"");
      tag = &value;
    }
    if (tag == nullptr) return lan_fail_described("missing member \"kind\"");
  } else if (v.type == JsonValue::Type::kArray) {
    if (v.items.empty()) return lan_fail_described("empty client message array");
    tag = &v.items[0];
  } else {
    return lan_fail_described("a client message must be an object or an array");
  }
  if (tag->type != JsonValue::Type::kString) return lan_fail_described("invalid type for \"kind\"");
  ClientMessage message;
  if (tag->text == "cancel") {
    // Held members are ignored for a cancel; the positional form carries none.
    if (v.type == JsonValue::Type::kArray && v.items.size() != 1) return lan_fail_described("invalid length for cancel");
    message.kind = ClientMessageKind::kCancel;
    return message;
  }
  RecordFields f;
  if (tag->text == "offer") {
    message.kind = ClientMessageKind::kOffer;
    LAN_TRY_ASSIGN(f, json_tagged_fields(v, "offer", kOfferMessageKeys, 1, "kind"));
    LAN_TRY(json_require(f[0], "offer"));
    LAN_TRY_ASSIGN(message.offer, offer_deserialize(*f[0]));
    return message;
  }
  if (tag->text == "grant") {
    message.kind = ClientMessageKind::kGrant;
    LAN_TRY_ASSIGN(f, json_tagged_fields(v, "grant", kGrantKeys, 2, "kind"));
    LAN_TRY(json_require(f[0], "invitation"));
    LAN_TRY(json_require(f[1], "offer"));
    LAN_TRY_ASSIGN(message.invitation, json_take_string(*f[0], "invitation"));
    LAN_TRY_ASSIGN(message.offer, offer_deserialize(*f[1]));
    return message;
  }
  return lan_fail_described("unknown client message kind \"" + tag->text + "\"");
}

// Reads n entries of both lists without a bounds check, so n must not exceed either size. Entries
// are compared by position: the same peers in another order are unequal.
bool string_pair_slices_eq(const std::vector<PeerInfo>& a, const std::vector<PeerInfo>& b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (a[i].id != b[i].id || a[i].name != b[i].name) return false;
  return true;
}

bool offer_eq(const Offer& a, const Offer& b) {
  return a.room_id == b.room_id && a.name == b.name && sync_scope_eq(a.scope, b.scope) &&
         a.members.size() == b.members.size() && string_pair_slices_eq(a.members, b.members, a.members.size());
}

}  // namespace tessmark::lan_sync
