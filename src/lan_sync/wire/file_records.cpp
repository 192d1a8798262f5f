// File descriptions, receipts, file replies, live texts and known-record pairs: written
// forms and strict readers.
#include "lan_sync/wire/records.h"

namespace tessmark::lan_sync {
namespace {

// Writes file and sync records as JSON through a bounded writer and reads them back from parsed
// values. Each object reader gets its members through a key table, where f[i] belongs to entry i,
// so the order of a table and the indexes in its reader must change together. Readers check that
// required members are present before dereferencing them, and the first failure ends the whole
// read. Writers stop at the first step that fails and return false, which can leave partial text
// in the writer.
constexpr std::string_view kFileKeys[] = {"name", "size", "sha256"};
// The optional "error" stands last, so the reader's loop can require the first three entries and
// pass over it.
constexpr std::string_view kReceiptKeys[] = {"peerId", "bytes", "complete", "error"};
constexpr std::string_view kReplyKeys[] = {"offset", "receipts", "paused", "cancelled"};
constexpr std::string_view kLiveTextKeys[] = {"version", "text", "sourcePeerId", "sourceName"};

}  // namespace

bool sync_file_serialize(BoundedJsonWriter& w, const SyncFile& file) {
  JsonObjectWriter o(w);
  return o.str_field("name", file.name) && o.uint_field("size", file.size) &&
         o.str_field("sha256", file.sha256) && o.end();
}

LanResult<SyncFile> sync_file_deserialize(const JsonValue& v) {
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "SyncFile", kFileKeys, 3));
  // After this loop f[0] to f[2] may be dereferenced, because a missing member has already ended
  // the read.
  for (std::size_t i = 0; i < 3; ++i) LAN_TRY(json_require(f[i], kFileKeys[i]));
  SyncFile file;
  LAN_TRY_ASSIGN(file.name, json_take_string(*f[0], "name"));
  LAN_TRY_ASSIGN(file.size, json_take_u64(*f[1], "size"));
  LAN_TRY_ASSIGN(file.sha256, json_take_string(*f[2], "sha256"));
  return file;
}

bool file_reply_serialize(BoundedJsonWriter& w, const FileReply& reply) {
  JsonObjectWriter o(w);
  // The array brackets are written raw, around the object writer, so this function must place the
  // commas between elements itself.
  if (!(o.uint_field("offset", reply.offset) && o.key("receipts") && w.raw("["))) return false;
  for (std::size_t i = 0; i < reply.receipts.size(); ++i) {
    const auto& r = reply.receipts[i];
    // A comma goes before each element but the first: three receipts get two commas, and an empty
    // list stays [].
    if (i && !w.raw(",")) return false;
    // The nested writer shares w with the outer one, so its object must be ended before the next
    // comma or the closing bracket is written.
    JsonObjectWriter ro(w);
    if (!(ro.str_field("peerId", r.peer_id) && ro.uint_field("bytes", r.bytes) &&
          ro.bool_field("complete", r.complete) && ro.option_error_field("error", r.error) && ro.end()))
      return false;
  }
  return w.raw("]") && o.bool_field("paused", reply.paused) &&
         o.bool_field("cancelled", reply.cancelled) && o.end();
}

LanResult<std::vector<FileReceipt>> file_receipt_deserialize(const JsonValue& v) {
  if (v.type != JsonValue::Type::kArray) return lan_fail_described("invalid type for \"receipts\": expected an array");
  std::vector<FileReceipt> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    RecordFields f;
    LAN_TRY_ASSIGN(f, json_record_fields(item, "FileReceipt", kReceiptKeys, 4));
    // Only three members are required; f[3] is handed on below as a pointer, not dereferenced,
    // since "error" may be absent.
    for (std::size_t i = 0; i < 3; ++i) LAN_TRY(json_require(f[i], kReceiptKeys[i]));
    FileReceipt r;
    LAN_TRY_ASSIGN(r.peer_id, json_take_string(*f[0], "peerId"));
    LAN_TRY_ASSIGN(r.bytes, json_take_u64(*f[1], "bytes"));
    LAN_TRY_ASSIGN(r.complete, json_take_bool(*f[2], "complete"));
    LAN_TRY_ASSIGN(r.error, json_take_opt_lan_error(f[3], "error"));
    out.push_back(std::move(r));
  }
  return out;
}

LanResult<std::optional<FileReply>> file_reply_deserialize(const JsonValue& v) {
  // A JSON null is a successful read of no reply, which callers must tell apart from a failed
  // read.
  if (v.is_null()) return std::optional<FileReply>{};
  RecordFields f;
  LAN_TRY_ASSIGN(f, json_record_fields(v, "FileReply", kReplyKeys, 2));
  for (std::size_t i = 0; i < 2; ++i) LAN_TRY(json_require(f[i], kReplyKeys[i]));
  FileReply reply;
  LAN_TRY_ASSIGN(reply.offset, json_take_u64(*f[0], "offset"));
  LAN_TRY_ASSIGN(reply.receipts, file_receipt_deserialize(*f[1]));
  // The two flags are passed as pointers with false as the default, so a reply without them reads
  // as neither paused nor cancelled.
  LAN_TRY_ASSIGN(reply.paused, json_take_defaulted_bool(f[2], "paused", false));
  LAN_TRY_ASSIGN(reply.cancelled, json_take_defaulted_bool(f[3], "cancelled", false));
  return std::optional<FileReply>(std::move(reply));
}

bool live_text_serialize(BoundedJsonWriter& w, const LiveText& t) {
  JsonObjectWriter o(w);
  return o.uint_field("version", t.version) && o.str_field("text", t.text) &&
         o.str_field("sourcePeerId", t.source_peer_id) && o.str_field("sourceName", t.source_name) &&
         o.end();
}

LanResult<std::vector<LiveText>> live_text_deserialize(const JsonValue& v) {
  if (v.type != JsonValue::Type::kArray) return lan_fail_described("invalid type for \"liveTexts\": expected an array");
  std::vector<LiveText> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    RecordFields f;
    LAN_TRY_ASSIGN(f, json_record_fields(item, "LiveText", kLiveTextKeys, 4));
    for (std::size_t i = 0; i < 4; ++i) LAN_TRY(json_require(f[i], kLiveTextKeys[i]));
    LiveText t;
    LAN_TRY_ASSIGN(t.version, json_take_u64(*f[0], "version"));
    LAN_TRY_ASSIGN(t.text, json_take_string(*f[1], "text"));
    LAN_TRY_ASSIGN(t.source_peer_id, json_take_string(*f[2], "sourcePeerId"));
    LAN_TRY_ASSIGN(t.source_name, json_take_string(*f[3], "sourceName"));
    out.push_back(std::move(t));
  }
  return out;
}

// Adds the "known" member to an object the caller has already opened and must still end. Each
// record becomes a two-element array, [key, kind name], rather than an object.
bool json_write_known_field(JsonObjectWriter& o, std::span<const KnownRecord> known) {
  BoundedJsonWriter& w = o.out();
  if (!(o.key("known") && w.raw("["))) return false;
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i && !w.raw(",")) return false;
    if (!(w.raw("[") && w.string(known[i].key) && w.raw(",") &&
          w.string(sync_record_kind_name(known[i].kind)) && w.raw("]")))
      return false;
  }
  return w.raw("]");
}

LanResult<std::vector<KnownRecord>> known_records_deserialize(const JsonValue& v) {
  if (v.type != JsonValue::Type::kArray) return lan_fail_described("invalid type for \"known\": expected an array");
  std::vector<KnownRecord> out;
  out.reserve(v.items.size());
  for (const auto& pair : v.items) {
    // The exact size check keeps the two index reads below in range and also refuses a pair with a
    // third element.
    if (pair.type != JsonValue::Type::kArray || pair.items.size() != 2)
      return lan_fail_described("invalid known record: expected [key, kind]");
    KnownRecord record;
    LAN_TRY_ASSIGN(record.key, json_take_string(pair.items[0], "known key"));
    std::string kind;
    LAN_TRY_ASSIGN(kind, json_take_string(pair.items[1], "known kind"));
    // A kind name that fails to convert fails the whole list, not just its pair. Duplicate keys
    // are kept as they come.
    LAN_TRY_ASSIGN(record.kind, sync_record_kind_from_name(kind));
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace tessmark::lan_sync
