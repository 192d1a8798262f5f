// The text editor's road for text paste items: the snapshot (current text, versions and a
// token over everything a change could touch) and the mutations save, select and delete,
// guarded by the token, the store generation and a receipt per request id.
#include <filesystem>

#include "paste_snippets/paste_snippets_internal.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::paste_snippets {

using storage::Connection;

namespace {

// Every refusal of an edit is an invalid-data error that carries a fixed code, such as
// paste_edit_conflict, in place of a sentence.
StorageError code(const char* text) { return StorageError::invalid_data(text); }

// What the editor's version list needs. The version's text is left out, and select reads it from
// the table by id when it is wanted.
struct VersionSummary {
  std::string id;
  std::int64_t ordinal = 0;
  std::int64_t saved_at = 0;
};

// A missing record and a record of another kind give the same error, so callers past this point
// can rely on having a text item.
StorageResult<storage::PasteItemRow> text_item(StorageState& state, const std::string& record_id) {
  auto row = storage::storage_get_paste_item(state, record_id);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->kind != storage::PasteItemKind::kText) return storage::storage_fail(code("paste_edit_missing"));
  return std::move(**row);
}

// Row, file and text are read first, then the version list and token, then the record form. The
// generation is passed through unchecked as storageRevision, so the caller decides which moment it
// stands for.
StorageResult<Json> paste_text_snapshot_load(StorageState& state, const std::string& record_id,
                                             std::uint64_t generation, bool history) {
  auto row = text_item(state, record_id);
  if (!row) return std::unexpected(row.error());
  auto file = paste_item_file_resolve(state, *row);
  if (!file) return std::unexpected(file.error());
  auto text = paste_text_file_read(file->first, row->text_content);
  if (!text) return std::unexpected(text.error());
  struct Read {
    std::vector<VersionSummary> versions;
    std::string token;
  };
  // The version list and the token come from one read transaction, so both describe the same state
  // of the store. The token is computed over the text read above, which is also the text sent back
  // with it.
  auto read = storage::storage_read_transaction(state, [&](Connection& conn) -> StorageResult<Read> {
    auto versions = conn.query_all(
        "SELECT id,ordinal,saved_at_ms FROM paste_text_versions WHERE item_pk=?1 ORDER BY ordinal DESC",
        [](const storage::Row& r) -> StorageResult<VersionSummary> {
          auto id = r.get_text(0);
          if (!id) return std::unexpected(id.error());
          auto ordinal = r.get_i64(1);
          if (!ordinal) return std::unexpected(ordinal.error());
          auto saved = r.get_i64(2);
          if (!saved) return std::unexpected(saved.error());
          return VersionSummary{std::move(*id), *ordinal, *saved};
        },
        row->item_pk);
    if (!versions) return std::unexpected(versions.error());
    auto token = records::paste_text_token(conn, record_id, *text, history);
    if (!token) return std::unexpected(token.error());
    return Read{std::move(*versions), std::move(*token)};
  });
  if (!read) return std::unexpected(read.error());
  // Built only after the read transaction has ended, because the builder takes its own connections
  // and must be called holding none.
  auto record = paste_snippet_dto_build(state, *row);
  if (!record) return std::unexpected(record.error());
  Json versions = Json::array();
  for (const auto& v : read->versions) versions.push_back(Json{{"id", v.id}, {"ordinal", v.ordinal}, {"savedAt", v.saved_at}});
  return Json{{"record", std::move(*record)},     {"text", std::move(*text)},
              {"token", read->token},             {"storageRevision", generation},
              {"versionHistoryEnabled", history}, {"versions", std::move(versions)}};
}

// Accepts 1 to 80 ASCII letters, digits and hyphens. The id becomes part of the version ids made
// by a save, after the prefix "paste-base:" or "paste-edit:".
bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Identifies what a request asks for: its kind plus the one field that kind uses. The token and
// storage revision are left out, so a request sent again with a newer token still has the same
// fingerprint.
std::string action_fingerprint(const PasteTextMutation& m) {
  Json action = Json::object();
  action["kind"] = m.action;
  if (m.action == "save") action["text"] = m.text;
  else action["version_id"] = m.version_id;
  return sha256_hex(json_compact(action));
}

// An empty optional means this item has no change filed under that request id. The lookup is per
// item, so the same id on another item does not count.
StorageResult<std::optional<std::string>> receipt_of(Connection& conn, std::int64_t item_pk, const std::string& request) {
  return conn.query_row("SELECT fingerprint FROM paste_text_edit_receipts WHERE item_pk=?1 AND request_id=?2",
                        [](const storage::Row& r) { return r.get_text(0); }, item_pk, request);
}

// The ordinal is taken from the item's paste_text_edits row, which must exist already: without it
// the SELECT yields nothing, and the insert adds no version while reporting no error. Run it
// inside the write transaction, so the version and the counter move together.
StorageResult<void> version_insert(Connection& conn, std::int64_t item_pk, const std::string& id,
                                   const std::string& text, std::int64_t at) {
  auto r = conn.execute(
      "INSERT INTO paste_text_versions(id,item_pk,ordinal,saved_at_ms,text_content) "
      "SELECT ?2, item_pk, next_ordinal, ?3, ?4 FROM paste_text_edits WHERE item_pk=?1",
      item_pk, id, at, text);
  if (!r) return std::unexpected(r.error());
  // The counter only moves forward here, so deleting a version does not free its number. With
  // next_ordinal at 3, a save that adds two versions gives them 3 and 4 and leaves 5.
  auto n = conn.execute("UPDATE paste_text_edits SET next_ordinal=next_ordinal+1 WHERE item_pk=?1", item_pk);
  if (!n) return std::unexpected(n.error());
  return {};
}

// Borrows everything from mutate_paste_text_body, whose locals must outlive the transaction. For a
// delete, new_text and new_file are empty and reg holds nothing, so reg may be dereferenced only
// for save and select.
struct Prepared {
  const storage::PasteItemRow& row;
  const std::string& path;
  const std::string& current;
  bool history;
  const PasteTextMutation& m;
  const std::string& fingerprint;
  const std::string& new_text;
  const std::string& new_file;
  const std::optional<storage::AssetRegistration>& reg;
};

// The part of a mutation that runs inside the write transaction. It repeats the checks that may
// have gone stale, applies the one action and files the receipt last. An error goes back through
// the transaction to the caller, which then removes the new file.
StorageResult<bool> edit_apply(Connection& conn, const Prepared& p) {
  const auto& row = p.row;
  // The file is read again here, so the token is compared with what it holds now. If another
  // program has rewritten it since the snapshot, the edit ends as a conflict and does not replace
  // that text.
  auto now_text = paste_text_file_read(p.path, row.text_content);
  if (!now_text) return std::unexpected(now_text.error());
  auto token = records::paste_text_token(conn, row.id, *now_text, p.history);
  if (!token) return std::unexpected(token.error());
  if (*token != p.m.token) return storage::storage_fail(code("paste_edit_conflict"));
  // The caller has already looked for a receipt, but before this transaction began. One found now
  // means the request was filed in between, so it must not be applied a second time.
  auto receipt = receipt_of(conn, row.item_pk, p.m.request_id);
  if (!receipt) return std::unexpected(receipt.error());
  if (*receipt) return storage::storage_fail(code("paste_edit_conflict"));
  // version_insert and the updates below need this row. An existing row is left alone, which keeps
  // its ordinal counter, selection and last edit time.
  if (auto r = conn.execute("INSERT OR IGNORE INTO paste_text_edits(item_pk) VALUES(?1)", row.item_pk); !r)
    return std::unexpected(r.error());
  auto selected = conn.query_value<std::optional<std::string>>(
      "SELECT selected_version_id FROM paste_text_edits WHERE item_pk=?1", row.item_pk);
  if (!selected) return std::unexpected(selected.error());
  if (p.m.action == "save") {
    if (p.new_text == p.current) return storage::storage_fail(code("paste_edit_unchanged"));
    const std::int64_t now = unix_now_ms();
    std::optional<std::string> edit_id;
    // With history on, the text about to be replaced must itself be a version, or the user could
    // not return to it. It counts as kept only when the selected version holds exactly the current
    // text.
    if (p.history) {
      bool kept = false;
      if (*selected) {
        // The outer optional is empty when the selected version has no row, and the inner value is
        // false when its text differs. Either way the current text is saved as a base version.
        auto same = conn.query_row("SELECT text_content=?3 FROM paste_text_versions WHERE item_pk=?1 AND id=?2",
                                   [](const storage::Row& r) { return r.get_bool(0); }, row.item_pk, **selected,
                                   p.current);
        if (!same) return std::unexpected(same.error());
        kept = *same && **same;
      }
      if (!kept) {
        auto last = conn.query_value<std::optional<std::int64_t>>(
            "SELECT last_edited_at_ms FROM paste_text_edits WHERE item_pk=?1", row.item_pk);
        if (!last) return std::unexpected(last.error());
        // Picks the time the base version is dated with. If the stored copy is absent or differs
        // from the file, the known times do not belong to this text, so it gets the present time.
        // Otherwise it gets the last edit time, or the row's modification time if it was never
        // edited. Stored "a" with file "b" gives now; "a" with "a" and no earlier edit gives
        // modified_at_ms.
        const std::int64_t at = (!row.text_content || *row.text_content != p.current) ? now
                                : *last                                               ? **last
                                                                                      : row.modified_at_ms;
        if (auto r = version_insert(conn, row.item_pk, "paste-base:" + p.m.request_id, p.current, at); !r)
          return std::unexpected(r.error());
      }
      // Inserted after the base version, so the new text has the higher ordinal and comes first in
      // the list, which is sorted by descending ordinal.
      edit_id = "paste-edit:" + p.m.request_id;
      if (auto r = version_insert(conn, row.item_pk, *edit_id, p.new_text, now); !r) return std::unexpected(r.error());
    }
    if (auto r = records::paste_text_item_replace(conn, row, p.new_text, p.new_file, *p.reg); !r) return std::unexpected(r.error());
    // With history off, edit_id is empty and the selection is cleared, since the new text matches
    // no saved version by id. The next save with history on then keeps that text as a base
    // version.
    auto u = conn.execute("UPDATE paste_text_edits SET last_edited_at_ms=?2,selected_version_id=?3 WHERE item_pk=?1",
                          row.item_pk, now, edit_id);
    if (!u) return std::unexpected(u.error());
  } else if (p.m.action == "select") {
    auto version = conn.query_row("SELECT text_content FROM paste_text_versions WHERE item_pk=?1 AND id=?2",
                                  [](const storage::Row& r) { return r.get_text(0); }, row.item_pk, p.m.version_id);
    if (!version) return std::unexpected(version.error());
    if (!*version) return storage::storage_fail(code("paste_edit_version_missing"));
    // The new file was written from the version text read before the transaction. If the version's
    // text differs now, file and row would disagree, so the edit is refused.
    if (**version != p.new_text) return storage::storage_fail(code("paste_edit_conflict"));
    // Selecting the selected version again is refused only while the current text still equals it.
    // If the version holds "a" and the file was changed to "b" from outside, selecting it again
    // restores "a".
    if (*selected && **selected == p.m.version_id && **version == p.current)
      return storage::storage_fail(code("paste_edit_unchanged"));
    if (auto r = records::paste_text_item_replace(conn, row, **version, p.new_file, *p.reg); !r) return std::unexpected(r.error());
    // Only the selection moves. last_edited_at_ms stays, because select brings back saved text and
    // is not a new edit.
    auto u = conn.execute("UPDATE paste_text_edits SET selected_version_id=?2 WHERE item_pk=?1", row.item_pk,
                          p.m.version_id);
    if (!u) return std::unexpected(u.error());
  } else {
    // Keeps selected_version_id from pointing at a deleted row. To delete that version, another
    // one must be selected first or a new text saved.
    if (*selected && **selected == p.m.version_id) return storage::storage_fail(code("paste_edit_current_version"));
    auto d = conn.execute("DELETE FROM paste_text_versions WHERE item_pk=?1 AND id=?2", row.item_pk, p.m.version_id);
    if (!d) return std::unexpected(d.error());
    // No deleted row means the id is unknown for this item, perhaps because the version is already
    // gone.
    if (*d != 1) return storage::storage_fail(code("paste_edit_version_missing"));
    // A delete leaves the text, the file and the selection as they were, so this counter is its
    // only mark on the edits row.
    auto u = conn.execute("UPDATE paste_text_edits SET revision=revision+1 WHERE item_pk=?1", row.item_pk);
    if (!u) return std::unexpected(u.error());
  }
  // Filed in the same transaction as the change, so a receipt exists exactly when its change was
  // committed. That is what lets a repeated request be answered without applying it again.
  auto ins = conn.execute("INSERT INTO paste_text_edit_receipts(item_pk,request_id,fingerprint) VALUES(?1,?2,?3)",
                          row.item_pk, p.m.request_id, p.fingerprint);
  if (!ins) return std::unexpected(ins.error());
  return true;
}

}  // namespace

// Only a file that does not exist falls back to the stored copy. Other read errors, such as denied
// access, are reported, so an unreadable file is not mistaken for a missing one and overwritten
// with older text.
StorageResult<std::string> paste_text_file_read(const std::string& path, const std::optional<std::string>& stored) {
  std::string text;
  if (std::error_code ec = read_file(path, text, kPasteTextMaxBytes); ec) {
    if (ec == std::errc::file_too_large) return storage::storage_fail(code("paste_edit_too_large"));
    if (ec != std::errc::no_such_file_or_directory) return storage::storage_fail(StorageError::io("读取粘贴文字", path, ec));
    // With neither file nor stored copy the text is empty, which is not an error. The stored copy
    // has to pass the size limit here because read_file never saw it.
    text = stored.value_or("");
    if (text.size() > kPasteTextMaxBytes) return storage::storage_fail(code("paste_edit_too_large"));
    return text;
  }
  if (!is_valid_utf8(text)) return storage::storage_fail(code("paste_edit_unreadable"));
  return text;
}

BodyResult get_paste_text_snapshot_body(StorageState& state, settings::SettingsStore& settings_store,
                                        const std::string& record_id) {
  // Taken before anything is read. If the store's generation changes during the load, the snapshot
  // carries the old number and a mutation based on it is refused; read afterwards, the new number
  // could be paired with old content.
  const std::uint64_t generation = state.revision.load();
  auto settings = settings_store.load();
  if (!settings) return std::unexpected(settings.error());
  auto snapshot = paste_text_snapshot_load(state, record_id, generation, settings->text_paste_save_versions);
  if (!snapshot) return fail_text(snapshot.error());
  return std::move(*snapshot);
}

// Checks shape and types only, and ignores unknown keys. The form of the request id, the text's
// size and the existence of the version are checked by mutate_paste_text_body. The action field
// that the kind does not use stays empty.
std::expected<PasteTextMutation, std::string> decode_paste_text_mutation(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected struct PasteTextMutation");
  PasteTextMutation m;
  for (const char* key : {"recordId", "token", "storageRevision", "requestId", "action"})
    if (!value.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
  auto text_of = [&](const Json& v, const char* key) -> std::expected<std::string, std::string> {
    if (!v.is_string()) return std::unexpected(std::string("invalid type: expected a string for `") + key + "`");
    return v.get<std::string>();
  };
  auto id = text_of(value["recordId"], "recordId");
  if (!id) return std::unexpected(id.error());
  auto token = text_of(value["token"], "token");
  if (!token) return std::unexpected(token.error());
  const Json& rev = value["storageRevision"];
  // A negative integer such as -1 is refused as a value, while a fraction or a string is refused
  // as a type.
  if (rev.is_number_unsigned()) m.storage_revision = rev.get<std::uint64_t>();
  else if (rev.is_number_integer()) return std::unexpected("invalid value: integer `" + rev.dump() + "`, expected u64");
  else return std::unexpected("invalid type: expected u64 for `storageRevision`");
  auto request = text_of(value["requestId"], "requestId");
  if (!request) return std::unexpected(request.error());
  // The kind sits beside its own data, as in {"kind":"select","version_id":"x"}. The inner key is
  // written version_id, unlike the camel-case keys around it.
  const Json& action = value["action"];
  if (!action.is_object()) return std::unexpected("invalid type: expected internally tagged enum Action");
  if (!action.contains("kind")) return std::unexpected("missing field `kind`");
  auto kind = text_of(action["kind"], "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "save") {
    if (!action.contains("text")) return std::unexpected("missing field `text`");
    auto t = text_of(action["text"], "text");
    if (!t) return std::unexpected(t.error());
    m.text = std::move(*t);
  } else if (*kind == "select" || *kind == "delete") {
    if (!action.contains("version_id")) return std::unexpected("missing field `version_id`");
    auto v = text_of(action["version_id"], "version_id");
    if (!v) return std::unexpected(v.error());
    m.version_id = std::move(*v);
  } else {
    return std::unexpected("unknown variant `" + *kind + "`, expected one of `save`, `select`, `delete`");
  }
  m.record_id = std::move(*id);
  m.token = std::move(*token);
  m.request_id = std::move(*request);
  m.action = std::move(*kind);
  return m;
}

// Everything that can be prepared, including the new file, is done before the transaction, and
// edit_apply then checks again and commits. The write scope is held to the end, so the closing
// snapshot is taken under it too.
BodyResult mutate_paste_text_body(StorageState& state, settings::SettingsStore& settings_store, const PasteTextMutation& m,
                                  const std::optional<ManualReview>& review) {
  const ManualWriteScope manual(review);
  // The revision checked here stays the one in use until the edit is committed.
  auto write_scope = storage::storage_begin_write(state);
  if (state.revision.load() != m.storage_revision) return fail_text(code("paste_edit_storage_changed"));
  auto settings = settings_store.load();
  if (!settings) return std::unexpected(settings.error());
  const bool history = settings->text_paste_save_versions;
  if (!valid_request_id(m.request_id)) return fail_text(code("paste_edit_invalid_request"));
  auto row = text_item(state, m.record_id);
  if (!row) return fail_text(row.error());
  const std::string fingerprint = action_fingerprint(m);
  auto file = paste_item_file_resolve(state, *row);
  if (!file) return fail_text(file.error());
  auto current = paste_text_file_read(file->first, row->text_content);
  if (!current) return fail_text(current.error());

  std::string new_text;
  // The version's text is needed this early because the new file is written from it before the
  // transaction. The connection guard ends with this branch, so it is free again for the receipt
  // lookup below.
  if (m.action == "select") {
    auto guard = storage::storage_lock_connection(state);
    if (!guard) return fail_text(guard.error());
    auto version = guard->connection().query_row(
        "SELECT text_content FROM paste_text_versions WHERE item_pk=?1 AND id=?2",
        [](const storage::Row& r) { return r.get_text(0); }, row->item_pk, m.version_id);
    if (!version) return fail_text(version.error());
    if (!*version) return fail_text(code("paste_edit_version_missing"));
    new_text = std::move(**version);
  } else if (m.action == "save") {
    // Trimming serves only this test. Text that passes is saved with its outer white space intact.
    if (trim_unicode_white_space(m.text).empty()) return fail_text(code("paste_edit_empty"));
    // The limit counts UTF-8 bytes, not characters, so a text of three-byte Chinese characters
    // reaches it with a third as many characters.
    if (m.text.size() > kPasteTextMaxBytes) return fail_text(code("paste_edit_too_large"));
    new_text = m.text;
  }
  // A client that lost the answer may send its request again. The same id with the same action
  // skips the write and gets the present snapshot; the same id with another action is refused.
  // This has to come before edit_apply, which treats an existing receipt as a conflict.
  bool repeated = false;
  {
    auto guard = storage::storage_lock_connection(state);
    if (!guard) return fail_text(guard.error());
    auto receipt = receipt_of(guard->connection(), row->item_pk, m.request_id);
    if (!receipt) return fail_text(receipt.error());
    if (*receipt) {
      if (**receipt != fingerprint) return fail_text(code("paste_edit_request_reused"));
      repeated = true;
    }
  }
  if (!repeated) {
    std::string new_file;
    std::optional<storage::AssetRegistration> reg;
    // A delete does not change the item's text, so it needs neither a file nor a registration.
    if (m.action != "delete") {
      auto dir = state.data_dir();
      if (!dir || !is_valid_utf8(*dir)) return fail_text(no_data_dir_error());
      // The file must exist before the store refers to it. From here on, each failure has to
      // remove it again, or it would stay behind with no item using it.
      auto written = records::write_text_derived_file(*dir, new_text);
      if (!written) return fail_text(written.error());
      new_file = std::move(*written);
      auto r = records::read_asset_file_checked(state, new_file, "paste_text");
      if (!r) return fail_text(records::remove_file_if_exists(new_file, std::move(r.error())));
      reg = std::move(*r);
    }
    const Prepared p{*row, file->first, *current, history, m, fingerprint, new_text, new_file, reg};
    auto applied = records::record_write_transaction(state, [&](Connection& conn) { return edit_apply(conn, p); });
    if (!applied) {
      // The name is empty for a delete, when there is no file to remove.
      if (!new_file.empty())
        return fail_text(records::remove_file_if_exists(new_file, std::move(applied.error())));
      return fail_text(applied.error());
    }
  }
  // Loaded after the commit, so the reply carries the token and revision that the next edit must
  // present. It uses the same history setting the edit ran with, and a repeated request ends here
  // too.
  auto snapshot = paste_text_snapshot_load(state, m.record_id, state.revision.load(), history);
  if (!snapshot) return fail_text(snapshot.error());
  return std::move(*snapshot);
}

}  // namespace tessmark::paste_snippets
