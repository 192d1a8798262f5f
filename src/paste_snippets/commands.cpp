// The commands of paste snippets and path references: arguments decoded on the task, bodies
// run on the blocking worker, failures journalled with the time they took.
#include <chrono>

#include "app/app_context.h"
#include "commands/commands.h"
#include "paste_snippets/paste_snippets_internal.h"
#include "pinned_record_page/pinned_record_page.h"
#include "records/record_edits.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/panic.h"
#include "support/path_argument.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::paste_snippets {

namespace {

using commands::CommandResult;
using commands::Invocation;

// The two backtick-quoted parts are the argument key and the command name, for example: invalid
// args `files` for command `resolve_dropped_file_paths`: followed by the cause. Hand-checked
// arguments go through here so that they share one message shape.
std::string invalid_args(const Invocation& inv, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + inv.command() + "`: " + cause;
}

// Runs a body; an escaped exception is the storage task's failure text. Failures are
// journalled under `operation` unless it is empty (commands that only test files).
CommandResult run(Invocation& inv, std::string_view operation, const std::function<BodyResult()>& body,
                  std::string_view failed_task_prefix = "存储后台任务异常结束：") {
  // Taken from the monotonic clock, so a change of the system time during the body cannot distort
  // the journalled duration.
  const auto start = std::chrono::steady_clock::now();
  BodyResult result;
  try {
    result = body();
  } catch (...) {
    // An exception becomes an ordinary error value here, so the journalling and the reply below
    // treat it like a failure the body returned itself.
    result = std::unexpected(std::string(failed_task_prefix) + report_panic(std::current_exception()));
  }
  if (!result) {
    if (!operation.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // Journalling is optional: with no managed state, or no callback set in it, the failure
      // still reaches the caller as error text.
      auto state = inv.app().try_state<PasteSnippetsState>();
      // The time is held between 0 and 604,800,000 ms, which is seven days, before the cast to
      // unsigned. A failure after 1,500 ms is recorded as 1500, and anything longer than a week as
      // 604800000.
      if (state && state->record_error)
        state->record_error(operation, result.error(), static_cast<std::uint64_t>(std::clamp<std::int64_t>(ms, 0, 604'800'000)));
    }
    return commands::error_text(result.error());
  }
  return commands::Reply(std::move(*result));
}

// Yields the decoded review, an empty optional when the decoder finds none, or a ready-made error
// as Json. The mutation and favourite commands decode it after their other arguments, so an error
// in those is reported first.
std::expected<std::optional<ManualReview>, Json> ai_review_arg(Invocation& inv) {
  auto raw = inv.optional_arg<Json>("aiReview");
  if (!raw) return std::unexpected(raw.error());
  // Only the fact that a field was repeated goes on to the decoder; the text of the report is
  // dropped. mutate_paste_text differs, using that text as the cause of its own error.
  const bool repeated = inv.repeated_field("aiReview").has_value();
  // An absent argument is passed as a null pointer. Otherwise the pointer leads into raw, so it
  // must not be kept beyond this function.
  auto review = decode_manual_review(*raw ? &**raw : nullptr, repeated);
  if (!review) return std::unexpected(Json(invalid_args(inv, "aiReview", review.error())));
  return *review;
}

CommandResult save_text_snippet(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(settings, inv.state<settings::SettingsState>("settings"));
  TRY_ARG(content, inv.arg<std::string>("content"));
  // The lambda captures locals by reference. This works because run calls the body before it
  // returns; a run that deferred the body would need copies. The same holds for the other commands
  // here.
  return run(inv, "history_write", [&] { return save_text_snippet_body(inv.app(), *state, settings->store, content); });
}

CommandResult read_text_snippet(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(path, inv.path_arg("path"));
  // The operation name sets the journal entry's category: commands that read use history_load,
  // commands that change records use history_write.
  return run(inv, "history_load", [&] { return read_text_snippet_body(*state, path); });
}

CommandResult delete_paste_snippet(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(path, inv.path_arg("path"));
  return run(inv, "history_write", [&] { return delete_paste_snippet_body(*state, path); });
}

CommandResult get_paste_text_snapshot(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(settings, inv.state<settings::SettingsState>("settings"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  return run(inv, "history_load", [&] { return get_paste_text_snapshot_body(*state, settings->store, record_id); });
}

CommandResult mutate_paste_text(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(settings, inv.state<settings::SettingsState>("settings"));
  TRY_ARG(raw, inv.arg<Json>("mutation"));
  // Repeated fields are refused before decoding starts, so a mutation with a repeated field gets
  // that error even if its content would fail to decode as well.
  if (auto repeated = inv.repeated_field("mutation")) return commands::error_text(invalid_args(inv, "mutation", *repeated));
  auto mutation = decode_paste_text_mutation(raw);
  if (!mutation) return commands::error_text(invalid_args(inv, "mutation", mutation.error()));
  TRY_ARG(review, ai_review_arg(inv));
  auto result = run(inv, "history_write", [&] { return mutate_paste_text_body(*state, settings->store, *mutation, review); });
  return result;
}

// Arguments are decoded in the order written and the first bad one ends the command, so nothing
// reaches the store until all four lookups have succeeded.
CommandResult set_path_reference_favorite(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(favorite, inv.arg<bool>("favorite"));
  TRY_ARG(review, ai_review_arg(inv));
  auto result = run(inv, "history_write",
                    [&] { return set_path_reference_favorite_body(*state, record_id, favorite, review); });
  return result;
}

CommandResult import_path_reference_files(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(settings, inv.state<settings::SettingsState>("settings"));
  TRY_ARG(paths, inv.arg<std::vector<std::string>>("paths"));
  // Each path is checked before the count. A list of 101 paths with one refused path therefore
  // reports the invalid argument, not path_drop_limit.
  for (const auto& p : paths)
    if (auto refusal = path_argument_refusal(p)) return commands::error_text(invalid_args(inv, "paths", *refusal));
  // From 1 to 100 paths are accepted. An empty list passes the loop above untouched and gets the
  // same error as a list of 101.
  if (paths.empty() || paths.size() > 100) return commands::error_text("path_drop_limit");
  // The empty operation name keeps failures out of the journal; the caller still receives the
  // error text, with this command's own prefix if an exception escaped.
  return run(
      inv, "", [&] { return import_path_reference_files_body(inv.app(), *state, settings->store, paths); },
      "task failed: ");
}

// Answers in one of two ways: without uris it resolves the files through ChosenFiles, and with
// uris it turns each URL into a local path and lets the body compare those candidates with the
// files.
CommandResult resolve_dropped_file_paths(Invocation& inv) {
  TRY_ARG(raw_files, inv.arg<Json>("files"));
  // The type is tested by hand because the loop below would also walk the values of a JSON object,
  // or accept null as an empty list.
  if (!raw_files.is_array())
    return commands::error_text(invalid_args(inv, "files", "invalid type: " + commands::json_type_name(raw_files) +
                                                               ", expected a sequence"));
  std::vector<DroppedFile> files;
  for (const auto& f : raw_files) {
    auto decoded = decode_dropped_file(f);
    // One undecodable entry refuses the whole request, so files is either complete or never used.
    if (!decoded) return commands::error_text(invalid_args(inv, "files", decoded.error()));
    files.push_back(std::move(*decoded));
  }
  TRY_ARG(uris, inv.optional_arg<std::vector<std::string>>("uris"));
  // Only an absent list takes this branch. An empty array counts as present and continues below
  // with no candidates.
  if (!uris) {
    // Without a drop's URLs only files the user just picked in the chooser are answered.
    auto chosen = inv.app().try_state<ChosenFiles>();
    // The pick needs the managed state and 1 to 100 files. These refusals and a failed take share
    // one error text, so the caller cannot tell them apart.
    if (!chosen || files.empty() || files.size() > 100) return commands::error_text("path_drop_unavailable");
    auto paths = chosen->take(files, std::chrono::steady_clock::now());
    if (!paths) return commands::error_text("path_drop_unavailable");
    Json answer = Json::array();
    // Path bytes need not be valid UTF-8 but JSON text must be, hence the lossy conversion.
    for (const auto& p : *paths) answer.push_back(utf8_lossy(p));
    return commands::Reply(std::move(answer));
  }
  std::vector<std::string> candidates;
  for (const auto& uri : *uris) {
    auto local = file_url_to_local_path(uri);
    // A single URL that names no local file refuses the whole drop instead of shortening the
    // candidate list.
    if (!local) return commands::error_text("path_drop_unavailable");
    candidates.push_back(std::move(*local));
  }
  return run(
      inv, "", [&] { return resolve_dropped_file_paths_body(files, candidates); }, "task failed: ");
}

CommandResult check_path_exists(Invocation& inv) {
  // Read as a plain string so that a refused path can be answered with false below instead of an
  // argument error.
  TRY_ARG(path, inv.arg<std::string>("path"));
  // A path holding NUL names nothing the system could be asked about.
  if (path_argument_refusal(path)) return commands::Reply(Json(false));
  return run(inv, "", [&] { return BodyResult(Json(check_path_exists_body(path))); }, "path check task failed: ");
}

CommandResult check_path_reference_modified(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(id, inv.arg<std::string>("id"));
  TRY_ARG(own, inv.state<PasteSnippetsState>("slots"));
  // This blocks the thread until a slot is free and the earlier callers have been let in. It comes
  // after argument decoding, so a malformed call never takes a slot.
  own->modification_checks.acquire();
  // Gives the slot back on every way out of the function, exceptions included. A slot that was
  // never returned would stay lost, and once none were left every later caller would wait forever.
  struct Release {
    FairSlots& slots;
    ~Release() { slots.release(); }
  } release{own->modification_checks};
  // The guard is destroyed only after run has produced its result, so the slot covers the body and
  // any journalling of its failure.
  return run(inv, "history_load", [&] { return check_path_reference_modified_body(*state, id); });
}

CommandResult delete_path_reference(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(id, inv.arg<std::string>("id"));
  TRY_ARG(delete_backup, inv.arg<bool>("deleteBackup"));
  auto result = run(inv, "history_write", [&] { return delete_path_reference_body(*state, id, delete_backup); });
  return result;
}

CommandResult prepare_path_reference_relocation(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(id, inv.arg<std::string>("id"));
  TRY_ARG(path, inv.path_arg("path"));
  TRY_ARG(own, inv.state<PasteSnippetsState>("relocations"));
  // The relocation store belongs to the managed state, not to this call, so what the body puts
  // there can be found by a later relocate_path_reference call.
  return run(inv, "history_write",
             [&] { return prepare_path_reference_relocation_body(*state, own->relocations, id, path); });
}

CommandResult relocate_path_reference(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(token, inv.arg<std::string>("token"));
  TRY_ARG(own, inv.state<PasteSnippetsState>("relocations"));
  // Only the token arrives here, without the record id or new path, so the link to the prepared
  // relocation must come from the shared store.
  auto result = run(inv, "history_write", [&] { return relocate_path_reference_body(*state, own->relocations, token); });
  return result;
}

// The list arguments in their decoding order; `includeArchived`, `onlyFavorites` and
// `groupsOnly` are read only where the list has them.
std::expected<ListRequest, Json> list_args(Invocation& inv, bool favorites) {
  ListRequest r;
  TRY_ARG(search, inv.optional_arg<std::string>("search"));
  TRY_ARG(tag_ids, inv.optional_arg<std::vector<std::string>>("tagIds"));
  r.search = std::move(search);
  r.tag_ids = std::move(tag_ids);
  // For favourites these three arguments are not read at all: the request keeps its defaults, and
  // a malformed value in one of them causes no error.
  if (!favorites) {
    TRY_ARG(archived, inv.optional_arg<bool>("includeArchived"));
    TRY_ARG(only, inv.optional_arg<bool>("onlyFavorites"));
    TRY_ARG(groups, inv.optional_arg<bool>("groupsOnly"));
    r.include_archived = archived.value_or(false);
    r.only_favorites = only.value_or(false);
    r.groups_only = groups.value_or(false);
  }
  TRY_ARG(pinned, inv.optional_arg<bool>("pinnedFirst"));
  TRY_ARG(cursor, inv.optional_arg<std::string>("cursor"));
  TRY_ARG(limit, inv.optional_arg<std::uint32_t>("limit"));
  r.pinned_first = pinned.value_or(false);
  r.cursor = std::move(cursor);
  // The limit stays optional, unlike the flags, which fall back to false. An absent limit is
  // passed on as absent to the page preparation.
  r.limit = limit;
  return r;
}

CommandResult query_active_paste_snippets(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(pages, inv.state<pinned_record_page::RecordPagesState>("pages"));
  TRY_ARG(request, list_args(inv, false));
  // The four list commands pass the same managed cache, so pinned-first orderings are shared
  // between calls.
  return run(inv, "history_load", [&] { return query_paste_snippets_body(*state, pages->cache, request); });
}

CommandResult query_favorite_paste_snippets(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(pages, inv.state<pinned_record_page::RecordPagesState>("pages"));
  TRY_ARG(request, list_args(inv, true));
  return run(inv, "history_load", [&] { return query_favorite_paste_snippets_body(*state, pages->cache, request); });
}

CommandResult query_active_path_references(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(pages, inv.state<pinned_record_page::RecordPagesState>("pages"));
  TRY_ARG(request, list_args(inv, false));
  return run(inv, "history_load", [&] { return query_path_references_body(*state, pages->cache, request, false); });
}

CommandResult query_favorite_path_references(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(pages, inv.state<pinned_record_page::RecordPagesState>("pages"));
  TRY_ARG(request, list_args(inv, true));
  // The true here must agree with the true given to list_args: the first selects the favourites
  // list, the second leaves out the arguments that list does not have.
  return run(inv, "history_load", [&] { return query_path_references_body(*state, pages->cache, request, true); });
}

CommandResult read_path_reference_preview(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(id, inv.arg<std::string>("id"));
  return run(inv, "history_load", [&] { return read_path_reference_preview_body(*state, id); });
}

}  // namespace

// Lets callers in strictly by arrival, using a ticket counter on top of a count of free slots.
// With one free slot, ticket 0 enters at once and leaves free_ at 0 and serving_ at 1; ticket 1
// then waits for a release. All three counters are guarded by mutex_.
void FairSlots::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // Both conditions matter: the ticket keeps a newcomer from overtaking, and the count keeps the
  // limit. The predicate is tested again after each wake-up, so spurious ones do no harm.
  changed_.wait(lock, [&] { return ticket == serving_ && free_ > 0; });
  --free_;
  // The turn moves on at entry, not at release, so the next ticket can enter immediately while
  // other slots are still free.
  ++serving_;
  // Everyone is woken because only the holder of the next ticket can proceed, and notify_one might
  // pick a different waiter.
  changed_.notify_all();
}

// Must be called exactly once for each acquire; an extra call would raise the number of callers
// allowed in at the same time.
void FairSlots::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  // Notified after the lock is dropped, so woken waiters do not run straight into a mutex that is
  // still held.
  changed_.notify_all();
}

// Has to run before the commands are used, since they look these objects up by type. One instance
// of each serves all invocations, which is what lets slots and relocations be shared.
void manage_paste_snippets(app::AppContext& context) {
  context.manage(std::make_shared<PasteSnippetsState>());
  context.manage(std::make_shared<ChosenFiles>());
}

Result<void> register_paste_snippet_commands(commands::Dispatcher& dispatcher) {
  // The same option applies to the whole table, so a command that must not run as a storage task
  // cannot simply be added to it.
  const commands::CommandOptions storage{.storage_task = true};
  const std::pair<std::string_view, commands::Body> table[] = {
      {"save_text_snippet", save_text_snippet},
      {"read_text_snippet", read_text_snippet},
      {"delete_paste_snippet", delete_paste_snippet},
      {"get_paste_text_snapshot", get_paste_text_snapshot},
      {"mutate_paste_text", mutate_paste_text},
      {"set_path_reference_favorite", set_path_reference_favorite},
      {"import_path_reference_files", import_path_reference_files},
      {"resolve_dropped_file_paths", resolve_dropped_file_paths},
      {"check_path_exists", check_path_exists},
      {"check_path_reference_modified", check_path_reference_modified},
      {"delete_path_reference", delete_path_reference},
      {"prepare_path_reference_relocation", prepare_path_reference_relocation},
      {"relocate_path_reference", relocate_path_reference},
      {"read_path_reference_preview", read_path_reference_preview},
      {"query_active_paste_snippets", query_active_paste_snippets},
      {"query_favorite_paste_snippets", query_favorite_paste_snippets},
      {"query_active_path_references", query_active_path_references},
      {"query_favorite_path_references", query_favorite_path_references},
  };
  // The first refused registration ends the loop and is returned; entries ahead of it have already
  // been handed to the dispatcher.
  for (const auto& [name, body] : table)
    if (auto r = commands::register_command(dispatcher, name, body, storage); !r) return r;
  return {};
}

}  // namespace tessmark::paste_snippets
