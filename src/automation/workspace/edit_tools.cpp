// The record edit tools: text correction, favorite marks and pins, each one transaction
// under the call's AI write context so the AI history can show and undo it.
#include <algorithm>
#include <set>

#include "automation/workspace/workspace_internal.h"
#include "records/record_ai.h"
#include "records/record_edits.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::automation::workspace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;

namespace {

// Changes saved text, favorite marks and pins on records that already exist. Each branch of
// run_edit_tool reads its arguments, opens a WriteScope, and runs a transaction that checks
// visibility, writes, and notes the change before an answer is built. Text corrections also carry
// the text the caller last saw, and the write is refused if the stored text differs. OCR text is
// revised through version rows, while paste text is first written to a new file that is removed
// again if a later step fails.
constexpr std::size_t kEditTextLimitBytes = 4'194'304;

// Answers a stored text that differs from the expected one, and also a paste whose text or row can
// no longer be found.
StorageResult<void> text_changed() { return std::unexpected(StorageError::invalid_data("AI_TEXT_CHANGED")); }

// The previous text stays as a version ("ai-base:"), the new one becomes current ("ai-edit:");
// unlike the manual edit, the record's prompt, engine and model are left as they are.
StorageResult<void> revise_ocr_text(Connection& conn, const std::string& id, const std::string& expected,
                                    const std::string& text, const std::string& label) {
  auto pk = records::live_ocr_record_pk(conn, id);
  if (!pk) return std::unexpected(pk.error());
  if (!*pk) return std::unexpected(StorageError::not_found("图片处理记录", id));
  auto loaded = storage::ocr_record_load_with_versions(conn, **pk, true);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(StorageError::not_found("图片处理记录", id));
  const storage::OcrRecordRow& rec = **loaded;
  // This comparison comes before the no-change test below, so a stale expected text fails even
  // when the new text equals it. An unchanged text then succeeds without a new version or a change
  // note.
  if (rec.result != expected) return text_changed();
  if (text == expected) return {};
  std::int64_t ordinal = 0;
  // The new ordinal is one past the highest, not the number of versions, so gaps cause no clash:
  // ordinals 0, 1 and 4 give 5. With no versions but a saved text, that text is stored first at 0
  // and the edit takes 1. With neither, the edit takes 0.
  if (!rec.versions.empty()) {
    for (const auto& v : rec.versions) ordinal = std::max(ordinal, v.ordinal);
    ordinal += 1;
  } else if (!rec.result.empty()) {
    // The base version copies the record's own prompt, engine, model and timestamp, so the earlier
    // text keeps its origin instead of looking like part of this edit.
    records::OcrVersionInput base{"ai-base:" + label, rec.result, rec.prompt_name, rec.prompt_text, rec.engine,
                                  rec.model, records::ocr_status_extra_json(rec.ocr_status), rec.timestamp_ms};
    if (auto b = records::insert_ocr_version(conn, rec.record_pk, 0, base); !b) return std::unexpected(b.error());
    ordinal = 1;
  }
  records::OcrVersionInput edit{"ai-edit:" + label, text, std::string("AI edit"), std::nullopt, rec.engine,
                                std::nullopt, records::ocr_status_extra_json(rec.ocr_status), unix_now_ms()};
  if (auto e = records::insert_ocr_version(conn, rec.record_pk, ordinal, edit); !e) return std::unexpected(e.error());
  // The version row and the current text are separate writes. Both belong in this transaction, or
  // the record could show a text that its newest version does not hold.
  if (auto u = records::ocr_current_text_set(conn, rec.record_pk, text, unix_now_ms()); !u) return u;
  records::note_record_change(conn, RecordKind::kOcr, {id}, records::RecordChange::kUpdated);
  return {};
}

StorageResult<void> update_paste_text(const WorkspaceCall& call, const std::string& id, const std::string& expected,
                                      const std::string& text) {
  const std::vector<std::string> ids{id};
  // With nothing to change, no file is written, but the record must still be visible and its text
  // must still match.
  if (text == expected)
    return records::record_write_transaction(call.store, [&](Connection& conn) -> StorageResult<void> {
      if (auto r = require_visible(conn, call.scope, RecordKind::kPaste, ids); !r) return r;
      auto current = records::paste_text_content(conn, id);
      if (!current) return std::unexpected(current.error());
      if (!*current || **current != expected) return text_changed();
      return {};
    });
  const auto data_dir = call.store.data_dir();
  if (!data_dir)
    return std::unexpected(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  // The file is written before the transaction opens, so from here on each failure path has to
  // remove it.
  auto file = records::write_text_derived_file(*data_dir, text);
  if (!file) return std::unexpected(file.error());
  auto reg = records::read_asset_file_checked(call.store, *file, "paste_text");
  if (!reg) return std::unexpected(records::remove_file_if_exists(*file, reg.error()));
  auto done = records::record_write_transaction(call.store, [&](Connection& conn) -> StorageResult<void> {
    if (auto r = require_visible(conn, call.scope, RecordKind::kPaste, ids); !r) return r;
    // The text is compared inside the write transaction because the record may have changed while
    // the file was being written.
    auto current = records::paste_text_content(conn, id);
    if (!current) return std::unexpected(current.error());
    if (!*current || **current != expected) return text_changed();
    auto pk = records::paste_item_pk(conn, id);
    if (!pk) return std::unexpected(pk.error());
    auto row = records::paste_item_by_pk(conn, *pk);
    if (!row) return std::unexpected(row.error());
    if (!*row) return text_changed();
    if (auto r = records::paste_text_item_replace(conn, **row, text, *file, *reg); !r) return r;
    records::note_record_change(conn, RecordKind::kPaste, ids, records::RecordChange::kUpdated);
    return {};
  });
  // Without this removal a refused edit would leave a file that no record refers to. The original
  // error is handed to the removal call, whose result becomes the answer.
  if (!done) return std::unexpected(records::remove_file_if_exists(*file, done.error()));
  return {};
}

}  // namespace

ToolAnswer run_edit_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments) {
  const Permissions& p = call.scope.permissions;
  if (name == "update_record_text") {
    // Arguments may also come as an array, so the order of this list, the order of the reads below
    // and the positions in the array must agree.
    ArgReader reader(arguments, "EditTextArgs", {"requestId", "kind", "recordId", "text", "expectedText"});
    const std::string request_id = reader.text("requestId");
    const RecordKind kind = reader.kind("kind");
    const std::string record_id = reader.text("recordId");
    const std::string text = reader.text("text");
    const std::string expected = reader.text("expectedText");
    // The readers return a value even after a failure, so nothing read above may be used until
    // finish() reports success.
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    if (kind == RecordKind::kPathRef || !content_granted(p.read_text, kind))
      return std::unexpected(std::string("Saved text permission is required for this workspace"));
    // The trim serves this test alone; the text is saved with its outer white space. Sizes are in
    // bytes and the limit itself passes, so a character of three bytes in UTF-8 counts as three.
    if (trim_unicode_white_space(text).empty() || text.size() > kEditTextLimitBytes || expected.size() > kEditTextLimitBytes)
      return std::unexpected(std::string("Provide non-empty text, at most 4 MiB"));
    WriteScope write_scope(kind, {record_id});
    StorageResult<void> done;
    if (kind == RecordKind::kPaste) {
      // The paste path opens its own transaction because its file work comes first. The OCR path
      // needs no file and runs wholly inside the one below.
      done = update_paste_text(call, record_id, expected, text);
    } else {
      done = records::record_write_transaction(call.store, [&](Connection& conn) -> StorageResult<void> {
        if (auto r = require_visible(conn, call.scope, kind, {record_id}); !r) return r;
        return revise_ocr_text(conn, record_id, expected, text, request_id);
      });
    }
    if (!done) return store_failure(done.error());
    return record_write_confirmation(request_id, kind, record_id);
  }

  if (name == "add_favorite" || name == "remove_favorite") {
    ArgReader reader(arguments, "FavoriteArgs", {"requestId", "kind", "recordId"});
    const std::string request_id = reader.text("requestId");
    const RecordKind kind = reader.kind("kind");
    const std::string record_id = reader.text("recordId");
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    WriteScope write_scope(kind, {record_id});
    auto done = records::record_write_transaction(call.store, [&](Connection& conn) -> StorageResult<void> {
      if (auto r = require_visible(conn, call.scope, kind, {record_id}); !r) return r;
      auto set = records::set_record_favorite(conn, kind, record_id, name == "add_favorite");
      if (!set) return std::unexpected(set.error());
      // Noted whenever the call succeeds, with no test of whether the mark stood that way before.
      records::note_record_change(conn, kind, {record_id}, records::RecordChange::kUpdated);
      return {};
    });
    if (!done) return store_failure(done.error());
    return record_write_confirmation(request_id, kind, record_id);
  }

  // set_record_pins
  ArgReader reader(arguments, "PinArgs", {"requestId", "kind", "recordIds", "scope", "pinned"});
  const std::string request_id = reader.text("requestId");
  const RecordKind kind = reader.kind("kind");
  const auto record_ids = reader.texts("recordIds");
  const std::string scope = reader.text("scope");
  const bool pinned = reader.boolean("pinned");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  WriteScope write_scope(kind, record_ids);
  auto done = records::record_write_transaction(call.store, [&](Connection& conn) -> StorageResult<void> {
    if (auto r = require_visible(conn, call.scope, kind, record_ids); !r) return r;
    // The table itself is not used below. The lookup is there to refuse a scope that does not fit
    // this kind before the first pin is touched.
    auto table = storage::pin_table_for_kind(storage::record_kind_table(kind).text, scope);
    if (!table) return std::unexpected(table.error());
    // Ids a, b, a make a set of two against a list of three and are refused. An empty list never
    // gets this far, as require_visible has already rejected it.
    if (std::set<std::string>(record_ids.begin(), record_ids.end()).size() != record_ids.size())
      return std::unexpected(StorageError::invalid_data("Choose 1 to 200 unique record IDs"));
    for (const auto& id : record_ids) {
      // A missing or deleted record fails; a pin already there keeps its place.
      if (auto r = storage::record_pin_set(conn, storage::record_kind_table(kind).text, scope, id, pinned); !r) return r;
    }
    records::note_record_change(conn, kind, record_ids, records::RecordChange::kUpdated);
    return {};
  });
  if (!done) return store_failure(done.error());
  Json out = Json::object();
  out["requestId"] = request_id;
  out["status"] = "updated";
  out["kind"] = std::string(storage::record_kind_text(kind));
  out["scope"] = scope;
  out["pinned"] = pinned;
  return out;
}

}  // namespace tessmark::automation::workspace
