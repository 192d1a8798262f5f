// The manual write context a user's change carries (with the pending AI changes the user
// approved), and favouring path references under it.
#include "paste_snippets/paste_snippets_internal.h"
#include "records/record_edits.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/clock.h"
#include "support/json.h"

namespace tessmark::paste_snippets {

using storage::Connection;

namespace {
// Carries a user's approved change ids into a manual write and uses that to set or clear the
// favourite mark on a path reference. The optional review is decoded from JSON first, then turned
// into a write context that a ManualWriteScope holds while the transaction runs. Without a review
// the context still has the source "manual", just with no approved ids.
storage::AiWriteContext manual_context(const std::optional<ManualReview>& review) {
  storage::AiWriteContext manual;
  manual.source = "manual";
  if (review) manual.approved = review->change_ids;
  return manual;
}
}  // namespace

ManualWriteScope::ManualWriteScope(const std::optional<ManualReview>& review)
    : marks_(true), context_(manual_context(review)) {}

// Absent and null both give an empty optional, which is a success and not an error. A parsed JSON
// object holds one value per key, so a repeated `changeIds` can be reported only through the
// caller's flag.
std::expected<std::optional<ManualReview>, std::string> decode_manual_review(const Json* value,
                                                                            bool repeated_change_ids) {
  if (!value || value->is_null()) return std::optional<ManualReview>();
  auto ids_of = [](const Json& v) -> std::expected<std::vector<std::string>, std::string> {
    if (!v.is_array()) return std::unexpected("invalid type: expected a sequence");
    std::vector<std::string> ids;
    for (const auto& e : v) {
      if (!e.is_string()) return std::unexpected("invalid type: expected a string");
      ids.push_back(e.get<std::string>());
    }
    return ids;
  };
  ManualReview review;
  // An empty object passes the loop untouched and yields a review with no ids, which is still
  // distinct from no review at all.
  if (value->is_object()) {
    if (repeated_change_ids) return std::unexpected("duplicate field `changeIds`");
    for (const auto& [key, v] : value->items()) {
      if (key != "changeIds") return std::unexpected("unknown field `" + key + "`, expected `changeIds`");
      auto ids = ids_of(v);
      if (!ids) return std::unexpected(ids.error());
      review.change_ids = std::move(*ids);
    }
    return review;
  }
  // The positional form wraps the id list once more: [["a","b"]] gives two ids, [] gives none, and
  // ["a"] fails because "a" is not itself a list.
  if (value->is_array()) {
    if (value->size() > 1) return std::unexpected("invalid length " + std::to_string(value->size()) + ", expected struct ManualReview with 1 element");
    if (value->size() == 1) {
      auto ids = ids_of((*value)[0]);
      if (!ids) return std::unexpected(ids.error());
      review.change_ids = std::move(*ids);
    }
    return review;
  }
  return std::unexpected("invalid type: expected struct ManualReview");
}

BodyResult set_path_reference_favorite_body(StorageState& state, const std::string& record_id, bool favorite,
                                            const std::optional<ManualReview>& review) {
  // Must be declared before the transaction starts, so that the context is in place for the writes
  // inside it.
  const ManualWriteScope manual(review);
  auto written = records::record_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    // Read before the update, which overwrites the old state that the intent check below depends
    // on.
    auto was = records::path_reference_is_favorite(conn, record_id);
    if (!was) return std::unexpected(was.error());
    const std::int64_t now = unix_now_ms();
    auto changed = records::set_path_reference_favorite(conn, record_id, favorite, now);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return storage::storage_fail(StorageError::not_found("文件引用", record_id));
    // Clearing the mark also drops its pins in the same transaction. Setting it records an intent
    // only on a real change, so marking an existing favourite again adds none; an empty or false
    // earlier value both count as not favourite.
    if (!favorite) {
      if (auto r = records::delete_path_reference_favorite_pins(conn, record_id); !r) return std::unexpected(r.error());
    } else if (!(*was && **was) && storage::lan_mark_intent_active()) {
      if (auto r = storage::lan_mark_intent_add(conn, storage::RecordKind::kPathRef, record_id, "favorite"); !r)
        return std::unexpected(r.error());
    }
    return true;
  });
  if (!written) return fail_text(written.error());
  // The answer is built from the row as stored after the transaction, so a record gone by then is
  // reported as not found.
  auto row = storage::storage_get_path_reference(state, record_id);
  if (!row) return fail_text(row.error());
  if (!*row) return fail_text(StorageError::not_found("文件引用", record_id));
  auto dto = path_ref_dto_build(state, **row);
  if (!dto) return fail_text(dto.error());
  return std::move(*dto);
}

}  // namespace tessmark::paste_snippets
