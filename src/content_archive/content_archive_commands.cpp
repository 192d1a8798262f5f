// The commands of the content browser's archive moves and favorites: decode, run the store
// work under the user's manual write context, answer the outcome or the error text (which
// is journalled as a history write failure first).
#include "commands/commands.h"
#include "content_archive/content_archive.h"
#include "pinned_record_page/pinned_record_page.h"
#include "record_tags/record_tags.h"
#include "records/record_writers.h"
#include "settings/settings_store.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::commands {
// An explicit specialisation has to be declared before the first use that would instantiate the
// template for this type, so it stands ahead of the commands that read a `group` argument.
template <>
struct Decoder<content_archive::FavoriteGroupTarget> {
  static std::expected<content_archive::FavoriteGroupTarget, std::string> decode(const Json& value) {
    return content_archive::favorite_group_target_from_json(value);
  }
};
// Specialised for the whole list rather than for one change, so favorite_changes_from_json sees
// the array itself and words the errors for it.
template <>
struct Decoder<std::vector<content_archive::FavoriteChange>> {
  static std::expected<std::vector<content_archive::FavoriteChange>, std::string> decode(const Json& value) {
    return content_archive::favorite_changes_from_json(value);
  }
};
}  // namespace tessmark::commands

namespace tessmark::content_archive {
namespace {

using commands::CommandResult;
using commands::Invocation;

// The user's own write: a manual context with the approved AI changes, LAN marks on.
struct ManualWrite {
  explicit ManualWrite(const record_tags::ManualReview& review)
      : lan(true), context(storage::AiWriteContext{std::nullopt, "manual", review.change_ids, std::nullopt}) {}
  // Members are built in declaration order and destroyed in reverse, so the LAN scope opens first
  // and closes last, around the write context.
  storage::LanMarkIntentScope lan;
  storage::AiWriteContextScope context;
};

CommandResult set_content_favorite(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(refs, inv.arg<std::vector<RecordRef>>("references"));
  TRY_ARG(favorite, inv.arg<bool>("favorite"));
  TRY_ARG(group, inv.optional_arg<FavoriteGroupTarget>("group"));
  TRY_ARG(undo, inv.optional_arg<std::vector<FavoriteChange>>("undo"));
  TRY_ARG(review, record_tags::command_arg_ai_review(inv));
  return pinned_record_page::answer_journalled(inv, "history_write", [&]() -> std::expected<Json, std::string> {
    // The size cap applies when a group is given: 1500 references with a group are refused, while
    // 1500 without one go on to the store. An empty list is refused either way.
    if (refs.empty() || (group && refs.size() > kMaxArchiveReferences))
      return std::unexpected("content_selection_invalid");
    // A named local, so that both scopes last until the transaction below has finished; a
    // temporary would end them before the first write.
    ManualWrite manual(review);
    // The transaction is opened here because content_favorite_apply works on a connection it is
    // handed, whereas content_archive_apply opens its own.
    auto changes = records::record_write_transaction(
        *store, [&](storage::Connection& conn) { return content_favorite_apply(conn, refs, favorite, group, undo); });
    if (!changes) return std::unexpected(storage::storage_error_into_string(changes.error()));
    return favorite_changes_to_json(*changes);
  });
}

CommandResult set_content_archive(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(settings, inv.state<settings::SettingsState>("settings"));
  TRY_ARG(refs, inv.arg<std::vector<RecordRef>>("references"));
  TRY_ARG(archived, inv.arg<bool>("archived"));
  TRY_ARG(review, record_tags::command_arg_ai_review(inv));
  return pinned_record_page::answer_journalled(inv, "history_write", [&]() -> std::expected<Json, std::string> {
    // Sets the manual write context alone, without the LAN scope that ManualWrite adds for
    // favorites.
    storage::AiWriteContextScope manual(storage::AiWriteContext{std::nullopt, "manual", review.change_ids, std::nullopt});
    // Loaded before any record moves, so unreadable settings stop the call with nothing written.
    // This holds for archiving too, although the rules are applied just after a restore.
    auto retention = records::load_unified_retention_settings(settings->store);
    if (!retention) return std::unexpected(storage::storage_error_into_string(retention.error()));
    auto outcome = content_archive_apply(*store, refs, archived, *retention);
    if (!outcome) return std::unexpected(storage::storage_error_into_string(outcome.error()));
    return content_archive_outcome_to_json(*outcome);
  });
}

// Runs under whatever write context the worker holds: the undo takes no review argument.
CommandResult undo_content_archive(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(token, inv.arg<std::string>("undoToken"));
  return pinned_record_page::answer_journalled(inv, "history_write", [&]() -> std::expected<Json, std::string> {
    if (auto r = content_archive_undo_apply(*store, token); !r)
      return std::unexpected(storage::storage_error_into_string(r.error()));
    // The undo has no outcome to report, so success is answered with null.
    return Json(nullptr);
  });
}

}  // namespace

Result<void> register_content_archive_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  // These strings are the names callers invoke, so renaming one here breaks its callers.
  const std::pair<const char*, commands::Body> table[] = {
      {"set_content_favorite", set_content_favorite},
      {"set_content_archive", set_content_archive},
      {"undo_content_archive", undo_content_archive},
  };
  // Stops at the first name that cannot be registered and hands that error back; nothing here
  // removes the commands registered before it.
  for (const auto& [name, body] : table)
    if (auto r = commands::register_command(dispatcher, name, body, storage_task); !r) return r;
  return {};
}

}  // namespace tessmark::content_archive
