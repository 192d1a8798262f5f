// The AI history commands: strict argument decoding on the task, the store work on the
// blocking pool through records/, the store error's display text as the answer. Resolving
// changes and keeping a cleanup record tell LAN sync and the main window afterwards.
#include <fstream>
#include <set>

#include "ai_history/ai_history.h"
#include "app/app_context.h"
#include "commands/commands.h"
#include "lan_sync/lan_sync.h"
#include "records/record_ai.h"
#include "records/records.h"
#include "storage/storage.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::ai_history {

namespace {

using commands::CommandResult;
using commands::Invocation;
using Decoded = std::expected<Json, std::string>;

// Builds the one wording for a rejected argument. `key` is the top-level argument name, so a fault
// inside a nested field is still reported under `filter`, `targets` or `aiReview`, with the
// field-level detail in `cause`.
std::string invalid_args(const Invocation& inv, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + inv.command() + "`: " + cause;
}

// Shared ending of the commands that reply with JSON. get_ai_cleanup_image replies with bytes and
// repeats the error half itself, so a change to how store errors are shown has to be made in both
// places.
CommandResult answer(const storage::StorageResult<Json>& result) {
  if (!result) return commands::error_text(storage::storage_error_into_string(result.error()));
  return commands::Reply(*result);
}

// ---- struct readers: an object with exactly the known keys, or the positional array ----

// The fields of a struct argument by position; absent ones stay null.
std::expected<std::vector<Json>, std::string> struct_fields(const Json& value, std::string_view name,
                                                            const std::vector<std::string_view>& keys,
                                                            bool exact_length) {
  // Starting from null makes an absent field look the same as an explicit null in the result.
  // Callers that must tell them apart go back to `value`, as `given` in decode_filter and the
  // required-key loop in decode_target do.
  std::vector<Json> fields(keys.size(), Json(nullptr));
  std::vector<bool> present(keys.size(), false);
  if (value.is_array()) {
    // Too many elements are refused in either mode; too few only with `exact_length`. For the
    // seven filter keys `[1, 2]` fills two fields and leaves five null, while an edit target must
    // bring all six elements.
    if (value.size() > keys.size() || (exact_length && value.size() != keys.size()))
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(name) + " with " + std::to_string(keys.size()) + " elements");
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = value[i];
    return fields;
  }
  if (!value.is_object())
    return std::unexpected("invalid type: " + commands::json_type_name(value) + ", expected struct " +
                           std::string(name));
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto at = std::find(keys.begin(), keys.end(), it.key());
    if (at == keys.end()) return std::unexpected("unknown field `" + it.key() + "`");
    // The key's place in `keys` is the field's index, so the object and positional forms come out
    // alike: `limit` lands in slot 4 of a filter however the object is ordered.
    fields[at - keys.begin()] = it.value();
  }
  return fields;
}

// An integer field: JSON integers only, in the type's range.
template <class T>
std::expected<std::optional<T>, std::string> integer_field(const Json& value, bool nullable) {
  // Two layers: the outer expected carries the refusal, the inner optional a permitted null. With
  // `nullable` false a success always holds a number, which is what lets decode_filter write
  // `**offset` unchecked.
  if (value.is_null()) {
    if (nullable) return std::optional<T>();
    return std::unexpected(std::string("invalid type: null, expected an integer"));
  }
  auto v = commands::decode_json<T>(value);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(*v);
}

std::expected<std::vector<std::string>, std::string> strings_field(const Json& value, bool nullable_means_empty) {
  // Only ai_review_arg turns this on. The other callers pass false, so a null goes on to
  // decode_json like a value of any other type.
  if (value.is_null() && nullable_means_empty) return std::vector<std::string>{};
  return commands::decode_json<std::vector<std::string>>(value);
}

// Reads both forms into one filter. For example `[null, 5000, ["x"]]` leaves from_ms empty, sets
// to_ms to 5000 and statuses to one entry; positions 3 to 6 lie beyond the array, so offset, limit
// and both id lists count as absent. The first field that fails ends the decoding with its error.
std::expected<records::AiHistoryFilter, std::string> decode_filter(const Json& value) {
  // The order here is the positional format and also what the `f[...]` and `given(...)` indices
  // below refer to. Inserting or moving a key means renumbering them all.
  static const std::vector<std::string_view> kKeys = {"fromMs", "toMs",      "statuses",    "offset",
                                                      "limit",  "changeIds", "operationIds"};
  auto fields = struct_fields(value, "HistoryFilter", kKeys, false);
  if (!fields) return std::unexpected(fields.error());
  const std::vector<Json>& f = *fields;
  // Which keys the object left out: an absent list is empty, a null one is refused.
  auto given = [&](std::size_t i) {
    // By length for an array, by name for an object; struct_fields has already refused other
    // types. So `{"offset": null}` counts as given and is refused further down, while `{}` keeps
    // the offset the filter starts with.
    return value.is_array() ? i < value.size() : value.contains(std::string(kKeys[i]));
  };
  records::AiHistoryFilter out;
  auto from = integer_field<std::int64_t>(f[0], true);
  if (!from) return std::unexpected(from.error());
  auto to = integer_field<std::int64_t>(f[1], true);
  if (!to) return std::unexpected(to.error());
  out.from_ms = *from;
  out.to_ms = *to;
  if (given(2)) {
    auto statuses = strings_field(f[2], false);
    if (!statuses) return std::unexpected(statuses.error());
    out.statuses = std::move(*statuses);
  }
  if (given(3)) {
    auto offset = integer_field<std::uint32_t>(f[3], false);
    if (!offset) return std::unexpected(offset.error());
    out.offset = **offset;
  }
  // No `given` test is needed: an absent limit and a null one both come out as an empty optional.
  auto limit = integer_field<std::uint32_t>(f[4], true);
  if (!limit) return std::unexpected(limit.error());
  out.limit = *limit;
  if (given(5)) {
    auto ids = strings_field(f[5], false);
    if (!ids) return std::unexpected(ids.error());
    out.change_ids = std::move(*ids);
  }
  // Null is accepted here and means the same as leaving the key out, unlike `changeIds` just
  // above, where an explicit null is an error.
  if (!f[6].is_null()) {
    auto ids = strings_field(f[6], false);
    if (!ids) return std::unexpected(ids.error());
    out.operation_ids = std::move(*ids);
  }
  return out;
}

// Listing, preview and cleanup all read their filter through here, so the JSON sent to the preview
// decodes to the same filter when it is sent again for the cleanup.
std::expected<records::AiHistoryFilter, Json> filter_arg(Invocation& inv) {
  TRY_ARG(raw, inv.arg<Json>("filter"));
  // A parsed object holds a key once, so decode_filter could not notice a repetition; the
  // invocation is asked instead, before decoding. The positional form has no names to repeat.
  if (raw.is_object())
    if (auto repeated = inv.repeated_field("filter"))
      return std::unexpected(Json(invalid_args(inv, "filter", "duplicate field `" + *repeated + "`")));
  auto filter = decode_filter(raw);
  if (!filter) return std::unexpected(Json(invalid_args(inv, "filter", filter.error())));
  return *filter;
}

// Matching is exact and case-sensitive against the store's own kind texts, so `OCR` is refused. A
// kind added to kRecordKinds is accepted without a change here, but the list in the error text is
// written by hand and has to be extended with it.
std::expected<storage::RecordKind, std::string> record_kind(const Json& value) {
  if (!value.is_string()) return std::unexpected("invalid type: " + commands::json_type_name(value) + ", expected a string");
  const std::string text = value.get<std::string>();
  for (storage::RecordKind kind : storage::kRecordKinds)
    if (storage::record_kind_text(kind) == text) return kind;
  return std::unexpected("unknown variant `" + text + "`, expected one of `ocr`, `paste`, `path_ref`");
}

// One entry of the `targets` argument. An object may leave out `tagIds`, `favorite` and
// `archiveActive`; the positional form has to spell them out as null, because its length must be
// exactly six.
std::expected<records::AiEditTarget, std::string> decode_target(const Json& value) {
  static const std::vector<std::string_view> kKeys = {"kind", "recordIds", "fields", "tagIds", "favorite",
                                                      "archiveActive"};
  auto fields = struct_fields(value, "EditTarget", kKeys, true);
  if (!fields) return std::unexpected(fields.error());
  const std::vector<Json>& f = *fields;
  // Without this check a missing key would reach the readers below as null and be reported as a
  // wrong type rather than as missing. Arrays skip it, since their length was already enforced.
  if (value.is_object())
    for (const char* required : {"kind", "recordIds", "fields"})
      if (!value.contains(required)) return std::unexpected("missing field `" + std::string(required) + "`");
  records::AiEditTarget out;
  auto kind = record_kind(f[0]);
  if (!kind) return std::unexpected(kind.error());
  out.kind = *kind;
  auto ids = strings_field(f[1], false);
  if (!ids) return std::unexpected(ids.error());
  out.record_ids = std::move(*ids);
  auto names = strings_field(f[2], false);
  if (!names) return std::unexpected(names.error());
  out.fields = std::move(*names);
  // Null or absent leaves tag_ids untouched, whereas `[]` assigns an empty list.
  if (!f[3].is_null()) {
    auto tags = strings_field(f[3], false);
    if (!tags) return std::unexpected(tags.error());
    out.tag_ids = std::move(*tags);
  }
  // Slots 4 and 5 are `favorite` and `archiveActive`. Null skips the assignment, so an explicit
  // false still reaches the target as a value of its own.
  for (int i : {4, 5}) {
    if (f[i].is_null()) continue;
    auto flag = commands::decode_json<bool>(f[i]);
    if (!flag) return std::unexpected(flag.error());
    (i == 4 ? out.favorite : out.archive_active) = *flag;
  }
  return out;
}

// `aiReview`: absent, null, or an object whose only key is `changeIds`.
std::expected<std::vector<std::string>, Json> ai_review_arg(Invocation& inv) {
  auto fail = [&](const std::string& cause) { return std::unexpected(Json(invalid_args(inv, "aiReview", cause))); };
  TRY_ARG(raw, inv.optional_arg<Json>("aiReview"));
  if (!raw) return std::vector<std::string>{};
  if (!raw->is_object()) return fail("invalid type: " + commands::json_type_name(*raw) + ", expected struct ManualReview");
  if (auto repeated = inv.repeated_field("aiReview")) return fail("duplicate field `" + *repeated + "`");
  for (auto it = raw->begin(); it != raw->end(); ++it)
    if (it.key() != "changeIds") return fail("unknown field `" + it.key() + "`, expected `changeIds`");
  // A missing key is read as null and null as empty, so `{}`, `{"changeIds": null}` and no
  // `aiReview` at all give the same empty list of approved changes.
  auto ids = strings_field(raw->value("changeIds", Json()), true);
  if (!ids) return fail(ids.error());
  return *ids;
}

// Same kinds as in an edit target, but the error names the `kind` argument.
std::expected<storage::RecordKind, Json> kind_arg(Invocation& inv) {
  TRY_ARG(raw, inv.arg<Json>("kind"));
  auto kind = record_kind(raw);
  if (!kind) return std::unexpected(Json(invalid_args(inv, "kind", kind.error())));
  return *kind;
}

// After a successful write LAN sync learns that local records changed, then the main window.
void announce_workspace_change(Invocation& inv) {
  // try_state gives null where LAN sync was never managed; the flag is then skipped and the window
  // still gets its event. state<T>() would abort the process instead.
  if (auto lan = inv.app().try_state<lan_sync::LanSyncState>()) lan->local_changes_pending.store(true);
  inv.app().emit("ai-workspace-changed", Json(nullptr), "main");
}

// ---- the commands ----

CommandResult list_ai_operation_history(Invocation& inv) {
  TRY_ARG(filter, filter_arg(inv));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  return answer(records::ai_history_list(*store, filter));
}

// `revealPrivate` left out or null goes on as false, so the page has to ask for it explicitly.
CommandResult get_ai_operation_detail(Invocation& inv) {
  TRY_ARG(id, inv.arg<std::string>("id"));
  TRY_ARG(reveal, inv.optional_arg<bool>("revealPrivate"));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  return answer(records::ai_operation_detail(*store, id, reveal.value_or(false)));
}

// Either id list may be left out and then goes on as empty; the action text is passed through
// unchecked, so judging it and the combination of lists is up to records/. The time stamp comes
// from the managed clock rather than the system directly, so the test clock file moves it too.
CommandResult resolve_ai_operation_history(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  TRY_ARG(history, inv.state<AiHistoryState>("history"));
  TRY_ARG(change_ids, inv.optional_arg<std::vector<std::string>>("changeIds"));
  TRY_ARG(operation_ids, inv.optional_arg<std::vector<std::string>>("operationIds"));
  TRY_ARG(action, inv.arg<std::string>("action"));
  auto resolved = records::ai_history_resolve(*store, action, change_ids.value_or(std::vector<std::string>{}),
                                              operation_ids.value_or(std::vector<std::string>{}), history->now_ms());
  // Only after success: a refused resolution causes neither a sync nor a window event.
  if (resolved) announce_workspace_change(inv);
  return answer(resolved);
}

// The targets are all decoded before the store is touched, so one malformed entry fails the whole
// call and no partial answer is given. An empty array is valid and goes on as an empty list.
CommandResult get_ai_edit_conflicts(Invocation& inv) {
  TRY_ARG(raw, inv.arg<Json>("targets"));
  if (!raw.is_array())
    return commands::error_text(
        invalid_args(inv, "targets", "invalid type: " + commands::json_type_name(raw) + ", expected a sequence"));
  std::vector<records::AiEditTarget> targets;
  for (const Json& item : raw) {
    auto target = decode_target(item);
    if (!target) return commands::error_text(invalid_args(inv, "targets", target.error()));
    targets.push_back(std::move(*target));
  }
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  return answer(records::ai_edit_conflicts(*store, targets));
}

CommandResult get_ai_history_record(Invocation& inv) {
  TRY_ARG(change_id, inv.arg<std::string>("changeId"));
  // Left out, the offset becomes 0, but `expectedVersion` stays an empty optional, so records/ can
  // tell that no version was named from a version that is an empty string.
  TRY_ARG(offset, inv.optional_arg<std::uint64_t>("offset"));
  TRY_ARG(expected, inv.optional_arg<std::string>("expectedVersion"));
  TRY_ARG(reveal, inv.optional_arg<bool>("revealPrivate"));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  return answer(records::ai_history_record(*store, change_id, offset.value_or(0), expected, reveal.value_or(false)));
}

// Same store call as the cleanup below, with no token and the final flag false.
CommandResult preview_ai_history_cleanup(Invocation& inv) {
  TRY_ARG(filter, filter_arg(inv));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  return answer(records::ai_history_cleanup(*store, filter, std::nullopt, false));
}

CommandResult cleanup_ai_operation_history(Invocation& inv) {
  TRY_ARG(filter, filter_arg(inv));
  // Required, so a call without a token is refused while decoding, before the store call that
  // passes true as its final flag.
  TRY_ARG(token, inv.arg<std::string>("previewToken"));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  return answer(records::ai_history_cleanup(*store, filter, token, true));
}

CommandResult list_ai_cleanup_suggestions(Invocation& inv) {
  TRY_ARG(offset, inv.arg<std::uint32_t>("offset"));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  return answer(records::ai_cleanup_suggestions_list(*store, offset));
}

// `suggestedAtMs` is optional here, whereas the two reading commands below demand it. Changes
// approved through `aiReview` are handed to the store together with the expected version, in one
// call.
CommandResult keep_ai_cleanup_record(Invocation& inv) {
  TRY_ARG(kind, kind_arg(inv));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(expected, inv.arg<std::string>("expectedVersion"));
  TRY_ARG(suggested_at, inv.optional_arg<std::int64_t>("suggestedAtMs"));
  TRY_ARG(approved, ai_review_arg(inv));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  auto kept = records::ai_cleanup_keep(*store, kind, record_id, expected, suggested_at, approved);
  if (kept) announce_workspace_change(inv);
  return answer(kept);
}

CommandResult get_ai_cleanup_record(Invocation& inv) {
  TRY_ARG(kind, kind_arg(inv));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(suggested_at, inv.arg<std::int64_t>("suggestedAtMs"));
  TRY_ARG(expected, inv.arg<std::string>("expectedVersion"));
  // Required, unlike in get_ai_history_record: a caller starting at the beginning sends 0.
  TRY_ARG(offset, inv.arg<std::uint64_t>("offset"));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  return answer(records::ai_cleanup_record(*store, kind, record_id, suggested_at, expected, offset));
}

// Names the record by the same kind, id, suggestion time and version as get_ai_cleanup_record, but
// takes no offset: the image comes back in one reply, as raw bytes instead of JSON.
CommandResult get_ai_cleanup_image(Invocation& inv) {
  TRY_ARG(kind, kind_arg(inv));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(suggested_at, inv.arg<std::int64_t>("suggestedAtMs"));
  TRY_ARG(expected, inv.arg<std::string>("expectedVersion"));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  auto bytes = records::ai_cleanup_image(*store, kind, record_id, suggested_at, expected);
  if (!bytes) return commands::error_text(storage::storage_error_into_string(bytes.error()));
  return commands::Reply(commands::Bytes{std::move(*bytes)});
}

// The variable and the file are read again on each call, so rewriting the file moves the clock of
// a running process. A file holding 90 adds 90000 ms and one holding -60 goes back 60000 ms; if it
// can't be opened or doesn't start with a number, the real time is returned.
std::int64_t wall_clock_ms() {
  std::int64_t now = unix_now_ms();
  const char* file = std::getenv("TESSMARK_TEST_CLOCK_FILE");
  if (!file || !*file) return now;
  std::ifstream in(file);
  long long seconds = 0;
  if (in >> seconds) now += seconds * 1000;
  return now;
}

}  // namespace

// Call once per context, before resolve_ai_operation_history can run, as that command looks this
// state up; manage_once aborts the process on a second registration.
void manage_ai_history(app::AppContext& context) {
  app::manage_once(context, std::make_shared<AiHistoryState>(AiHistoryState{wall_clock_ms}));
}

Result<void> register_ai_history_commands(commands::Dispatcher& dispatcher) {
  // One set of options for the whole table, so a command added to it runs the same way as the
  // rest.
  const commands::CommandOptions storage_task{true};
  const std::pair<const char*, commands::Body> table[] = {
      {"list_ai_operation_history", list_ai_operation_history},
      {"get_ai_operation_detail", get_ai_operation_detail},
      {"resolve_ai_operation_history", resolve_ai_operation_history},
      {"get_ai_edit_conflicts", get_ai_edit_conflicts},
      {"get_ai_history_record", get_ai_history_record},
      {"preview_ai_history_cleanup", preview_ai_history_cleanup},
      {"cleanup_ai_operation_history", cleanup_ai_operation_history},
      {"list_ai_cleanup_suggestions", list_ai_cleanup_suggestions},
      {"keep_ai_cleanup_record", keep_ai_cleanup_record},
      {"get_ai_cleanup_record", get_ai_cleanup_record},
      {"get_ai_cleanup_image", get_ai_cleanup_image},
  };
  // Stops at the first name that can't be registered and returns that error. Names registered
  // before it stay in the dispatcher, as nothing here takes them back.
  for (const auto& [name, body] : table)
    if (auto r = commands::register_command(dispatcher, name, body, storage_task); !r) return r;
  return {};
}

}  // namespace tessmark::ai_history
