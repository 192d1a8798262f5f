// The `Request` message: written form ("kind" first, members in declared order, optional
// members as null), strict reader of both forms, and the request body rules.
#include "lan_sync/wire/messages.h"

namespace tessmark::lan_sync {
namespace {

// Writes a Request variant as JSON text or as a sealed frame and reads it back. The variant index,
// the position in kKindNames, the row in kind_form and the case labels of read_kind are all the
// same number, so their orders must agree. Writing picks a write_members overload through
// std::visit; reading goes from tag to number to key table, and read_kind then takes the collected
// fields by position. The bytes of a file write stay out of the JSON: request_serialize passes
// them as an attachment and lan_server_read_request puts them back into the request.
constexpr std::string_view kKindNames[] = {
    "set_sending_rule", "auto_file_reserve", "auto_file_ready", "auto_file_failed", "file_control",
    "file_state", "live_text_update", "live_text_poll", "heartbeat", "file_begin", "file_write",
    "file_read", "file_received", "file_failed", "file_status", "join", "resume_join",
    "join_approved", "exchange_partial", "exchange", "transfer", "leave"};
// Only the count is checked here. Two swapped names would still compile, but requests would then
// go out under each other's tag.
static_assert(std::size(kKindNames) == std::variant_size_v<Request>);

// Writes the brackets and commas raw, because the elements are objects written straight to the
// underlying writer. An empty list gives [], and two changes give [a,b], since the comma is
// skipped at index 0.
bool write_changes(JsonObjectWriter& o, const std::vector<SyncChange>& changes) {
  BoundedJsonWriter& w = o.out();
  if (!(o.key("changes") && w.raw("["))) return false;
  for (std::size_t i = 0; i < changes.size(); ++i)
    if ((i && !w.raw(",")) || !sync_change_serialize(w, changes[i])) return false;
  return w.raw("]");
}

bool write_change(JsonObjectWriter& o, const SyncChange& change) {
  return o.key("change") && sync_change_serialize(o.out(), change);
}

// Each write_members overload expects "kind" to be written already and leaves the closing o.end()
// to the caller. Its names have to match the kind's row in kind_form, or the strict reader refuses
// what is written here.
bool write_members(JsonObjectWriter& o, const SetSendingRule& r) {
  return o.str_field("peer_id", r.peer_id) && o.key("selection") && serialize_selection_rule(o.out(), r.selection);
}
bool write_members(JsonObjectWriter& o, const AutoFileReserve& r) {
  return o.str_field("peer_id", r.peer_id) && write_changes(o, r.changes);
}
bool write_members(JsonObjectWriter& o, const AutoFileReady& r) {
  return o.str_field("peer_id", r.peer_id) && write_change(o, r.change);
}
bool write_members(JsonObjectWriter& o, const AutoFileFailed& r) {
  return o.str_field("peer_id", r.peer_id) && o.str_field("key", r.key) &&
         o.option_uint_field("selection_generation", r.selection_generation);
}
bool write_members(JsonObjectWriter& o, const FileControl& r) {
  return o.str_field("peer_id", r.peer_id) && o.str_field("key", r.key) && o.bool_field("paused", r.paused) &&
         o.bool_field("cancelled", r.cancelled);
}
// Works for any struct with peer_id and key. Three kinds consist of just this pair; FileRead and
// FileFailed write it first and then add their own last member.
template <class T>
bool write_peer_key(JsonObjectWriter& o, const T& r) {
  return o.str_field("peer_id", r.peer_id) && o.str_field("key", r.key);
}
bool write_members(JsonObjectWriter& o, const FileState& r) { return write_peer_key(o, r); }
bool write_members(JsonObjectWriter& o, const FileReceived& r) { return write_peer_key(o, r); }
bool write_members(JsonObjectWriter& o, const FileStatus& r) { return write_peer_key(o, r); }
bool write_members(JsonObjectWriter& o, const LiveTextUpdate& r) {
  return o.str_field("peer_id", r.peer_id) && o.uint_field("revision", r.revision) &&
         o.str_array_field("targets", r.targets) && o.str_field("text", r.text);
}
bool write_members(JsonObjectWriter& o, const LiveTextPoll& r) {
  return o.str_field("peer_id", r.peer_id) && o.uint_field("cursor", r.cursor);
}
bool write_members(JsonObjectWriter& o, const Heartbeat& r) { return o.str_field("peer_id", r.peer_id); }
bool write_members(JsonObjectWriter& o, const Leave& r) { return o.str_field("peer_id", r.peer_id); }
bool write_members(JsonObjectWriter& o, const FileBegin& r) {
  return o.str_field("peer_id", r.peer_id) && o.key("file") && sync_file_serialize(o.out(), r.file) &&
         o.option_str_field("transfer_key", r.transfer_key);
}
// The data member is left out on purpose of the JSON: only its hash, offset and key are written,
// so request_json on a FileWrite gives text without the file bytes.
bool write_members(JsonObjectWriter& o, const FileWrite& r) {
  return o.str_field("peer_id", r.peer_id) && o.str_field("sha256", r.sha256) &&
         o.uint_field("offset", r.offset) && o.option_str_field("transfer_key", r.transfer_key);
}
bool write_members(JsonObjectWriter& o, const FileRead& r) {
  return write_peer_key(o, r) && o.uint_field("offset", r.offset);
}
// The error travels as its text form, which read_kind turns back into a LanError with
// LanError::parse.
bool write_members(JsonObjectWriter& o, const FileFailed& r) {
  return write_peer_key(o, r) && o.str_field("error", r.error.text());
}
bool write_members(JsonObjectWriter& o, const Join& r) { return o.str_field("name", r.name); }
bool write_members(JsonObjectWriter& o, const ResumeJoin& r) {
  return o.str_field("name", r.name) && o.str_field("device_id", r.device_id) &&
         o.str_field("peer_id", r.peer_id) && json_write_known_field(o, r.known);
}
bool write_members(JsonObjectWriter& o, const JoinApproved& r) {
  return o.str_field("name", r.name) && json_write_sync_scope_field(o, r.scope) &&
         json_write_id_name_list(o, "members", r.members);
}
bool write_members(JsonObjectWriter& o, const ExchangePartial& r) {
  return o.str_field("peer_id", r.peer_id) && o.uint_field("sequence", r.sequence) &&
         o.uint_field("cursor", r.cursor) && write_changes(o, r.changes);
}
// The first four members equal those of ExchangePartial, which lets read_kind read both kinds in
// one case and add the last two for this one.
bool write_members(JsonObjectWriter& o, const Exchange& r) {
  return o.str_field("peer_id", r.peer_id) && o.uint_field("sequence", r.sequence) &&
         o.uint_field("cursor", r.cursor) && write_changes(o, r.changes) &&
         json_write_interval_seconds_field(o, r.interval_seconds) && json_write_scope_patch_field(o, r.scope);
}
bool write_members(JsonObjectWriter& o, const Transfer& r) {
  return o.str_field("peer_id", r.peer_id) && o.str_array_field("targets", r.targets) && write_change(o, r.change);
}

// ---------------------------------------------------------------- reading

// Key tables per kind, in declared order, and how many trailing members the array form may
// leave off.
struct KindForm {
  std::vector<std::string_view> keys;
  // Counted from the end of keys, so an optional member can be left off the array form only if no
  // required member follows it.
  std::size_t optional_tail = 0;
};

// The table is a function-local static, so the returned reference stays valid for the KindReader
// that keeps it. The index is not range-checked; it has to come from kind_from_value, which yields
// only positions in kKindNames. A new kind needs its row at the same position as its name.
const KindForm& kind_form(std::size_t kind) {
  static const KindForm kForms[] = {
      {{"peer_id", "selection"}},
      {{"peer_id", "changes"}},
      {{"peer_id", "change"}},
      {{"peer_id", "key", "selection_generation"}, 1},
      {{"peer_id", "key", "paused", "cancelled"}},
      {{"peer_id", "key"}},
      {{"peer_id", "revision", "targets", "text"}},
      {{"peer_id", "cursor"}},
      {{"peer_id"}},
      {{"peer_id", "file", "transfer_key"}, 1},
      {{"peer_id", "sha256", "offset", "transfer_key"}, 1},
      {{"peer_id", "key", "offset"}},
      {{"peer_id", "key"}},
      {{"peer_id", "key", "error"}},
      {{"peer_id", "key"}},
      {{"name"}},
      {{"name", "device_id", "peer_id", "known"}},
      {{"name", "scope", "members"}},
      {{"peer_id", "sequence", "cursor", "changes"}},
      {{"peer_id", "sequence", "cursor", "changes", "interval_seconds", "scope"}},
      {{"peer_id", "targets", "change"}},
      {{"peer_id"}},
  };
  return kForms[kind];
}

// Reads the kind's members from the collected fields. Required members are every member
// but the optional ones named below.
class KindReader {
 public:
  // Keeps references, not copies, so the fields and the form must outlive the reader. In
  // request_deserialize both do, as the reader is a temporary of the read_kind call.
  explicit KindReader(const RecordFields& f, const KindForm& form) : f_(f), form_(form) {}

  // Gives the bare entry, which may be null for a missing member. It is meant for optional
  // members, whose callers handle null themselves.
  const JsonValue* field(std::size_t i) const { return f_[i]; }
  // A success always holds a pointer that passed json_require, so the typed readers below
  // dereference twice, once for the result and once for the pointer. The index also selects the
  // key name, so a failure reports the right member.
  LanResult<const JsonValue*> required(std::size_t i) const {
    if (auto ok = json_require(f_[i], form_.keys[i]); !ok) return std::unexpected(ok.error());
    return f_[i];
  }
  LanResult<std::string> str(std::size_t i) const {
    auto v = required(i);
    if (!v) return std::unexpected(v.error());
    return json_take_string(**v, form_.keys[i]);
  }
  LanResult<std::uint64_t> u64(std::size_t i) const {
    auto v = required(i);
    if (!v) return std::unexpected(v.error());
    return json_take_u64(**v, form_.keys[i]);
  }
  LanResult<bool> boolean(std::size_t i) const {
    auto v = required(i);
    if (!v) return std::unexpected(v.error());
    return json_take_bool(**v, form_.keys[i]);
  }
  LanResult<std::vector<std::string>> strings(std::size_t i) const {
    auto v = required(i);
    if (!v) return std::unexpected(v.error());
    return json_take_string_list(**v, form_.keys[i]);
  }
  LanResult<SyncChange> change(std::size_t i) const {
    auto v = required(i);
    if (!v) return std::unexpected(v.error());
    return sync_change_deserialize(**v);
  }
  LanResult<std::vector<SyncChange>> changes(std::size_t i) const {
    auto v = required(i);
    if (!v) return std::unexpected(v.error());
    return sync_change_list_deserialize(**v, form_.keys[i]);
  }

 private:
  const RecordFields& f_;
  const KindForm& form_;
};

// Positions passed to r follow the kind's row in kind_form. The type of the returned struct
// selects the variant alternative, so each case must return the struct that belongs to its number.
// A failed read returns at once, and a partly filled message never gets out.
LanResult<Request> read_kind(std::size_t kind, const KindReader& r) {
  switch (kind) {
    case 0: {
      SetSendingRule m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      const JsonValue* v;
      LAN_TRY_ASSIGN(v, r.required(1));
      LAN_TRY_ASSIGN(m.selection, selection_rule_deserialize(*v));
      return m;
    }
    case 1: {
      AutoFileReserve m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      LAN_TRY_ASSIGN(m.changes, r.changes(1));
      return m;
    }
    case 2: {
      AutoFileReady m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      LAN_TRY_ASSIGN(m.change, r.change(1));
      return m;
    }
    case 3: {
      AutoFileFailed m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      LAN_TRY_ASSIGN(m.key, r.str(1));
      // Uses field instead of required, so a generation that is missing reaches the optional
      // reader as a null pointer instead of failing the request.
      LAN_TRY_ASSIGN(m.selection_generation, json_take_opt_u64(r.field(2), "selection_generation"));
      return m;
    }
    case 4: {
      FileControl m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      LAN_TRY_ASSIGN(m.key, r.str(1));
      LAN_TRY_ASSIGN(m.paused, r.boolean(2));
      LAN_TRY_ASSIGN(m.cancelled, r.boolean(3));
      return m;
    }
    // These three kinds share the same two members and differ only in the struct returned, so the
    // number has to be tested again after reading.
    case 5: case 12: case 14: {
      std::string peer, key;
      LAN_TRY_ASSIGN(peer, r.str(0));
      LAN_TRY_ASSIGN(key, r.str(1));
      if (kind == 5) return FileState{peer, key};
      if (kind == 12) return FileReceived{peer, key};
      return FileStatus{peer, key};
    }
    case 6: {
      LiveTextUpdate m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      LAN_TRY_ASSIGN(m.revision, r.u64(1));
      LAN_TRY_ASSIGN(m.targets, r.strings(2));
      LAN_TRY_ASSIGN(m.text, r.str(3));
      return m;
    }
    case 7: {
      LiveTextPoll m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      LAN_TRY_ASSIGN(m.cursor, r.u64(1));
      return m;
    }
    case 8: case 21: {
      std::string peer;
      LAN_TRY_ASSIGN(peer, r.str(0));
      if (kind == 8) return Heartbeat{peer};
      return Leave{peer};
    }
    case 9: {
      FileBegin m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      const JsonValue* v;
      LAN_TRY_ASSIGN(v, r.required(1));
      LAN_TRY_ASSIGN(m.file, sync_file_deserialize(*v));
      LAN_TRY_ASSIGN(m.transfer_key, json_take_opt_string(r.field(2), "transfer_key"));
      return m;
    }
    case 10: {
      FileWrite m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      LAN_TRY_ASSIGN(m.sha256, r.str(1));
      LAN_TRY_ASSIGN(m.offset, r.u64(2));
      LAN_TRY_ASSIGN(m.transfer_key, json_take_opt_string(r.field(3), "transfer_key"));
      return m;
    }
    case 11: {
      FileRead m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      LAN_TRY_ASSIGN(m.key, r.str(1));
      LAN_TRY_ASSIGN(m.offset, r.u64(2));
      return m;
    }
    case 13: {
      FileFailed m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      LAN_TRY_ASSIGN(m.key, r.str(1));
      std::string error;
      LAN_TRY_ASSIGN(error, r.str(2));
      // Not wrapped in LAN_TRY_ASSIGN: a missing or non-string member has already failed above,
      // and the wording of the error does not fail the read.
      m.error = LanError::parse(error);
      return m;
    }
    case 15: {
      Join m;
      LAN_TRY_ASSIGN(m.name, r.str(0));
      return m;
    }
    case 16: {
      ResumeJoin m;
      LAN_TRY_ASSIGN(m.name, r.str(0));
      LAN_TRY_ASSIGN(m.device_id, r.str(1));
      LAN_TRY_ASSIGN(m.peer_id, r.str(2));
      const JsonValue* v;
      LAN_TRY_ASSIGN(v, r.required(3));
      LAN_TRY_ASSIGN(m.known, known_records_deserialize(*v));
      return m;
    }
    case 17: {
      JoinApproved m;
      LAN_TRY_ASSIGN(m.name, r.str(0));
      const JsonValue* v;
      LAN_TRY_ASSIGN(v, r.required(1));
      LAN_TRY_ASSIGN(m.scope, json_read_sync_scope(*v));
      LAN_TRY_ASSIGN(v, r.required(2));
      LAN_TRY_ASSIGN(m.members, peer_info_deserialize(*v));
      return m;
    }
    case 18: case 19: {
      std::string peer;
      std::uint64_t sequence, cursor;
      std::vector<SyncChange> changes;
      LAN_TRY_ASSIGN(peer, r.str(0));
      LAN_TRY_ASSIGN(sequence, r.u64(1));
      LAN_TRY_ASSIGN(cursor, r.u64(2));
      LAN_TRY_ASSIGN(changes, r.changes(3));
      // An ExchangePartial returns here, so peer and changes are moved from just once on either
      // path; the line below runs only for kind 19.
      if (kind == 18) return ExchangePartial{std::move(peer), sequence, cursor, std::move(changes)};
      Exchange m{std::move(peer), sequence, cursor, std::move(changes), std::nullopt, std::nullopt};
      LAN_TRY_ASSIGN(m.interval_seconds, json_take_opt_u32(r.field(4), "interval_seconds"));
      // scope_patch_deserialize takes a reference, so the absent case must be ruled out before the
      // dereference. A missing or null scope leaves m.scope empty.
      if (!json_absent_or_null(r.field(5))) LAN_TRY_ASSIGN(m.scope, scope_patch_deserialize(*r.field(5)));
      return m;
    }
    case 20: {
      Transfer m;
      LAN_TRY_ASSIGN(m.peer_id, r.str(0));
      LAN_TRY_ASSIGN(m.targets, r.strings(1));
      LAN_TRY_ASSIGN(m.change, r.change(2));
      return m;
    }
  }
  // The cases cover 0 to 21, the full range kind_from_value can return, so this is reached only by
  // a number without a case, such as a newly added kind.
  return lan_fail_described("unknown request kind");
}

// The position of the exact, case-sensitive match becomes the kind number: "heartbeat" gives 8 and
// "leave" gives 21.
LanResult<std::size_t> kind_from_value(const JsonValue& tag) {
  if (tag.type != JsonValue::Type::kString) return lan_fail_described("invalid type for \"kind\": expected a string");
  for (std::size_t i = 0; i < std::size(kKindNames); ++i)
    if (kKindNames[i] == tag.text) return i;
  return lan_fail_described("unknown request kind \"" + tag.text + "\"");
}

}  // namespace

// The view points into the constant name table, so it stays valid after the request is gone.
std::string_view request_kind_name(const Request& request) { return kKindNames[request.index()]; }

LanResult<std::string> request_json(const Request& request, std::uint64_t budget) {
  BoundedJsonWriter w(budget);
  JsonObjectWriter o(w);
  bool ok = o.str_field("kind", request_kind_name(request)) &&
            std::visit([&](const auto& m) { return write_members(o, m); }, request) && o.end();
  if (!ok) return lan_fail(json_write_failure(w));
  return std::string(w.text());
}

LanResult<SealedFrame> request_serialize(const LanSessionKeys& keys, const RequestId& id, const Request& request,
                                         const std::optional<Nonce12>& fixed_nonce) {
  const auto* write = std::get_if<FileWrite>(&request);
  std::span<const std::uint8_t> attachment;
  // This is a view of the request's own bytes, so the request must stay unchanged until the body
  // is sealed. For other kinds the span stays empty and takes nothing from the budget.
  if (write) attachment = write->data;
  // Checked before the size is subtracted from kJsonBudget, because size_t arithmetic would wrap
  // to a huge budget if the size were the larger of the two.
  if (attachment.size() > kMaxAttachment) return lan_fail(LanFailure::kFileInvalid);
  // Text and attachment share one budget: each attached byte leaves one less for the JSON.
  BoundedJsonWriter w(kJsonBudget - attachment.size());
  JsonObjectWriter o(w);
  bool ok = o.str_field("kind", request_kind_name(request)) &&
            std::visit([&](const auto& m) { return write_members(o, m); }, request) && o.end();
  if (!ok) return lan_fail(json_write_failure(w));
  // The attachment flag follows the kind, not the size, so a FileWrite with zero bytes is still
  // marked as carrying one, as lan_server_read_request demands. The writer is moved from here and
  // must not be used afterwards.
  return lan_seal_body(keys, Direction::kRequest, id, std::move(w), write != nullptr, attachment, fixed_nonce);
}

LanResult<Request> request_deserialize(std::string_view json) {
  JsonValue v;
  LAN_TRY_ASSIGN(v, json_read_strict(json));
  std::size_t kind;
  if (v.type == JsonValue::Type::kObject) {
    const JsonValue* tag = nullptr;
    // The loop does not stop at the first match, so a repeated tag fails instead of one of the two
    // being chosen silently.
    for (const auto& [name, value] : v.members) {
      if (name != "kind") continue;
      if (tag != nullptr) return lan_fail_described("duplicate member \"kind\"");
      tag = &value;
    }
    if (tag == nullptr) return lan_fail_described("missing member \"kind\"");
    LAN_TRY_ASSIGN(kind, kind_from_value(*tag));
  } else if (v.type == JsonValue::Type::kArray) {
    if (v.items.empty()) return lan_fail_described("empty request array");
    LAN_TRY_ASSIGN(kind, kind_from_value(v.items[0]));
  } else {
    return lan_fail_described("a request must be an object or an array");
  }
  const KindForm& form = kind_form(kind);
  RecordFields f;
  // The fourth argument is the smallest member count. For file_write it is 4 - 1 = 3, so the array
  // form may end after offset; for exchange it is 6 - 0 = 6, so the array form must fill both
  // optional places, with null if need be.
  LAN_TRY_ASSIGN(f, json_tagged_fields(v, kKindNames[kind], form.keys, form.keys.size() - form.optional_tail, "kind"));
  return read_kind(kind, KindReader(f, form));
}

// The body has to be opened first, since the JSON text and the attachment come out of that step.
// Its failures are passed on as they are, while a failure to parse the request is reduced to
// kInvalidMessage and loses its description.
LanResult<Request> lan_server_read_request(const LanSessionKeys& keys, const VerifiedHeader& header,
                                           std::span<std::uint8_t> body) {
  OpenedBody opened;
  LAN_TRY_ASSIGN(opened, lan_open_body(keys, Direction::kRequest, header, body));
  auto request = request_deserialize(opened.json);
  if (!request) return lan_fail(LanFailure::kInvalidMessage);
  auto* write = std::get_if<FileWrite>(&*request);
  // Kind and attachment must agree in both directions: a file_write without an attachment is
  // refused, and so is a heartbeat with one.
  if ((write != nullptr) != opened.has_attachment) return lan_fail(LanFailure::kInvalidMessage);
  // The bytes are copied into the request, which is returned after opened has gone out of scope.
  if (write) write->data.assign(opened.attachment.begin(), opened.attachment.end());
  return request;
}

}  // namespace tessmark::lan_sync
