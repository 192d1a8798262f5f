// The group commands of one kind: list the kind's groups, open one group (paste items and
// path references as group items, OCR records as history records), and change one group in
// one write transaction under the user's write context.
#include <algorithm>

#include "commands/commands.h"
#include "pinned_record_page/pinned_record_page.h"
#include "record_groups/record_groups.h"
#include "record_tags/record_tags.h"
#include "records/record_lists.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "storage/assets.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::record_groups {
namespace {

using commands::CommandResult;
using commands::Invocation;
using content_browser::UnreadableLegacyGroups;

// Paths of managed files are built on the data folder, so the commands that open a group stop with
// this error when the store has none.
StorageError no_data_dir() {
  return StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset");
}

// Runs the body with the legacy loaders' skips collected, journals each skip, then answers.
CommandResult answer(Invocation& inv, std::string_view operation, const std::function<StorageResult<Json>()>& body) {
  const auto started = std::chrono::steady_clock::now();
  // Nothing hands this collector to the body, so it has to exist before the body runs; declared
  // any later, it would miss the skips.
  UnreadableLegacyGroups unreadable;
  auto result = record_tags::answer_store(inv, operation, body);
  // Reporting a skip does not alter the result. Without this state the answer goes out and the
  // skips are not journalled.
  if (auto pages = inv.app().try_state<pinned_record_page::RecordPagesState>())
    for (const auto& e : unreadable.found())
      pinned_record_page::report_read_failure(*pages, UnreadableLegacyGroups::describe(e), started);
  return result;
}

// Loads every group of the kind and searches them by id, so the cost grows with the number of
// groups rather than the size of the one wanted.
StorageResult<RecordGroup> find_group(Connection& conn, RecordKind kind, const std::string& group_id) {
  auto groups = content_browser::load_record_groups_for_kind(conn, kind);
  if (!groups) return std::unexpected(groups.error());
  // Legacy groups come first, so one wins over a content group shown under the same id.
  auto it = std::find_if(groups->begin(), groups->end(), [&](const RecordGroup& g) { return g.id == group_id; });
  // The same code is returned for every kind, not just for images.
  if (it == groups->end()) return std::unexpected(StorageError::invalid_data("image_group_not_found"));
  return std::move(*it);
}

// Yields a time only for a positive JSON integer that fits a signed 64-bit value. Text, 12.0, 0
// and negative numbers all count as not favourited.
std::optional<std::int64_t> favorite_at(const Json& extra) {
  if (!extra.is_object()) return std::nullopt;
  auto it = extra.find("favoriteAtMs");
  if (it == extra.end() || !it->is_number_integer()) return std::nullopt;
  // Must come before the signed read below: 9223372036854775808 is a valid unsigned number but one
  // above the signed maximum, and would change value when converted.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const std::int64_t v = it->get<std::int64_t>();
  if (v <= 0) return std::nullopt;
  return v;
}

// The file shown for one member: paths come from the stored values only, nothing is opened.
StorageResult<Json> member_path(Connection& conn, const std::string& dir, RecordKind kind, const std::string& id,
                                std::string& item_kind) {
  // A paste item takes its kind from its row, and item_kind is set before the path is worked out.
  // The caller may use it only when this function succeeds.
  if (kind == RecordKind::kPaste) {
    auto row = records::paste_item_file_row(conn, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StorageError::sqlite("query returned no rows"));
    auto& [k, managed, external] = **row;
    item_kind = k;
    // A managed file is preferred over an external path; with neither, the path is null and the
    // item is still listed.
    if (managed) {
      auto path = storage::managed_path_resolve(dir, *managed);
      if (!path) return std::unexpected(path.error());
      return Json(*path);
    }
    return external ? Json(*external) : Json(nullptr);
  }
  item_kind = "file";
  auto row = records::path_reference_file_row(conn, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StorageError::sqlite("query returned no rows"));
  auto& [original, backup_pk, backup, extra] = **row;
  // A record not received over LAN shows its original path. For a received one the order is the
  // backup asset, the stored backup path, then the original.
  if (!storage::record_json_lan_received(kind, id, extra)) return Json(original);
  if (backup_pk) {
    auto path = storage::asset_file_paths_by_pk(conn, dir, *backup_pk);
    if (!path) return std::unexpected(path.error());
    // A key that yields no path is not an error; the choice falls through to the stored backup
    // text.
    if (*path) return Json(**path);
  }
  // An absolute backup path is used as stored, and a relative one is placed under the data folder:
  // "a/b.png" with "/data" gives "/data/a/b.png".
  if (backup) return Json(backup->starts_with('/') ? *backup : dir + "/" + *backup);
  return Json(original);
}

// Builds one object for each id, in the group's order. The first failure discards the whole list,
// so a caller never receives part of a group.
StorageResult<Json> group_record_items_build(Connection& conn, const std::string& dir, RecordKind kind,
                                             const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) {
    // Tested for each member, so an OCR group without members gives an empty array and not this
    // error.
    if (kind == RecordKind::kOcr) return std::unexpected(StorageError::invalid_data("图片组合应使用图片记录接口"));
    std::string item_kind;
    auto path = member_path(conn, dir, kind, id, item_kind);
    if (!path) return std::unexpected(path.error());
    const auto& t = storage::record_kind_table(kind);
    // The table name comes from the kind's own table entry, and only the id varies with the data,
    // so it is bound as a parameter.
    auto extra = conn.query_row("SELECT unknown_json FROM " + std::string(t.record_table) + " WHERE id = ?1",
                                [](const storage::Row& r) { return r.get_json(0); }, id);
    if (!extra) return std::unexpected(extra.error());
    // A member whose record row is gone fails the request, whereas the image command skips a
    // record it cannot find.
    if (!*extra) return std::unexpected(StorageError::sqlite("query returned no rows"));
    auto tags = storage::record_tag_ids(conn, kind, id);
    if (!tags) return std::unexpected(tags.error());
    const auto favorite = favorite_at(**extra);
    Json item = Json::object();
    item["id"] = id;
    item["clipboardCollected"] = storage::json_clipboard_collection_flag(kind, id, **extra);
    item["tagIds"] = *tags;
    item["kind"] = item_kind;
    item["path"] = std::move(*path);
    item["favoritedAt"] = favorite ? Json(*favorite) : Json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

CommandResult query_record_groups(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(kind, inv.arg<RecordKind>("kind"));
  std::shared_ptr<const std::string> text;
  // The body passes its text out through the captured pointer and returns an empty Json, so on
  // success the reply built by answer is dropped in favour of the text.
  auto result = answer(inv, "history_load", [&]() -> StorageResult<Json> {
    auto kept = content_browser::record_groups_answer(*store, kind);
    if (!kept) return std::unexpected(kept.error());
    text = std::move(*kept);
    return Json();
  });
  // The answer's text goes out as it is; only a failure takes the journalled road's reply.
  if (!result || !text) return result;
  return commands::Reply(commands::JsonText{std::move(text)});
}

CommandResult get_record_group_records(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(kind, inv.arg<RecordKind>("kind"));
  TRY_ARG(group_id, inv.arg<std::string>("groupId"));
  return answer(inv, "history_load", [&]() -> StorageResult<Json> {
    auto dir = store->data_dir();
    if (!dir) return std::unexpected(no_data_dir());
    // Finding the group and reading its members share one read transaction. Split in two, a record
    // deleted in between would still be listed in the group and fail as a missing row.
    return storage::storage_read_transaction(*store, [&](Connection& conn) -> StorageResult<Json> {
      auto group = find_group(conn, kind, group_id);
      if (!group) return std::unexpected(group.error());
      return group_record_items_build(conn, *dir, kind, group->record_ids);
    });
  });
}

CommandResult get_image_group_records(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(group_id, inv.arg<std::string>("groupId"));
  return answer(inv, "history_load", [&]() -> StorageResult<Json> {
    auto dir = store->data_dir();
    if (!dir) return std::unexpected(no_data_dir());
    return storage::storage_read_transaction(*store, [&](Connection& conn) -> StorageResult<Json> {
      auto group = find_group(conn, RecordKind::kOcr, group_id);
      if (!group) return std::unexpected(group.error());
      Json out = Json::array();
      for (const auto& id : group->record_ids) {
        auto dto = records::load_history_record_dto(conn, dir, id);
        if (!dto) return std::unexpected(dto.error());
        // A record that is not found is left out, so the answer can be shorter than the group's
        // own list of ids.
        if (*dto) out.push_back(records::history_record_to_json(**dto));
      }
      return out;
    });
  });
}

// Both mutation commands: the kind's change under a manual write context with LAN marks on.
CommandResult run_mutation(Invocation& inv, StorageState& store, RecordKind kind, const GroupMutation& mutation,
                           const record_tags::ManualReview& review) {
  auto settings = inv.app().try_state<settings::SettingsState>();
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    // Both scopes must outlive the write transaction below, which is why they are locals of this
    // body and are declared before it.
    storage::LanMarkIntentScope local_edit(true);
    storage::AiWriteContext manual;
    manual.source = "manual";
    // Carries the change ids approved in the user's review into the write context.
    manual.approved = review.change_ids;
    storage::AiWriteContextScope context(manual);
    // Reported inside the body, not at the lookup, so that missing settings take the same answer
    // path as a storage error.
    if (!settings) return std::unexpected(StorageError::invalid_data("读取统一留存设置失败：settings are not managed"));
    // Read before the write transaction opens, so a settings failure returns with nothing begun or
    // changed.
    auto retention = records::load_unified_retention_settings(settings->store);
    if (!retention) return std::unexpected(retention.error());
    // The change and the groups sent back come from the same transaction, so the reply shows the
    // state this change produced.
    auto dto = records::record_write_transaction(
        store,
        [&](Connection& conn) { return group_mutation_run(conn, kind, mutation, *retention); });
    if (!dto) return std::unexpected(dto.error());
    return record_groups_dto_to_json(*dto);
  });
}

CommandResult mutate_record_group(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(kind, inv.arg<RecordKind>("kind"));
  TRY_ARG(mutation, inv.arg<GroupMutation>("mutation"));
  TRY_ARG(review, record_tags::command_arg_ai_review(inv));
  return run_mutation(inv, *store, kind, mutation, review);
}

// Takes no kind argument; the kind is fixed to OCR and the rest is shared with the general
// command.
CommandResult mutate_image_group(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(mutation, inv.arg<GroupMutation>("mutation"));
  TRY_ARG(review, record_tags::command_arg_ai_review(inv));
  return run_mutation(inv, *store, RecordKind::kOcr, mutation, review);
}

}  // namespace

Result<void> register_record_group_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  // The first entry spells out the pair type, which lets the plain braces after it convert to the
  // same type.
  for (auto [name, body] : {std::pair<const char*, commands::Body>{"query_record_groups", query_record_groups},
                            {"get_record_group_records", get_record_group_records},
                            {"get_image_group_records", get_image_group_records},
                            {"mutate_record_group", mutate_record_group},
                            {"mutate_image_group", mutate_image_group}}) {
    // Stops at the first name that cannot be registered; the names before it stay registered.
    if (auto r = commands::register_command(dispatcher, name, body, storage_task); !r) return r;
  }
  return {};
}

}  // namespace tessmark::record_groups
