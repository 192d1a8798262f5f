// The write of one program's rule: version check, tag check, the row and its bindings, all
// in one transaction. A save that binds tags or excludes turns source tracking on.
#include <algorithm>

#include "source_app_commands/rules.h"
#include "storage/storage_sql.h"

namespace tessmark::source_app_commands {

using storage::Connection;
using storage::StorageError;

namespace {
constexpr std::string_view kConflict = "SOURCE_APP_CONFLICT";
constexpr std::string_view kInvalidTag = "SOURCE_APP_INVALID_TAG";
}  // namespace

// All checks come before the first write, so a conflict or a refused tag leaves nothing half done.
// The command calling this holds clipboard collection's lock.
StorageResult<void> source_app_rule_write(storage::StorageState& state, const source_apps::SourceAppIdentity& app,
                                          const RuleInput& rule) {
  return storage::storage_write_transaction(state, [&](Connection& conn) -> StorageResult<void> {
    auto version = conn.query_row("SELECT row_version FROM source_apps WHERE id=?1",
                                  [](const storage::Row& r) { return r.get_i64(0); }, app.id);
    if (!version) return std::unexpected(version.error());
    // A stored row at version 4 accepts only 4. A missing row accepts only 0, so a rule made for a
    // program that has since vanished from the store is a conflict, not a new row.
    if ((*version && **version != rule.expected_row_version) || (!*version && rule.expected_row_version != 0))
      return storage::storage_fail(StorageError::invalid_data(std::string(kConflict)));

    std::vector<std::string> tag_ids = rule.tag_ids;
    std::sort(tag_ids.begin(), tag_ids.end());
    // unique drops only neighbours, hence the sort: b, a, b becomes a, b, and each tag is bound
    // once.
    tag_ids.erase(std::unique(tag_ids.begin(), tag_ids.end()), tag_ids.end());
    std::vector<std::int64_t> tag_pks;
    for (const auto& id : tag_ids) {
      if (id.starts_with("system:")) return storage::storage_fail(StorageError::invalid_data(std::string(kInvalidTag)));
      auto pk = conn.query_row("SELECT tag_pk FROM tags WHERE id=?1", [](const storage::Row& r) { return r.get_i64(0); }, id);
      if (!pk) return std::unexpected(pk.error());
      if (!*pk) return storage::storage_fail(StorageError::invalid_data(std::string(kInvalidTag)));
      tag_pks.push_back(**pk);
    }

    // Comes before the UPDATE and the bindings, because a program saved for the first time has no
    // row until now.
    if (auto r = source_apps::source_app_upsert(conn, source_apps::with_evidence(app, source_apps::SourceAppEvidence::kForeground),
                                                /*touch=*/false);
        !r)
      return r;
    if (auto r = conn.execute(
            "UPDATE source_apps SET excluded=?2,allow_inferred=?3,inference_confirmed=?3,row_version=row_version+1 WHERE id=?1",
            app.id, rule.excluded, rule.allow_inferred);
        !r)
      return std::unexpected(r.error());
    // The bindings are replaced as a whole, so an empty tag list removes them all.
    if (auto r = conn.execute("DELETE FROM source_app_tags WHERE app_id=?1", app.id); !r) return std::unexpected(r.error());
    for (std::int64_t pk : tag_pks)
      if (auto r = conn.execute("INSERT INTO source_app_tags VALUES(?1,?2)", app.id, pk); !r) return std::unexpected(r.error());
    // Clearing a rule leaves the tracking switch as it is.
    if (!rule.tag_ids.empty() || rule.excluded)
      if (auto r = conn.execute("UPDATE source_app_settings SET enabled=1 WHERE singleton=1"); !r)
        return std::unexpected(r.error());
    return {};
  });
}

}  // namespace tessmark::source_app_commands
