// The window's transfer commands: send a path or a record to chosen devices, follow its
// progress, pause, resume or cancel it, and describe files before they are sent.
#include "commands/commands.h"
#include "lan_sync/session/transfer_service.h"
#include "lan_sync/lan_sync.h"
#include "storage/storage.h"

namespace tessmark::lan_sync {

namespace {

using commands::CommandResult;
using commands::Invocation;

// A record reference: {kind, id, group?} or [kind, id, group?].
std::expected<TransferRecordRef, std::string> xfer_record_from_json(const Json& value) {
  // All three start as JSON null, so a reference without a group and one with an explicit null
  // group end up the same: null passes the group check below and travels on in the result.
  Json kind, id, group;
  if (value.is_object()) {
    // Unknown fields are looked for before missing ones: {"kind": "ocr", "extra": 1} is answered
    // with the unknown field `extra`, not with the missing `id`.
    for (const auto& [key, v] : value.items())
      if (key != "kind" && key != "id" && key != "group")
        return std::unexpected("unknown field `" + key + "`, expected one of `kind`, `id`, `group`");
    if (!value.contains("kind")) return std::unexpected(std::string("missing field `kind`"));
    if (!value.contains("id")) return std::unexpected(std::string("missing field `id`"));
    kind = value["kind"];
    id = value["id"];
    if (value.contains("group")) group = value["group"];
  } else if (value.is_array()) {
    // The array form goes by position and only the group may be left out: ["ocr", "7"] is read
    // with a null group, while one element or four are refused by length.
    if (value.size() < 2)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct TransferRecord with 3 elements");
    if (value.size() > 3)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    kind = value[0];
    id = value[1];
    if (value.size() == 3) group = value[2];
  } else {
    return std::unexpected("invalid type: " + commands::json_type_name(value) + ", expected struct TransferRecord");
  }
  // From here both forms share the same checks, in the order kind, id, group; the first that fails
  // gives the answer.
  if (!kind.is_string()) return std::unexpected("invalid type: " + commands::json_type_name(kind) + ", expected a string");
  const std::string k = kind.get<std::string>();
  // The match is exact, so "OCR" is refused as an unknown variant.
  if (k != "ocr" && k != "paste" && k != "path")
    return std::unexpected("unknown variant `" + k + "`, expected one of `ocr`, `paste`, `path`");
  if (!id.is_string()) return std::unexpected("invalid type: " + commands::json_type_name(id) + ", expected a string");
  // Only the outer shape of the group is checked here; its contents are handed on as they came.
  if (!group.is_null() && !group.is_object() && !group.is_array())
    return std::unexpected("invalid type: " + commands::json_type_name(group) + ", expected struct TransferGroup");
  return TransferRecordRef{k, id.get<std::string>(), group};
}

// Success carries no data, so the window gets JSON null; a failure is answered with its text.
CommandResult xfer_answer(const LanStatus& done) {
  if (!done) return commands::error_text(done.error().text());
  return commands::Reply(Json(nullptr));
}

CommandResult transfer_lan_record(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(local_peer_id, inv.arg<std::string>("localPeerId"));
  TRY_ARG(raw, inv.arg<Json>("record"));
  // The record is read before targets and requestId are, so a malformed record is reported ahead
  // of a problem with either of them.
  auto record = xfer_record_from_json(raw);
  if (!record) return commands::error_text(inv.invalid_args_text("record", record.error()));
  TRY_ARG(targets, inv.arg<std::vector<std::string>>("targets"));
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  // Looked up without refusing the command when there is no storage: the job then gets a null
  // store. The local handle keeps the store alive while the job uses the raw pointer.
  auto store = inv.app().try_state<storage::StorageState>();
  return xfer_answer(lan_run_file_job(*state, store.get(), local_peer_id, *record, targets, request_id));
}

CommandResult transfer_lan_path(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(local_peer_id, inv.arg<std::string>("localPeerId"));
  TRY_ARG(path, inv.path_arg("path"));
  TRY_ARG(targets, inv.arg<std::vector<std::string>>("targets"));
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  // The same job routine as for a record, but with a path as its source and no store.
  return xfer_answer(lan_run_file_job(*state, nullptr, local_peer_id, path, targets, request_id));
}

CommandResult get_lan_file_transfer_progress(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(local_peer_id, inv.arg<std::string>("localPeerId"));
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  auto entry = lan_file_transfer_snapshot(*state, local_peer_id, request_id);
  // Two layers to unwrap: an error is answered as text, an empty entry as JSON null, and only a
  // present entry is serialized.
  if (!entry) return commands::error_text(entry.error().text());
  if (!*entry) return commands::Reply(Json(nullptr));
  return commands::Reply(lan_transfer_entry_json(**entry));
}

CommandResult set_lan_file_transfer_paused(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(local_peer_id, inv.arg<std::string>("localPeerId"));
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  TRY_ARG(paused, inv.arg<bool>("paused"));
  // The last two arguments are the paused and cancel flags: false for `paused` resumes the
  // transfer, and this command never cancels.
  return xfer_answer(lan_file_transfer_control(*state, local_peer_id, request_id, paused, false));
}

CommandResult cancel_lan_file_transfer(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(local_peer_id, inv.arg<std::string>("localPeerId"));
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  // Cancelling goes through the same control call as pausing, with paused false and the cancel
  // flag set.
  return xfer_answer(lan_file_transfer_control(*state, local_peer_id, request_id, false, true));
}

CommandResult describe_lan_paths(Invocation& inv) {
  TRY_ARG(paths, inv.arg<std::vector<std::string>>("paths"));
  // Works from the paths alone, with no sync state or peer id, so it does not depend on a session.
  auto described = lan_describe_paths(paths);
  if (!described) return commands::error_text(described.error().text());
  return commands::Reply(lan_file_descriptions_json(*described));
}

CommandResult describe_lan_files(Invocation& inv) {
  // Here the "state" argument is the storage state, not the LAN sync state that the transfer
  // commands above read under that name.
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  TRY_ARG(ids, inv.arg<std::vector<std::string>>("ids"));
  auto described = lan_describe_path_references(*store, ids);
  if (!described) return commands::error_text(described.error().text());
  return commands::Reply(lan_file_descriptions_json(*described));
}

}  // namespace

Result<void> register_lan_transfer_commands(commands::Dispatcher& dispatcher) {
  const std::pair<const char*, commands::Body> table[] = {
      {"transfer_lan_record", transfer_lan_record},
      {"transfer_lan_path", transfer_lan_path},
      {"get_lan_file_transfer_progress", get_lan_file_transfer_progress},
      {"set_lan_file_transfer_paused", set_lan_file_transfer_paused},
      {"cancel_lan_file_transfer", cancel_lan_file_transfer},
      {"describe_lan_paths", describe_lan_paths},
      {"describe_lan_files", describe_lan_files},
  };
  // Registration stops at the first failure and returns it; entries earlier in the table have been
  // registered by then.
  for (const auto& [name, body] : table)
    if (auto r = commands::register_command(dispatcher, name, body); !r) return r;
  return {};
}

}  // namespace tessmark::lan_sync
