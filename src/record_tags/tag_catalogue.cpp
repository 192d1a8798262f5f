// The tag catalogue over the `tags` table: the guarded system tags, version and name-key
// checks, one tag with its usage count, tag creation and the tag manager's list.
#include <memory>
#include <optional>
#include <utility>

#include "record_tags/record_tags.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::record_tags {
namespace {

// Every link row counts, whatever the state of its record.
constexpr std::string_view kUsageCountSql =
    "(SELECT count(*) FROM ocr_record_tags ort WHERE ort.tag_pk = t.tag_pk) + "
    "(SELECT count(*) FROM paste_item_tags pit WHERE pit.tag_pk = t.tag_pk) + "
    "(SELECT count(*) FROM path_reference_tags prt WHERE prt.tag_pk = t.tag_pk)";

// Reads the columns in the order tag_load selects them: id, name, row version, usage count. A
// failed column fails the whole tag, and the first failing column in that order supplies the
// error.
StorageResult<TagDto> read_tag(const storage::Row& r) {
  auto id = r.get_text(0);
  auto name = r.get_text(1);
  auto version = r.get_i64(2);
  auto count = r.get_i64(3);
  if (!id) return std::unexpected(id.error());
  if (!name) return std::unexpected(name.error());
  if (!version) return std::unexpected(version.error());
  if (!count) return std::unexpected(count.error());
  // The clamp comes before the cast because a negative count would wrap: -1 would become
  // 18446744073709551615.
  return TagDto{std::move(*id), std::move(*name), *version, static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0))};
}

// What the store's `tag_list` slot holds between calls. `stamp` describes `tags` and is replaced
// together with it; `evaluations` goes up even when a read's result is not kept.
struct KeptTagList {
  storage::KeptStamp stamp;
  std::optional<std::vector<TagDto>> tags;
  std::uint64_t evaluations = 0;
};

// Fills the type-erased slot on first use, so the cast back is right only while nothing else puts
// another type there. The reference points into the slot, so callers use it under the slot's lock.
KeptTagList& kept_list(std::shared_ptr<void>& slot) {
  if (!slot) slot = std::make_shared<KeptTagList>();
  return *static_cast<KeptTagList*>(slot.get());
}

// Turns a signed record count into the unsigned count of a TagDto, with anything below zero taken
// as 0.
StorageResult<std::uint64_t> count_of(Connection& conn, StorageResult<std::int64_t> (*count)(Connection&)) {
  auto n = count(conn);
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

}  // namespace

// `rowVersion` is the number a client sends back as `expectedRowVersion` to rename or delete the
// tag.
Json tag_to_json(const TagDto& tag) {
  Json j = Json::object();
  j["id"] = tag.id;
  j["name"] = tag.name;
  j["rowVersion"] = tag.row_version;
  j["usageCount"] = tag.usage_count;
  return j;
}

// Only these five ids are refused. Another id, such as "system:sync", passes here, and a rename or
// delete of it then fails as not found if it has no row.
StorageResult<void> tag_read_only_check(std::string_view tag_id) {
  static const std::pair<std::string_view, std::string_view> kGuarded[] = {
      {"system:note", "Notes are a read-only system tag"},
      {"system:archive", "Archive is a read-only system tag"},
      {"system:private", "隐私系统标签不可重命名或删除；请在记录上添加或移除隐私标记"},
      {"system:ai-cleanup", "AI cleanup is a read-only system tag"},
      {"system:paste-versions", "Version history is a read-only system tag"},
  };
  for (const auto& [id, text] : kGuarded)
    if (tag_id == id) return storage::storage_fail(StorageError::invalid_data(std::string(text)));
  return {};
}

// Two levels of result: the outer one fails when the query fails, the inner one is empty when no
// row has the id, which becomes a not-found error.
StorageResult<std::int64_t> tag_row_version_get(Connection& conn, const std::string& tag_id) {
  auto row = conn.query_row("SELECT row_version FROM tags WHERE id = ?1",
                            [](const storage::Row& r) { return r.get_i64(0); }, tag_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(StorageError::not_found("标签", tag_id));
  return **row;
}

StorageResult<void> tag_name_conflict_check(Connection& conn, const std::string& name_key,
                                            const std::optional<std::string>& except_id) {
  // An absent `except_id` binds NULL, which switches the exclusion off, as a new tag needs. A
  // rename passes its own id, so a tag may keep its key when only the shown spelling changes.
  auto row = conn.query_row("SELECT id FROM tags WHERE name_key = ?1 AND (?2 IS NULL OR id <> ?2)",
                            [](const storage::Row& r) { return r.get_text(0); }, name_key, except_id);
  if (!row) return std::unexpected(row.error());
  if (*row) return storage::storage_fail(StorageError::invalid_data("标签名称已存在（冲突标签 ID：" + **row + "）"));
  return {};
}

StorageResult<TagDto> tag_load(Connection& conn, const std::string& tag_id) {
  // The count subqueries refer to `t.tag_pk`, so the tags table must keep the alias `t` here.
  auto row = conn.query_row("SELECT t.id, t.name, t.row_version, " + std::string(kUsageCountSql) +
                                " FROM tags t WHERE t.id = ?1",
                            read_tag, tag_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(StorageError::not_found("标签", tag_id));
  return std::move(**row);
}

StorageResult<TagDto> tag_create(StorageState& store, std::string_view raw_name) {
  // Normalised before the transaction opens, so an unusable name fails without starting a write.
  // `name` is stored for display and `key` decides whether two names clash.
  auto normalized = storage::normalize_tag_name(raw_name);
  if (!normalized) return std::unexpected(normalized.error());
  const auto& [name, key] = *normalized;
  return storage::storage_write_transaction(store, [&](Connection& conn) -> StorageResult<TagDto> {
    // Checked in the same write transaction as the insert, so no other writer can take the name
    // between the two steps.
    if (auto c = tag_name_conflict_check(conn, key, std::nullopt); !c) return std::unexpected(c.error());
    // 16 random bytes give 32 hex digits; SQLite's hex() writes capitals, hence lower().
    auto id = conn.query_value<std::string>("SELECT 'tag_' || lower(hex(randomblob(16)))");
    if (!id) return std::unexpected(id.error());
    if (auto r = conn.execute("INSERT INTO tags (id, name, name_key) VALUES (?1, ?2, ?3)", *id, name, key); !r)
      return std::unexpected(r.error());
    // Read back rather than built here, so the answer carries the row version the table gave the
    // new row.
    return tag_load(conn, *id);
  });
}

StorageResult<std::vector<TagDto>> tag_choice_list(Connection& conn) {
  // The same counts as kUsageCountSql, without counting every link of every tag after each write.
  auto links = records::tag_link_counts(conn);
  if (!links) return std::unexpected(links.error());
  // The primary key breaks ties between equal name keys, so the order is the same on each read.
  auto stored = conn.query_all(
      "SELECT t.tag_pk, t.id, t.name, t.row_version FROM tags t ORDER BY t.name_key, t.tag_pk",
      [&](const storage::Row& r) -> StorageResult<TagDto> {
        auto pk = r.get_i64(0);
        auto id = r.get_text(1);
        auto name = r.get_text(2);
        auto version = r.get_i64(3);
        if (!pk) return std::unexpected(pk.error());
        if (!id) return std::unexpected(id.error());
        if (!name) return std::unexpected(name.error());
        if (!version) return std::unexpected(version.error());
        // A tag without links has no entry in the map and counts as 0.
        const auto found = links->find(*pk);
        const std::int64_t count = found == links->end() ? 0 : found->second;
        return TagDto{std::move(*id), std::move(*name), *version, static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0))};
      });
  if (!stored) return std::unexpected(stored.error());
  std::vector<TagDto> out;
  // The entries built here, unlike stored ones, have no row to take a version from and carry row
  // version 1.
  auto cleanup = count_of(conn, records::cleanup_suggested_record_count);
  if (!cleanup) return std::unexpected(cleanup.error());
  out.push_back({"system:ai-cleanup", "AI suggests cleanup", 1, *cleanup});
  bool has_private = false;
  for (auto& t : *stored) {
    // A stored privacy tag keeps its place in name-key order but is shown under this fixed name,
    // whatever name its row holds.
    if (t.id == storage::kSystemTagPrivate) {
      t.name = "Private";
      has_private = true;
    }
    out.push_back(std::move(t));
  }
  if (!has_private) out.push_back({"system:private", "Private", 1, 0});
  auto notes = count_of(conn, records::noted_record_count);
  if (!notes) return std::unexpected(notes.error());
  out.push_back({"system:note", "Notes", 1, *notes});
  auto versions = count_of(conn, records::versioned_paste_text_count);
  if (!versions) return std::unexpected(versions.error());
  out.push_back({"system:paste-versions", "Version history", 1, *versions});
  auto archived = count_of(conn, records::archived_record_count);
  if (!archived) return std::unexpected(archived.error());
  out.push_back({"system:archive", "Archived", 1, *archived});
  return out;
}

// Copies the kept list out when its stamp equals the store's current one, and otherwise reads
// afresh and offers the result to the slot. The slot is not locked during the read, so two threads
// may both read the list at once.
StorageResult<std::vector<TagDto>> tag_choice_list_kept(StorageState& store) {
  // A write batch open on this thread would be read with its rows not yet committed.
  if (storage::StorageWriteBatch::open_on_this_thread(store)) return storage::storage_read_transaction(store, tag_choice_list);
  // Read before the snapshot, so a kept list never claims a newer state than it saw.
  const storage::KeptStamp stamp = store.kept_stamp();
  {
    auto slot = store.tag_list.lock();
    if (!slot) return std::unexpected(slot.error());
    KeptTagList& k = kept_list(**slot);
    if (k.tags && k.stamp == stamp) return *k.tags;
  }
  auto out = storage::storage_read_transaction(store, tag_choice_list);
  if (!out) return out;
  auto slot = store.tag_list.lock();
  if (!slot) return std::unexpected(slot.error());
  KeptTagList& k = kept_list(**slot);
  // Only successful reads that go through the slot are counted; a failed read, or one made inside
  // a write batch, leaves the number alone.
  ++k.evaluations;
  // Another thread may have filled the slot while this read ran, so its list gives way only if its
  // stamp says the new one replaces it. The caller gets its own read either way.
  if (!k.tags || k.stamp.replaced_by(stamp)) {
    k.tags = *out;
    k.stamp = stamp;
  }
  return out;
}

// Answers 0 when the slot cannot be locked, which looks the same as no reads so far.
std::uint64_t tag_list_evaluations(StorageState& store) {
  auto slot = store.tag_list.lock();
  if (!slot) return 0;
  return kept_list(**slot).evaluations;
}

}  // namespace tessmark::record_tags
