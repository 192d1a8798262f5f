// The common road of the record commands and the helpers they share.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "support/clock.h"
#include "app/app_context.h"
#include "ocr_images/ocr_images.h"
#include "platform/file_facts.h"
#include "storage/storage_sql.h"
#include "history_commands/command_support.h"
#include "support/panic.h"
#include "support/text.h"

namespace tessmark::history_commands {


// Gives the record commands their shared frame: it times a body, turns exceptions and errors into
// command replies, and converts front-end records and image names into the forms that storage
// takes. A creating command checks its input here, resolves its image to an asset key, and reloads
// the stored row by key. The batch id below joins the time, the process id and a process-wide
// counter, so two ids made in the same millisecond by one process still differ.
std::string new_delete_batch_id() {
  static std::atomic<std::uint64_t> sequence{1};
  const std::uint64_t s = sequence.fetch_add(1);
  return "delete-" + std::to_string(unix_now_ms()) + "-" + std::to_string(::getpid()) + "-" + std::to_string(s);
}

// undoToken is left out when the mutation has none, instead of being sent as null.
Json history_mutation_result_json(const HistoryMutationResult& r) {
  Json out = Json::object();
  out["upserted"] = records::history_records_to_json(r.upserted);
  out["removedIds"] = r.removed_ids;
  if (r.undo_token) out["undoToken"] = *r.undo_token;
  return out;
}

// Runs the body on the calling thread, so lambdas that capture the caller's locals by reference
// stay valid.
commands::CommandResult run_history_body(commands::Invocation& inv, std::string_view operation,
                                         const std::function<std::expected<Json, std::string>()>& body) {
  const auto start = std::chrono::steady_clock::now();
  std::expected<Json, std::string> result;
  // Bodies may throw, for instance on a JSON access; the catch turns that into an ordinary error,
  // which then takes the same path as a returned one.
  try {
    result = body();
  } catch (...) {
    result = std::unexpected("存储后台任务异常结束：" + report_panic(std::current_exception()));
  }
  if (!result) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    auto state = inv.app().try_state<HistoryCommandsState>();
    // Journalling depends on the managed state and its callback being there; without them the
    // error text is still returned.
    if (state && state->record_error)
      state->record_error(operation, result.error(), static_cast<std::uint64_t>(std::clamp<std::int64_t>(ms, 0, 604'800'000)));
    return commands::error_text(result.error());
  }
  return commands::Reply(std::move(*result));
}

StorageResult<std::optional<storage::OcrRecordRow>> load_live_row(storage::StorageState& state, const std::string& id) {
  return storage::storage_get_ocr_record(state, id, true);
}

StorageResult<std::optional<storage::OcrRecordRow>> history_record_load_tx(storage::StorageState& state,
                                                                           std::int64_t record_pk) {
  return storage::storage_read_transaction(state, [&](storage::Connection& conn) {
    return storage::ocr_record_load_with_versions(conn, record_pk, true);
  });
}

// The image key comes from the caller, not from the record, because the record may name its image
// by path.
records::OcrRecordInput ocr_record_input_from_dto(const HistoryRecordDto& r,
                                                               std::optional<std::int64_t> image_asset_file_pk) {
  records::OcrRecordInput in;
  in.image_asset_file_pk = image_asset_file_pk;
  in.sort_key = r.sort_key;
  in.id = r.id;
  in.result = r.result;
  // Positional initialisation: the order here must follow the version struct's fields. The
  // version's status travels inside its extra JSON.
  for (const auto& v : r.versions)
    in.versions.push_back({v.id, v.result, v.prompt_name, v.prompt_text, v.engine, v.model,
                           records::ocr_status_extra_json(v.ocr_status), v.timestamp});
  in.ocr_status = r.ocr_status;
  in.prompt_name = r.prompt_name;
  in.prompt_text = r.prompt_text;
  in.engine = r.engine;
  in.model = r.model;
  in.archived_month = r.archive_month;
  in.extra = records::history_record_extra_json(r);
  in.timestamp_ms = r.timestamp;
  return in;
}

// Ids made up entirely of white space count as empty, for the record and for its versions.
StorageResult<void> history_record_input_validate(const records::OcrRecordInput& in) {
  if (trim_unicode_white_space(in.id).empty())
    return storage::storage_fail(StorageError::invalid_data("图片处理记录 id 不能为空"));
  if (auto m = records::validate_archive_month(in.archived_month); !m) return m;
  for (const auto& v : in.versions)
    if (trim_unicode_white_space(v.id).empty())
      return storage::storage_fail(StorageError::invalid_data("OCR 版本 id 不能为空"));
  return {};
}

StorageResult<std::int64_t> ocr_image_path_register(storage::StorageState& state, const std::string& path) {
  // Held until the function returns, so the path check and the registration fall within one write
  // scope.
  auto write_scope = storage::storage_begin_write(state);
  auto data_dir = state.data_dir();
  if (!data_dir)
    return storage::storage_fail(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  // A relative name is taken from the data directory: "img/a.png" under "/data" becomes
  // "/data/img/a.png".
  const std::string full = path.starts_with("/") ? path : *data_dir + "/" + path;
  // The page may only name images the program keeps: a path outside the data directory
  // (after resolving links) is refused instead of being copied into the store.
  auto real_file = platform::canonical_path(full);
  if (!real_file) return ocr_images::register_ocr_image_asset(state, full, "ocr_image");  // its I/O error
  auto real_dir = platform::canonical_path(*data_dir);
  // A data directory that cannot be resolved counts as outside, and so does the directory itself.
  const bool inside =
      real_dir && storage::path_strip_prefix(*real_dir, *real_file).has_value() && *real_file != *real_dir;
  if (!inside) return storage::storage_fail(StorageError::invalid_data("图片文件不在数据目录内：" + quoted_input(path)));
  return ocr_images::register_ocr_image_asset(state, full, "ocr_image");
}

// The key wins when both are given, and the path is then not looked at. With neither, the result
// is an empty optional, meaning a record without an image.
StorageResult<std::optional<std::int64_t>> record_image_key(storage::StorageState& state,
                                                            const std::optional<std::int64_t>& key,
                                                            const std::optional<std::string>& path) {
  if (!key && !path) return std::optional<std::int64_t>();
  auto pk = key ? records::ocr_image_asset_pk_check(state, *key) : ocr_image_path_register(state, *path);
  if (!pk) return std::unexpected(pk.error());
  return std::optional<std::int64_t>(*pk);
}

}  // namespace tessmark::history_commands
