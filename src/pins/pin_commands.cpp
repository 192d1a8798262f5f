// The pin and favorite commands: decode, one write transaction on the main connection under
// the thread's write context, then the list or record read back in a transaction of its own.
// A failure is journalled with its operation and elapsed time before it is answered.
#include <chrono>
#include <unordered_set>

#include "commands/commands.h"
#include "paste_snippets/paste_snippets.h"
#include "pins/pins.h"
#include "records/record_edits.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::pins {
namespace {

using commands::CommandResult;
using commands::Invocation;
using storage::StorageError;
using storage::StorageResult;

// Largest list reorder_record_pins accepts: 10000 ids pass, 10001 are refused before a transaction
// is opened.
constexpr std::size_t kMaxReorderIds = 10000;

// Adapts a body that fails with a StorageError to answer_journalled, which wants the error as
// text. The wrapper and the bodies passed in capture by reference, so they depend on locals of the
// calling command and must not be kept beyond the call.
CommandResult answer(Invocation& inv, std::string_view operation, const std::function<StorageResult<Json>()>& body) {
  return pinned_record_page::answer_journalled(inv, operation, [&]() -> std::expected<Json, std::string> {
    auto result = body();
    if (!result) return std::unexpected(storage::storage_error_into_string(result.error()));
    return std::move(*result);
  });
}

// The read-back shared by the plain pin commands. It goes through record_pins_load and so opens a
// read transaction of its own; call it after the write transaction has returned, not from inside
// it.
StorageResult<Json> pins_json(storage::StorageState& store, const std::string& kind, const std::string& scope) {
  auto pins = record_pins_load(store, kind, scope);
  if (!pins) return std::unexpected(pins.error());
  return record_pins_to_json(*pins);
}

// `aiReview`: absent, null, or an object whose only key is `changeIds`.
std::expected<std::vector<std::string>, Json> ai_review_arg(Invocation& inv) {
  // Builds each refusal with the argument and command name in front, so the checks below supply
  // only the cause.
  auto fail = [&](const std::string& cause) {
    return std::unexpected(Json("invalid args `aiReview` for command `" + inv.command() + "`: " + cause));
  };
  auto raw = inv.optional_arg<Json>("aiReview");
  if (!raw) return std::unexpected(raw.error());
  // No review given means no approved ids, which is not an error: the favorite is then written
  // with an empty list.
  if (!*raw) return std::vector<std::string>{};
  if (!(*raw)->is_object()) return fail("invalid type: expected struct ManualReview");
  // A parsed object holds one value per key, so a repeated changeIds can't be seen in it; the
  // invocation is asked instead.
  if (auto repeated = inv.repeated_field("aiReview")) return fail("duplicate field `" + *repeated + "`");
  for (auto it = (*raw)->begin(); it != (*raw)->end(); ++it)
    if (it.key() != "changeIds") return fail("unknown field `" + it.key() + "`, expected `changeIds`");
  // An object without changeIds decodes from the empty array and so ends up the same as no review
  // at all. A wrong element type comes back as a refusal with the decoder's cause.
  auto ids = commands::decode_json<std::vector<std::string>>((*raw)->value("changeIds", Json::array()));
  if (!ids) return fail(ids.error());
  return *ids;
}

// The user's own favorite write: LAN marks on, a manual write context with the approved ids.
struct ManualFavoriteScope {
  explicit ManualFavoriteScope(const std::vector<std::string>& approved)
      : lan(true), context(storage::AiWriteContext{std::nullopt, "manual", approved, std::nullopt}) {}
  // Members are built in this order and destroyed in reverse, so the write context ends before the
  // LAN mark scope. Both last as long as the object, which must therefore outlive the write it
  // covers.
  storage::LanMarkIntentScope lan;
  storage::AiWriteContextScope context;
};

// Sets or clears one pin through record_pin_set, then answers with the complete list of that kind
// and scope, so the caller need not patch its own copy.
CommandResult set_record_pin(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(kind, inv.arg<std::string>("kind"));
  TRY_ARG(scope_arg, inv.optional_arg<std::string>("scope"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(pinned, inv.arg<bool>("pinned"));
  // The scope may be left out here and in query_record_pins, and both then mean the history list;
  // the selection, group and reorder commands require it.
  const std::string scope = scope_arg.value_or("history");
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    {
      // The inner block ends the LAN mark scope before the list is read back, so it covers the
      // write alone.
      storage::LanMarkIntentScope lan(true);
      auto written = storage::storage_write_transaction(*store, [&](storage::Connection& conn) {
        return storage::record_pin_set(conn, kind, scope, record_id, pinned);
      });
      if (!written) return std::unexpected(written.error());
    }
    return pins_json(*store, kind, scope);
  });
}

// Only reads: no LAN mark scope and no write transaction. An unknown kind or scope comes back as
// the error of record_pins_load.
CommandResult query_record_pins(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(kind, inv.arg<std::string>("kind"));
  TRY_ARG(scope_arg, inv.optional_arg<std::string>("scope"));
  const std::string scope = scope_arg.value_or("history");
  return answer(inv, "history_load", [&] { return pins_json(*store, kind, scope); });
}

// Calls answer_journalled directly instead of going through answer, because one of its refusals is
// plain text and not a StorageError. It is journalled in the same way as the others.
CommandResult set_record_selection_pins(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(kind, inv.arg<std::string>("kind"));
  TRY_ARG(scope, inv.arg<std::string>("scope"));
  TRY_ARG(record_ids, inv.arg<std::vector<std::string>>("recordIds"));
  TRY_ARG(pinned, inv.arg<bool>("pinned"));
  return pinned_record_page::answer_journalled(inv, "history_write", [&]() -> std::expected<Json, std::string> {
    // Unpinning history must apply the retention rule: that is unpin_history_records' job.
    if (scope == "history" && !pinned) return std::unexpected("历史取消置顶须同时应用保留规则");
    storage::LanMarkIntentScope lan(true);
    // Passing no group id selects the batch's selection mode, in which records whose pin would not
    // change are dropped and the archive list takes archived records only.
    auto change = record_pins_batch_apply(*store, kind, scope, std::nullopt, record_ids, pinned);
    if (!change) return std::unexpected(storage::storage_error_into_string(change.error()));
    return record_pins_change_to_json(*change);
  });
}

// The caller sends the members it believes the group has. The batch compares them, order included,
// with the stored group inside its transaction, so a stale view is refused instead of pinning a
// different set.
CommandResult set_record_group_pin(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(kind, inv.arg<std::string>("kind"));
  TRY_ARG(scope, inv.arg<std::string>("scope"));
  TRY_ARG(group_id, inv.arg<std::string>("groupId"));
  TRY_ARG(expected, inv.arg<std::vector<std::string>>("expectedRecordIds"));
  TRY_ARG(pinned, inv.arg<bool>("pinned"));
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    storage::LanMarkIntentScope lan(true);
    // The group id switches the batch to group mode: recordIds in the answer then also names
    // members whose pin was already in the wanted state.
    auto change = record_pins_batch_apply(*store, kind, scope, group_id, expected, pinned);
    if (!change) return std::unexpected(change.error());
    return record_pins_change_to_json(*change);
  });
}

// Takes ids in the wanted order, topmost first. The list may be partial: record_pins_reorder deals
// the named pins' own positions out again and leaves the other pins where they are.
CommandResult reorder_record_pins(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(kind, inv.arg<std::string>("kind"));
  TRY_ARG(scope, inv.arg<std::string>("scope"));
  TRY_ARG(record_ids, inv.arg<std::vector<std::string>>("recordIds"));
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    // The kind and scope are checked first, so an unknown one is reported as such even when the id
    // list is bad as well.
    if (auto t = storage::pin_table_for_kind(kind, scope); !t) return std::unexpected(t.error());
    const std::unordered_set<std::string> distinct(record_ids.begin(), record_ids.end());
    // A list with a repeated id, such as a, b, a, has two distinct ids against a size of three and
    // is refused before the write transaction starts.
    if (record_ids.size() > kMaxReorderIds || distinct.size() != record_ids.size())
      return std::unexpected(StorageError::invalid_data("置顶排序包含重复项或超过数量上限"));
    auto written = storage::storage_write_transaction(
        *store, [&](storage::Connection& conn) { return record_pins_reorder(conn, kind, scope, record_ids); });
    if (!written) return std::unexpected(written.error());
    return pins_json(*store, kind, scope);
  });
}

// Removing history pins can archive records, so this command needs the retention settings besides
// the storage. The answer carries the token that undo_history_unpin takes.
CommandResult unpin_history_records(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(settings, inv.state<settings::SettingsState>("settings"));
  TRY_ARG(kind, inv.arg<std::string>("kind"));
  TRY_ARG(record_ids, inv.arg<std::vector<std::string>>("recordIds"));
  TRY_ARG(group_id, inv.optional_arg<std::string>("groupId"));
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    // Loaded before the unpin begins: if the settings can't be read, no pin is removed.
    auto policy = records::load_unified_retention_settings(settings->store);
    if (!policy) return std::unexpected(policy.error());
    // The clock is read once, and that single value both expires old receipts and stamps the new
    // one.
    auto outcome = unpin_history_apply(*store, *policy, kind, record_ids, group_id, unix_now_ms());
    if (!outcome) return std::unexpected(outcome.error());
    return unpin_outcome_to_json(*outcome);
  });
}

// Takes back one unpin by its token. The answer is null, not a list, so a caller that shows the
// pins has to query them again.
CommandResult undo_history_unpin(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(token, inv.arg<std::string>("undoToken"));
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    // The undo pins records again and does so under a LAN mark scope, whereas
    // unpin_history_records opens none for the unpin.
    storage::LanMarkIntentScope lan(true);
    if (auto r = unpin_undo_apply(*store, token, unix_now_ms()); !r) return std::unexpected(r.error());
    return Json(nullptr);
  });
}

// The write returns the record's key, and the answer is built from a second, read-only transaction
// by that key, so it shows what was stored and not what was asked for.
CommandResult set_history_favorite(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(favorite, inv.arg<bool>("favorite"));
  TRY_ARG(approved, ai_review_arg(inv));
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    // Opened before the write and alive until the body returns, so the approved ids are in force
    // while set_record_favorite runs.
    ManualFavoriteScope manual(approved);
    // An id of nothing but white space is refused here. Trimming serves the test only: the id is
    // passed on exactly as it was sent.
    if (trim_unicode_white_space(record_id).empty())
      return std::unexpected(StorageError::invalid_data("图片处理记录 id 不能为空"));
    auto key = records::record_write_transaction(*store, [&](storage::Connection& conn) {
      return records::set_record_favorite(conn, storage::RecordKind::kOcr, record_id, favorite);
    });
    if (!key) return std::unexpected(key.error());
    // Read back by key: the record as it is now, soft-deleted or not.
    auto row = storage::storage_read_transaction(*store, [&](storage::Connection& conn) {
      return storage::ocr_record_load_with_versions(conn, *key, true);
    });
    if (!row) return std::unexpected(row.error());
    // The row can be gone by the time the second transaction looks, so an empty result is answered
    // as not found before the double dereference below.
    if (!*row) return std::unexpected(StorageError::not_found("图片处理记录", record_id));
    auto dto = records::history_records_to_dtos(*store, std::move(**row));
    if (!dto) return std::unexpected(dto.error());
    return records::history_record_to_json(*dto);
  });
}

// The same course as set_history_favorite for paste records: write under the manual scope, then
// reload by key. The answer has the shape built by paste_snippet_dto_build.
CommandResult set_paste_favorite(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(favorite, inv.arg<bool>("favorite"));
  TRY_ARG(approved, ai_review_arg(inv));
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    ManualFavoriteScope manual(approved);
    auto key = records::record_write_transaction(*store, [&](storage::Connection& conn) {
      return records::set_record_favorite(conn, storage::RecordKind::kPaste, record_id, favorite);
    });
    if (!key) return std::unexpected(key.error());
    auto row = storage::storage_read_transaction(*store, [&](storage::Connection& conn) {
      return records::paste_item_by_pk(conn, *key);
    });
    if (!row) return std::unexpected(row.error());
    // The inner optional is empty when no paste item has the key any more; it must be tested
    // before the row is dereferenced twice.
    if (!*row) return std::unexpected(StorageError::not_found("粘贴内容记录", record_id));
    return paste_snippets::paste_snippet_dto_build(*store, **row);
  });
}

CommandResult query_pinned_favorite_history(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  return answer(inv, "history_load", [&] { return pinned_favorite_history_load(*store); });
}

// Same write as set_record_pin with the kind fixed to ocr and the scope to favorites. It differs
// in the answer, which is the result of pinned_favorite_history_load and not the list of ids and
// positions.
CommandResult set_history_favorite_pin(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(pinned, inv.arg<bool>("pinned"));
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    storage::LanMarkIntentScope lan(true);
    auto written = storage::storage_write_transaction(*store, [&](storage::Connection& conn) {
      return storage::record_pin_set(conn, "ocr", "favorites", record_id, pinned);
    });
    if (!written) return std::unexpected(written.error());
    return pinned_favorite_history_load(*store);
  });
}

// Hands the ids on as they came, without the size and duplicate checks of reorder_record_pins. The
// list is loaded again only after the reorder has succeeded.
CommandResult reorder_favorite_history_pins(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(record_ids, inv.arg<std::vector<std::string>>("recordIds"));
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    if (auto r = favorite_pin_reorder_apply(*store, record_ids); !r) return std::unexpected(r.error());
    return pinned_favorite_history_load(*store);
  });
}

// Collects the optional filters into one request and leaves the paging to favorite_page_history,
// which also gets the cache held in the pages state.
CommandResult query_favorite_history(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(pages, inv.state<pinned_record_page::RecordPagesState>("pages"));
  FavoriteHistoryRequest request;
  TRY_ARG(search, inv.optional_arg<std::string>("search"));
  TRY_ARG(start, inv.optional_arg<std::int64_t>("startTimestamp"));
  TRY_ARG(end, inv.optional_arg<std::int64_t>("endTimestamp"));
  TRY_ARG(tag_ids, inv.optional_arg<std::vector<std::string>>("tagIds"));
  TRY_ARG(cursor, inv.optional_arg<std::string>("cursor"));
  TRY_ARG(limit, inv.optional_arg<std::uint32_t>("limit"));
  TRY_ARG(include_versions, inv.optional_arg<bool>("includeVersions"));
  request.search = std::move(search);
  request.start_timestamp = start;
  request.end_timestamp = end;
  // Stays optional, so an absent tag filter and an empty list of tags reach the page query as two
  // different values.
  request.tag_ids = std::move(tag_ids);
  request.cursor = std::move(cursor);
  request.limit = limit;
  // Versions are included unless the caller sends false. This is the one default filled in here;
  // an absent limit is passed on as absent.
  request.include_versions = include_versions.value_or(true);
  return answer(inv, "history_load", [&]() -> StorageResult<Json> {
    auto page = favorite_page_history(*store, pages->cache, request);
    if (!page) return std::unexpected(page.error());
    return pinned_record_page::record_page_to_json(*page);
  });
}

}  // namespace

// Adds the pin commands to the dispatcher under the names callers use. A new command needs its
// function above and a row in the table.
Result<void> register_pin_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  const std::pair<const char*, commands::Body> table[] = {
      {"set_record_pin", set_record_pin},
      {"query_record_pins", query_record_pins},
      {"set_record_selection_pins", set_record_selection_pins},
      {"set_record_group_pin", set_record_group_pin},
      {"reorder_record_pins", reorder_record_pins},
      {"unpin_history_records", unpin_history_records},
      {"undo_history_unpin", undo_history_unpin},
      {"set_history_favorite", set_history_favorite},
      {"set_paste_favorite", set_paste_favorite},
      {"query_pinned_favorite_history", query_pinned_favorite_history},
      {"set_history_favorite_pin", set_history_favorite_pin},
      {"reorder_favorite_history_pins", reorder_favorite_history_pins},
      {"query_favorite_history", query_favorite_history},
  };
  // Stops at the first name that can't be registered and returns that error; the rows before it
  // have been registered by then and are not taken back here.
  for (const auto& [name, body] : table)
    if (auto r = commands::register_command(dispatcher, name, body, storage_task); !r) return r;
  return {};
}

}  // namespace tessmark::pins
