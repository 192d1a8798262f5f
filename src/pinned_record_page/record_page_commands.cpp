// Command wrappers of the archive pages: decode, run on the blocking worker, answer the page
// JSON or the error text (journalled as a history read failure).
#include <chrono>

#include "commands/commands.h"
#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"

namespace tessmark::pinned_record_page {
namespace {

using commands::CommandResult;
using commands::Invocation;

// The decoded but unchecked arguments of one archive request. The cursor stays plain text here
// because its format depends on pinned_first.
struct ArchiveArgs {
  std::optional<std::string> month, search, cursor;
  std::optional<std::int64_t> start, end;
  std::optional<std::vector<std::string>> tag_ids;
  bool pinned_first = false;
  std::optional<std::uint32_t> limit;
};

// Absent arguments stay empty, so archive_cursor_decode sees that no limit or month was given;
// only pinnedFirst gets its default here, false.
std::expected<ArchiveArgs, Json> archive_args(Invocation& inv) {
  ArchiveArgs a;
  TRY_ARG(month, inv.optional_arg<std::string>("month"));
  TRY_ARG(start, inv.optional_arg<std::int64_t>("startTimestamp"));
  TRY_ARG(end, inv.optional_arg<std::int64_t>("endTimestamp"));
  TRY_ARG(search, inv.optional_arg<std::string>("search"));
  TRY_ARG(tags, inv.optional_arg<std::vector<std::string>>("tagIds"));
  TRY_ARG(pinned, inv.optional_arg<bool>("pinnedFirst"));
  TRY_ARG(cursor, inv.optional_arg<std::string>("cursor"));
  TRY_ARG(limit, inv.optional_arg<std::uint32_t>("limit"));
  a.month = month;
  a.start = start;
  a.end = end;
  a.search = search;
  a.tag_ids = tags;
  a.pinned_first = pinned.value_or(false);
  a.cursor = cursor;
  a.limit = limit;
  return a;
}

using PageFn = StorageResult<RecordPage> (*)(StorageState&, storage::RecordPageCache&, bool, const ArchivePageQuery&,
                                             const std::optional<std::string>&);

// Builds the command body shared by the three archive kinds. The lambda holds its own copies of
// kind and page, since it runs long after this call has returned. The kind text goes into the
// query check and page does the reading, so both must name the same record kind.
commands::Body archive_command(std::string kind, PageFn page) {
  return [kind, page](Invocation& inv) -> CommandResult {
    TRY_ARG(store, inv.state<StorageState>("storage"));
    TRY_ARG(pages, inv.state<RecordPagesState>("pages"));
    TRY_ARG(a, archive_args(inv));
    // The two orders use different cursors, and each goes to exactly one reader. A keyset cursor
    // is checked here as part of the query; a pinned-first cursor is withheld here and passed to
    // page below. With pinned_first true and cursor "abc", this call gets no cursor and page gets
    // "abc".
    auto q = archive_cursor_decode(kind, a.month, a.start, a.end, a.search, a.tag_ids,
                                   a.pinned_first ? std::nullopt : a.cursor, a.limit);
    // A refused query is answered but not journalled: nothing has been read yet, and the timer
    // starts only after this check.
    if (!q) return commands::error_text(storage::storage_error_into_string(q.error()));
    const auto started = std::chrono::steady_clock::now();
    auto result = page(*store, pages->cache, a.pinned_first, *q, a.pinned_first ? a.cursor : std::nullopt);
    if (!result) {
      // One text serves both the journal and the caller. It is reported first because the answer
      // then moves it away.
      std::string text = storage::storage_error_into_string(result.error());
      report_read_failure(*pages, text, started);
      return commands::error_text(std::move(text));
    }
    return commands::Reply(record_page_to_json(*result));
  };
}

// Fills the request from the arguments and leaves its checking to active_page_ocr. There is no
// separate query check as in archive_command, so whatever error that call returns is journalled as
// a history_load failure, a refused argument included.
CommandResult query_active_history(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(pages, inv.state<RecordPagesState>("pages"));
  ActiveHistoryRequest r;
  TRY_ARG(cursor, inv.optional_arg<std::string>("cursor"));
  TRY_ARG(search, inv.optional_arg<std::string>("search"));
  TRY_ARG(tags, inv.optional_arg<std::vector<std::string>>("tagIds"));
  TRY_ARG(limit, inv.optional_arg<std::uint32_t>("limit"));
  TRY_ARG(archived, inv.optional_arg<bool>("includeArchived"));
  TRY_ARG(pinned, inv.optional_arg<bool>("pinnedFirst"));
  TRY_ARG(favorites, inv.optional_arg<bool>("onlyFavorites"));
  TRY_ARG(groups, inv.optional_arg<bool>("groupsOnly"));
  TRY_ARG(versions, inv.optional_arg<bool>("includeVersions"));
  r.cursor = cursor;
  r.search = search;
  r.tag_ids = tags;
  r.limit = limit;
  r.include_archived = archived.value_or(false);
  r.pinned_first = pinned.value_or(false);
  r.only_favorites = favorites.value_or(false);
  r.groups_only = groups.value_or(false);
  // The one flag here that defaults to true: a caller that wants records without versions must
  // send false.
  r.include_versions = versions.value_or(true);
  // Started after the arguments are decoded, so the journalled time covers the page call alone.
  const auto started = std::chrono::steady_clock::now();
  auto result = active_page_ocr(*store, pages->cache, r);
  if (!result) {
    std::string text = storage::storage_error_into_string(result.error());
    report_read_failure(*pages, text, started);
    return commands::error_text(std::move(text));
  }
  return commands::Reply(record_page_to_json(*result));
}

// recordIds is the one argument read with arg instead of optional_arg. The other filters need the
// same values as the list on screen, because indices count over the whole filtered list and not
// over the requested ids.
CommandResult query_history_display_indices(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(pages, inv.state<RecordPagesState>("pages"));
  DisplayIndexRequest r;
  TRY_ARG(ids, inv.arg<std::vector<std::string>>("recordIds"));
  TRY_ARG(search, inv.optional_arg<std::string>("search"));
  TRY_ARG(tags, inv.optional_arg<std::vector<std::string>>("tagIds"));
  TRY_ARG(archived, inv.optional_arg<bool>("includeArchived"));
  TRY_ARG(favorites, inv.optional_arg<bool>("onlyFavorites"));
  TRY_ARG(groups, inv.optional_arg<bool>("groupsOnly"));
  r.record_ids = std::move(ids);
  r.search = search;
  r.tag_ids = tags;
  r.include_archived = archived.value_or(false);
  r.only_favorites = favorites.value_or(false);
  r.groups_only = groups.value_or(false);
  const auto started = std::chrono::steady_clock::now();
  auto result = history_display_indices(*store, pages->cache, r);
  if (!result) {
    std::string text = storage::storage_error_into_string(result.error());
    report_read_failure(*pages, text, started);
    return commands::error_text(std::move(text));
  }
  // Starts as an object so that no matches gives {} and not null. A requested id the list does not
  // hold has no key in the answer.
  Json out = Json::object();
  for (const auto& [id, index] : *result) out[id] = index;
  return commands::Reply(std::move(out));
}

}  // namespace

void report_failure(const RecordPagesState& pages, const std::string& operation, const std::string& text,
                    std::chrono::steady_clock::time_point started) {
  // The hook may be unset, and calling an empty std::function throws, so without one the failure
  // is only answered.
  if (!pages.record_error) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Caps the reported time: 700000000 ms is handed on as 604800000. The explicit std::int64_t lets
  // std::min accept the clock's count type beside the literal. The steady clock does not run
  // backwards, so a `started` taken earlier gives no negative value to the unsigned cast.
  pages.record_error(operation, text, static_cast<std::uint64_t>(std::min<std::int64_t>(ms, 604800000)));
}

// Runs body at once on the calling thread and times it whole. A success is moved into the reply
// and leaves no journal entry.
commands::CommandResult answer_journalled(commands::Invocation& inv, std::string_view operation,
                                          const std::function<std::expected<Json, std::string>()>& body) {
  const auto started = std::chrono::steady_clock::now();
  auto result = body();
  if (!result) {
    // Journalling is optional here: without a managed RecordPagesState the failure is still
    // answered. The text must be reported before the next statement moves it out of result.
    if (auto pages = inv.app().try_state<RecordPagesState>())
      report_failure(*pages, std::string(operation), result.error(), started);
    return commands::error_text(std::move(result.error()));
  }
  return commands::Reply(std::move(*result));
}

void report_read_failure(const RecordPagesState& pages, const std::string& text,
                         std::chrono::steady_clock::time_point started) {
  report_failure(pages, "history_load", text, started);
}

// Creates the single state whose ordering cache the archive, history and display index commands
// share. Its record_error starts empty, so failures go unjournalled until the application sets it.
void manage_record_pages(app::AppContext& context) { context.manage(std::make_shared<RecordPagesState>()); }

// Stops at the first registration that fails and returns its error; commands registered before it
// are not taken back.
Result<void> register_record_page_commands(commands::Dispatcher& dispatcher) {
  commands::CommandOptions storage_task{true};
  if (auto r = commands::register_command(dispatcher, "query_paste_archive", archive_command("paste", archive_page_paste),
                                          storage_task);
      !r)
    return r;
  if (auto r = commands::register_command(dispatcher, "query_ocr_archive", archive_command("ocr", archive_page_ocr),
                                          storage_task);
      !r)
    return r;
  if (auto r = commands::register_command(dispatcher, "query_active_history", query_active_history, storage_task); !r)
    return r;
  if (auto r = commands::register_command(dispatcher, "query_history_display_indices", query_history_display_indices,
                                          storage_task);
      !r)
    return r;
  // The last registration's result is the function's own, so success here means all five commands
  // were registered.
  return commands::register_command(dispatcher, "query_path_ref_archive",
                                    archive_command("path_ref", archive_page_path_ref), storage_task);
}

}  // namespace tessmark::pinned_record_page
