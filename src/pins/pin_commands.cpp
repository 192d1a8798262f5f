// The pin and favorite commands: decode, one write transaction on the main connection under
// the user's write context, then the list or record read back in a transaction of its own.
#include <chrono>
#include <unordered_set>

#include "history_records/history_records.h"
#include "pinned_record_page/pinned_record_page.h"
#include "pins/pins.h"
#include "support/text.h"

namespace tessmark::pins {
namespace {

using commands::CommandResult;
using commands::Invocation;
using storage::StorageError;
using storage::StorageResult;

constexpr std::size_t kMaxReorderIds = 10000;

// Runs a body; a failure is journalled (operation, elapsed time) and answered as its text.
CommandResult answer(Invocation& inv, std::string_view operation, const std::function<StorageResult<Json>()>& body) {
  const auto started = std::chrono::steady_clock::now();
  auto result = body();
  if (!result) {
    std::string text = storage::storage_error_into_string(result.error());
    if (auto pages = inv.app().try_state<pinned_record_page::RecordPagesState>())
      pinned_record_page::report_failure(*pages, std::string(operation), text, started);
    return commands::error_text(std::move(text));
  }
  return commands::Reply(std::move(*result));
}

StorageResult<Json> pins_json(storage::StorageState& store, const std::string& kind, const std::string& scope) {
  auto pins = record_pins_load(store, kind, scope);
  if (!pins) return std::unexpected(pins.error());
  return record_pins_to_json(*pins);
}

// `aiReview`: absent, null, or an object whose only key is `changeIds`.
std::expected<std::vector<std::string>, Json> ai_review_arg(Invocation& inv) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(Json("invalid args `aiReview` for command `" + inv.command() + "`: " + cause));
  };
  auto raw = inv.optional_arg<Json>("aiReview");
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::vector<std::string>{};
  if (!(*raw)->is_object()) return fail("invalid type: expected struct ManualReview");
  if (auto repeated = inv.repeated_field("aiReview")) return fail("duplicate field `" + *repeated + "`");
  for (auto it = (*raw)->begin(); it != (*raw)->end(); ++it)
    if (it.key() != "changeIds") return fail("unknown field `" + it.key() + "`, expected `changeIds`");
  auto ids = commands::decode_json<std::vector<std::string>>((*raw)->value("changeIds", Json::array()));
  if (!ids) return fail(ids.error());
  return *ids;
}

CommandResult set_record_pin(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(kind, inv.arg<std::string>("kind"));
  TRY_ARG(scope_arg, inv.optional_arg<std::string>("scope"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(pinned, inv.arg<bool>("pinned"));
  const std::string scope = scope_arg.value_or("history");
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    {
      storage::LanMarkIntentScope lan(true);
      auto written = storage::storage_write_transaction(*store, [&](storage::Connection& conn) {
        return storage::record_pin_set(conn, kind, scope, record_id, pinned);
      });
      if (!written) return std::unexpected(written.error());
    }
    return pins_json(*store, kind, scope);
  });
}

CommandResult query_record_pins(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(kind, inv.arg<std::string>("kind"));
  TRY_ARG(scope_arg, inv.optional_arg<std::string>("scope"));
  const std::string scope = scope_arg.value_or("history");
  return answer(inv, "history_load", [&] { return pins_json(*store, kind, scope); });
}

CommandResult reorder_record_pins(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(kind, inv.arg<std::string>("kind"));
  TRY_ARG(scope, inv.arg<std::string>("scope"));
  TRY_ARG(record_ids, inv.arg<std::vector<std::string>>("recordIds"));
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    if (auto t = storage::pin_table_for_kind(kind, scope); !t) return std::unexpected(t.error());
    const std::unordered_set<std::string> distinct(record_ids.begin(), record_ids.end());
    if (record_ids.size() > kMaxReorderIds || distinct.size() != record_ids.size())
      return std::unexpected(StorageError::invalid_data("置顶排序包含重复项或超过数量上限"));
    auto written = storage::storage_write_transaction(
        *store, [&](storage::Connection& conn) { return record_pins_reorder(conn, kind, scope, record_ids); });
    if (!written) return std::unexpected(written.error());
    return pins_json(*store, kind, scope);
  });
}

CommandResult set_history_favorite(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(favorite, inv.arg<bool>("favorite"));
  TRY_ARG(approved, ai_review_arg(inv));
  return answer(inv, "history_write", [&]() -> StorageResult<Json> {
    storage::LanMarkIntentScope lan(true);
    storage::AiWriteContextScope context(storage::AiWriteContext{std::nullopt, "manual", approved, std::nullopt});
    if (trim_unicode_white_space(record_id).empty())
      return std::unexpected(StorageError::invalid_data("图片处理记录 id 不能为空"));
    auto key = storage::storage_write_transaction(*store, [&](storage::Connection& conn) {
      return storage::record_favorite_apply(conn, storage::RecordKind::kOcr, record_id, favorite);
    });
    if (!key) return std::unexpected(key.error());
    // Read back by key: the record as it is now, soft-deleted or not.
    auto row = storage::storage_read_transaction(*store, [&](storage::Connection& conn) {
      return storage::ocr_record_load_with_versions(conn, *key, true);
    });
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StorageError::not_found("图片处理记录", record_id));
    auto dto = history_records::history_records_to_dtos(*store, std::move(**row));
    if (!dto) return std::unexpected(dto.error());
    return history_records::history_record_to_json(*dto);
  });
}

}  // namespace

Result<void> register_pin_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  for (auto [name, body] : {std::pair<const char*, commands::Body>{"set_record_pin", set_record_pin},
                            {"query_record_pins", query_record_pins},
                            {"reorder_record_pins", reorder_record_pins},
                            {"set_history_favorite", set_history_favorite}}) {
    if (auto r = commands::register_async(dispatcher, name, body, storage_task); !r) return r;
  }
  return {};
}

}  // namespace tessmark::pins
