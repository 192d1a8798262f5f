// Command wrappers of the archive and retention: decode, run the body on the command's
// blocking worker, answer JSON or the error text; failures after decoding are journalled
// under the command's operation with the elapsed time.
#include <chrono>

#include "archive_retention/archive_retention.h"
#include "commands/commands.h"
#include "pinned_record_page/pinned_record_page.h"
#include "records/record_archive.h"
#include "settings/settings_store.h"
#include "storage/conversations.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::archive_retention {

// Connects the archive and retention functions to named commands. Each Decoder specialization
// turns one JSON argument into a typed value, and a command function collects its state and
// arguments with TRY_ARG before any work starts. The work itself sits in a lambda handed to
// answer_text, which turns its Json or error text into the reply. The helpers storage_json and
// counts_json bring the different result types into the one form answer_text accepts.
// register_archive_retention_commands at the end binds the public names to the functions.
struct HistoryRecordList {
  std::vector<records::HistoryRecordDto> items;
};
// A type of its own, so that commands::Decoder can be specialized for the whole list and use the
// list reader with its own error texts.
struct PathRefArchiveList {
  std::vector<PathRefArchiveDto> items;
};
// ExpectedArchived is only an alias of std::array, so this wrapper gives the argument a distinct
// type to hang a Decoder on. The three counts stand in the order ocr, paste, path_ref.
struct ExpectedArchivedArg {
  ExpectedArchived counts{};
};

}  // namespace tessmark::archive_retention

namespace tessmark::commands {

// The reader's error text is passed on unchanged, so the caller sees the message of the record
// that failed.
template <>
struct Decoder<archive_retention::HistoryRecordList> {
  static std::expected<archive_retention::HistoryRecordList, std::string> decode(const Json& value) {
    auto list = records::deserialize_history_record_list(value);
    if (!list) return std::unexpected(list.error());
    return archive_retention::HistoryRecordList{std::move(*list)};
  }
};
template <>
struct Decoder<archive_retention::PathRefArchiveList> {
  static std::expected<archive_retention::PathRefArchiveList, std::string> decode(const Json& value) {
    auto list = archive_retention::deserialize_path_ref_archive_list(value);
    if (!list) return std::unexpected(list.error());
    return archive_retention::PathRefArchiveList{std::move(*list)};
  }
};
// Matches the exact lower-case names: "path_ref" is accepted, while "pathRef" or "OCR" ends in the
// unknown variant error. A new CountKind needs its name both in the comparisons and in the list
// inside that message.
template <>
struct Decoder<archive_retention::CountKind> {
  static std::expected<archive_retention::CountKind, std::string> decode(const Json& value) {
    if (!value.is_string()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a string");
    const std::string text = value.get<std::string>();
    if (text == "ocr") return archive_retention::CountKind::kOcr;
    if (text == "paste") return archive_retention::CountKind::kPaste;
    if (text == "path_ref") return archive_retention::CountKind::kPathRef;
    return std::unexpected("unknown variant `" + text + "`, expected one of `ocr`, `paste`, `path_ref`");
  }
};
// Takes exactly three unsigned numbers. [4,0,2] becomes counts {4,0,2}; [4,0] is refused for its
// length before an element is read, and a bad element fails the whole argument with the number
// decoder's own text.
template <>
struct Decoder<archive_retention::ExpectedArchivedArg> {
  static std::expected<archive_retention::ExpectedArchivedArg, std::string> decode(const Json& value) {
    if (!value.is_array()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected an array of length 3");
    if (value.size() != 3)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected an array of length 3");
    archive_retention::ExpectedArchivedArg out;
    for (std::size_t i = 0; i < 3; ++i) {
      auto n = Decoder<std::uint64_t>::decode(value[i]);
      if (!n) return std::unexpected(n.error());
      out.counts[i] = *n;
    }
    return out;
  }
};
// Leaves the checking to retention_change_from_json, so the key and value rules stay with the
// retention code and both commands taking a candidate share them.
template <>
struct Decoder<archive_retention::RetentionChange> {
  static std::expected<archive_retention::RetentionChange, std::string> decode(const Json& value) {
    return archive_retention::retention_change_from_json(value);
  }
};

}  // namespace tessmark::commands

namespace tessmark::archive_retention {
namespace {

using commands::CommandResult;
using commands::Invocation;

// Calls the body once, on the calling thread, before returning. That is why the commands' lambdas
// may capture locals by reference and move argument lists out of them. `operation` is the journal
// label of a failure and does not appear in the reply.
CommandResult answer_text(Invocation& inv, std::string_view operation,
                          const std::function<std::expected<Json, std::string>()>& body) {
  const auto started = std::chrono::steady_clock::now();
  auto result = body();
  if (!result) {
    // The journal is optional: without a RecordPagesState the error is still answered. Reporting
    // has to come before the next statement, which moves the error text away.
    if (auto pages = inv.app().try_state<pinned_record_page::RecordPagesState>())
      pinned_record_page::report_failure(*pages, std::string(operation), result.error(), started);
    return commands::error_text(std::move(result.error()));
  }
  return commands::Reply(std::move(*result));
}

// T is deduced from both the result and the converter, so a converter for another type does not
// compile. The converter runs only on success; a storage error becomes its display text instead.
template <class T>
std::expected<Json, std::string> storage_json(StorageResult<T> result, Json (*to_json)(const T&)) {
  if (!result) return std::unexpected(storage::storage_error_into_string(result.error()));
  return to_json(*result);
}

// A failing argument returns from its TRY_ARG line, before answer_text is entered, so bad input is
// answered without a journal entry and without touching the archive.
CommandResult mutate_history_archive_command(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(month, inv.arg<std::string>("month"));
  TRY_ARG(remove_ids, inv.arg<std::vector<std::string>>("removeIds"));
  TRY_ARG(restore, inv.arg<HistoryRecordList>("restoreRecords"));
  TRY_ARG(upsert, inv.arg<HistoryRecordList>("upsertRecords"));
  return answer_text(inv, "history_write", [&]() -> std::expected<Json, std::string> {
    // The lists are moved because mutate_history_archive takes them by value; they must not be
    // used after this call.
    auto removed = mutate_history_archive(*store, month, remove_ids, std::move(restore.items), std::move(upsert.items));
    if (!removed) return std::unexpected(storage::storage_error_into_string(removed.error()));
    Json out = Json::object();
    out["removed"] = records::history_records_to_json(*removed);
    return out;
  });
}

// The same flow as the history command with path-reference records, including the same
// "history_write" journal label, so the label alone does not tell the two apart.
CommandResult mutate_path_ref_archive_command(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(month, inv.arg<std::string>("month"));
  TRY_ARG(remove_ids, inv.arg<std::vector<std::string>>("removeIds"));
  TRY_ARG(restore, inv.arg<PathRefArchiveList>("restoreRecords"));
  TRY_ARG(upsert, inv.arg<PathRefArchiveList>("upsertRecords"));
  return answer_text(inv, "history_write", [&]() -> std::expected<Json, std::string> {
    auto removed = mutate_path_ref_archive(*store, month, remove_ids, std::move(restore.items), std::move(upsert.items));
    if (!removed) return std::unexpected(storage::storage_error_into_string(removed.error()));
    Json out = Json::object();
    out["removed"] = path_ref_archive_list_to_json(*removed);
    return out;
  });
}

// The body takes no arguments, and its store handle outlives the lambda because answer_text
// finishes before this function returns.
CommandResult list_archive_months(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  return answer_text(inv, "history_load",
                     [&] { return storage_json(archive_month_counts(*store), archive_month_counts_to_json); });
}

CommandResult get_history_scope_summary(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  return answer_text(inv, "history_load",
                     [&] { return storage_json(history_scope_summary(*store), history_scope_summary_to_json); });
}

CommandResult get_storage_stats(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(granularity, inv.arg<std::string>("granularity"));
  TRY_ARG(range_days, inv.arg<std::uint32_t>("rangeDays"));
  TRY_ARG(offset, inv.arg<std::int32_t>("timezoneOffsetMinutes"));
  return answer_text(inv, "storage_maintenance", [&]() -> std::expected<Json, std::string> {
    // The clock is read when the body runs, so the window ends at that moment. storage_stats
    // already fails with plain text, which is why its error needs no storage_error_into_string
    // here.
    auto stats = storage_stats(*store, granularity, range_days, offset, unix_now_ms());
    if (!stats) return std::unexpected(stats.error());
    return storage_stats_to_json(*stats);
  });
}

// The retention runs report errors as plain strings, so storage_json does not fit them; this is
// the matching helper for RetentionCounts.
std::expected<Json, std::string> counts_json(std::expected<RetentionCounts, std::string> counts) {
  if (!counts) return std::unexpected(counts.error());
  return retention_counts_to_json(*counts);
}

// Without a candidate an empty optional is passed on, and the settings store goes along so that
// the run can read the rules itself.
CommandResult preview_history_retention(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(settings, inv.state<settings::SettingsState>("settings"));
  TRY_ARG(candidate, inv.optional_arg<RetentionChange>("candidate"));
  return answer_text(inv, "storage_maintenance",
                     [&] { return counts_json(retention_preview_run(*store, settings->store, candidate)); });
}

// Absent arguments stay empty optionals rather than becoming false or an empty list, so
// retention_enforce_run can tell "not given" from "given as none".
CommandResult enforce_history_retention(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(settings, inv.state<settings::SettingsState>("settings"));
  TRY_ARG(image, inv.optional_arg<bool>("applyImageCount"));
  TRY_ARG(kinds, inv.optional_arg<std::vector<CountKind>>("applyCountKinds"));
  TRY_ARG(expected, inv.optional_arg<ExpectedArchivedArg>("expectedArchived"));
  TRY_ARG(candidate, inv.optional_arg<RetentionChange>("candidate"));
  // Aggregate initialization follows the member order of EnforceRequest: image flag, count kinds,
  // expected counts, candidate. Reordering the struct's members means changing this line too.
  EnforceRequest request{image, kinds, std::nullopt, candidate};
  if (expected) request.expected_archived = expected->counts;
  return answer_text(inv, "storage_maintenance",
                     [&] { return counts_json(retention_enforce_run(*store, settings->store, request)); });
}

// Naming only kOcr leaves the count rule off for paste and path references. The nullopt means that
// no expected counts are handed over.
CommandResult enforce_history_count_limit(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(settings, inv.state<settings::SettingsState>("settings"));
  return answer_text(inv, "storage_maintenance", [&] {
    return counts_json(run_history_retention(*store, settings->store, {CountKind::kOcr}, std::nullopt));
  });
}

// An empty kind list switches the count rule off for all three kinds, so only the other rules from
// the settings can archive anything.
CommandResult archive_old_history(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(settings, inv.state<settings::SettingsState>("settings"));
  return answer_text(inv, "storage_maintenance", [&]() -> std::expected<Json, std::string> {
    auto counts = run_history_retention(*store, settings->store, {}, std::nullopt);
    if (!counts) return std::unexpected(counts.error());
    Json out = Json::object();
    // The sum covers the three kinds: 2 OCR, 1 paste and 0 path references answer 3. The
    // `remaining` field below carries the OCR count alone.
    out["archived"] = counts->ocr_archived + counts->paste_archived + counts->path_ref_archived;
    out["remaining"] = counts->ocr_remaining;
    return out;
  });
}

}  // namespace

Result<void> register_archive_retention_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  const std::pair<std::string_view, commands::Body> table[] = {
      {"mutate_history_archive", mutate_history_archive_command},
      {"mutate_path_ref_archive", mutate_path_ref_archive_command},
      {"list_archive_months", list_archive_months},
      {"get_history_scope_summary", get_history_scope_summary},
      {"get_storage_stats", get_storage_stats},
      {"preview_history_retention", preview_history_retention},
      {"enforce_history_retention", enforce_history_retention},
      {"enforce_history_count_limit", enforce_history_count_limit},
      {"archive_old_history", archive_old_history},
  };
  // Stops at the first registration that fails and returns its error; the rows before it have by
  // then been handed to the dispatcher.
  for (const auto& [name, body] : table)
    if (auto r = commands::register_command(dispatcher, name, body, storage_task); !r) return r;
  return {};
}

}  // namespace tessmark::archive_retention
