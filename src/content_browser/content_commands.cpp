// Command wrappers of the content browser: decode, run the read on the blocking worker,
// answer compact JSON or the store's error text (journalled as a history read failure).
#include <set>
#include <type_traits>

#include "commands/commands.h"
#include "content_browser/content_browser.h"
#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::content_browser {
namespace {

using commands::CommandResult;
using commands::Invocation;
using storage::StorageError;

// Runs a read body and turns its failure into the answered (and journalled) text. The body
// answers a JSON value or the answer's text already written.
template <class Answer>
CommandResult answer(Invocation& inv, const std::function<StorageResult<Answer>()>& body) {
  const auto started = std::chrono::steady_clock::now();
  // Must be alive while the body runs: the loaders note the legacy groups they leave out to a
  // collector on the current thread, so the body has to do its reads on this thread.
  UnreadableLegacyGroups unreadable;
  auto result = body();
  // Without this state nothing is journalled, but the answer is the same. The left-out groups are
  // reported before the result is looked at, so also when the body failed.
  auto pages = inv.app().try_state<pinned_record_page::RecordPagesState>();
  if (pages)
    for (const auto& e : unreadable.found())
      pinned_record_page::report_read_failure(*pages, UnreadableLegacyGroups::describe(e), started);
  if (!result) {
    std::string text = storage::storage_error_into_string(result.error());
    if (pages) pinned_record_page::report_read_failure(*pages, text, started);
    return commands::error_text(std::move(text));
  }
  // A Json body is handed over as a value; the other kind of body, the shared text of the group
  // lists, is passed on as JSON already written.
  if constexpr (std::is_same_v<Answer, Json>) {
    return commands::Reply(std::move(*result));
  } else {
    return commands::Reply(commands::JsonText{std::move(*result)});
  }
}

// Lets the commands pass a bare lambda: the template above cannot deduce Answer from one, so a
// body that answers text has to name it, as in answer<AnswerText>.
CommandResult answer(Invocation& inv, const std::function<StorageResult<Json>()>& body) { return answer<Json>(inv, body); }

using AnswerText = std::shared_ptr<const std::string>;

StorageError no_data_dir() {
  return StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset");
}

// Loads `refs` in one transaction on one connection.
StorageResult<std::vector<Json>> load_items(StorageState& store, const std::vector<RecordRef>& refs, bool summary) {
  // The guard is declared before the transaction, so on each way out the transaction object is
  // destroyed before the guard.
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  auto tx = storage::Transaction::begin(guard->connection());
  if (!tx) return std::unexpected(tx.error());
  auto dir = store.data_dir();
  if (!dir) return std::unexpected(no_data_dir());
  auto items = content_items_load(guard->connection(), *dir, refs, summary);
  if (!items) return std::unexpected(items.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return items;
}

CommandResult query_content_records(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(query, inv.arg<ContentQuery>("query"));
  // The lambda holds references to locals, which works because answer runs the body before it
  // returns.
  return answer(inv, [&] { return content_query_run(*store, query); });
}

CommandResult get_content_records(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(refs, inv.arg<std::vector<RecordRef>>("references"));
  TRY_ARG(summary, inv.optional_arg<bool>("summary"));
  return answer(inv, [&]() -> StorageResult<Json> {
    const auto invalid = [] { return std::unexpected(StorageError::invalid_data("content_selection_invalid")); };
    if (refs.size() > 1000) return invalid();
    // An id needs something left after trimming and may hold 4096 bytes at most; size() counts
    // bytes, not characters.
    for (const auto& r : refs)
      if (pinned_record_page::trim_search(r.id).empty() || r.id.size() > 4096) return invalid();
    std::set<std::pair<int, std::string>> distinct;
    for (const auto& r : refs) distinct.emplace(static_cast<int>(r.kind), r.id);
    // The set keeps one entry per kind and id, so a smaller set means a repeat. Two ocr references
    // to "7" leave one entry and are refused; ocr "7" and paste "7" leave two and pass.
    if (distinct.size() != refs.size()) return invalid();
    if (refs.empty()) return Json::array();
    // A reference whose record does not exist gets no item, so the answer can be shorter than the
    // request and positions in the two need not match.
    auto items = load_items(*store, refs, summary.value_or(false));
    if (!items) return std::unexpected(items.error());
    Json out = Json::array();
    for (auto& i : *items) out.push_back(std::move(i));
    return out;
  });
}

CommandResult get_content_record(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(ref, inv.arg<RecordRef>("reference"));
  return answer(inv, [&]() -> StorageResult<Json> {
    auto items = load_items(*store, {ref}, false);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return Json(nullptr);
    return std::move(items->back());
  });
}

// The record as one read saw it, then its image, tags and flags in a second transaction.
CommandResult get_history_record(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(id, inv.arg<std::string>("recordId"));
  return answer(inv, [&]() -> StorageResult<Json> {
    auto row = storage::storage_get_ocr_record(*store, id, true);
    if (!row) return std::unexpected(row.error());
    // A missing record is answered as null here, so the second read runs just for a row that was
    // found.
    if (!*row) return Json(nullptr);
    auto dto = records::history_records_to_dtos(*store, std::move(**row));
    if (!dto) return std::unexpected(dto.error());
    return records::history_record_to_json(*dto);
  });
}

CommandResult query_related_records(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(ref, inv.arg<RecordRef>("reference"));
  TRY_ARG(query, inv.arg<ContentQuery>("query"));
  TRY_ARG(reason, inv.optional_arg<std::string>("reason"));
  TRY_ARG(offset, inv.optional_arg<std::uint64_t>("offset"));
  // A missing reason stays absent and asks for the overview; a missing offset counts as 0, the
  // start of the list.
  return answer(inv, [&] { return related_records_run(*store, ref, query, reason, offset.value_or(0)); });
}

// One read transaction on one connection around `body`.
StorageResult<Json> in_read(StorageState& store, const std::function<StorageResult<Json>(storage::Connection&)>& body) {
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  auto tx = storage::Transaction::begin(guard->connection());
  if (!tx) return std::unexpected(tx.error());
  // The body has to read through this connection for its steps to belong to the one transaction.
  auto out = body(guard->connection());
  if (!out) return out;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return out;
}

CommandResult get_content_group_records(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(group_id, inv.arg<std::string>("groupId"));
  TRY_ARG(kind, inv.optional_arg<RecordKind>("kind"));
  return answer(inv, [&] {
    return in_read(*store, [&](storage::Connection& conn) -> StorageResult<Json> {
      auto group = content_group_fetch(conn, group_id, kind);
      if (!group) return std::unexpected(group.error());
      // Unlike the single record reads, a missing group is an error, and it is reported before the
      // data directory is asked for.
      if (!*group) return std::unexpected(StorageError::invalid_data("image_group_not_found"));
      auto dir = store->data_dir();
      if (!dir) return std::unexpected(no_data_dir());
      auto items = content_items_load(conn, *dir, (*group)->members, true);
      if (!items) return std::unexpected(items.error());
      // The loader skips references whose record does not exist, so a lower count means a member
      // could not be loaded. Five members and four items fail as a whole instead of giving a list
      // that disagrees with `group`.
      if (items->size() != (*group)->members.size())
        return std::unexpected(StorageError::invalid_data("image_group_members_changed"));
      Json out = Json::object();
      out["group"] = content_group_to_json(**group);
      out["records"] = Json::array();
      for (auto& i : *items) out["records"].push_back(std::move(i));
      return out;
    });
  });
}

CommandResult query_content_groups(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  return answer<AnswerText>(inv, [&] { return content_groups_answer(*store); });
}

CommandResult query_image_groups(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  return answer<AnswerText>(inv, [&] { return record_groups_answer(*store, RecordKind::kOcr); });
}

CommandResult get_content_preferences(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  return answer(inv, [&] {
    return in_read(*store, [](storage::Connection& conn) -> StorageResult<Json> {
      auto prefs = content_preferences_read(conn);
      if (!prefs) return std::unexpected(prefs.error());
      return content_preferences_to_json(*prefs);
    });
  });
}

CommandResult save_content_preferences(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(order, inv.optional_arg<std::vector<std::string>>("workspaceOrder"));
  TRY_ARG(mode, inv.optional_arg<std::string>("browseMode"));
  // A write, so it does not go through answer: it is journalled as "history_write", and this
  // wrapper takes the error as text, which is why the body converts it.
  return pinned_record_page::answer_journalled(inv, "history_write", [&]() -> std::expected<Json, std::string> {
    // A field left out of the call keeps its stored value. The answer is built from what the write
    // returned, not from the arguments, so the caller gets both fields even when it sent one.
    auto saved = write_content_preferences(*store, order, mode);
    if (!saved) return std::unexpected(storage::storage_error_into_string(saved.error()));
    return content_preferences_to_json(*saved);
  });
}

}  // namespace

Result<void> register_content_browser_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  // The first entry spells out its type because the list's element type is deduced from it; the
  // braced entries after it cannot supply one. Keep a typed entry in the list when changing it.
  for (auto [name, body] : {std::pair<const char*, commands::Body>{"query_content_records", query_content_records},
                            {"get_content_records", get_content_records},
                            {"get_content_record", get_content_record},
                            {"get_history_record", get_history_record},
                            {"query_related_records", query_related_records},
                            {"get_content_group_records", get_content_group_records},
                            {"query_content_groups", query_content_groups},
                            {"query_image_groups", query_image_groups},
                            {"get_content_preferences", get_content_preferences},
                            {"save_content_preferences", save_content_preferences}}) {
    // The first failure ends the loop, and this function then registers none of the commands after
    // it, the group mutation included.
    if (auto r = commands::register_command(dispatcher, name, body, storage_task); !r) return r;
  }
  return register_group_mutation_command(dispatcher);
}

}  // namespace tessmark::content_browser
