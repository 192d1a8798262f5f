// Private to paste_snippets: the command bodies (each runs on a blocking worker and answers
// JSON or the error text), and the small helpers they share.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "paste_snippets/paste_snippets.h"
#include "settings/settings_store.h"
#include "storage/page_cache.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::paste_snippets {

using BodyResult = std::expected<Json, std::string>;

inline std::unexpected<std::string> fail_text(const StorageError& e) { return std::unexpected(e.display()); }

StorageError no_data_dir_error();
// The record's tag ids after an existence check ("{entity} ID 不能为空" for a blank id).
StorageResult<std::vector<std::string>> record_tag_ids_get(StorageState& state, storage::RecordKind kind,
                                                           const std::string& id);
// The read error of a file whose bytes are not UTF-8 ("stream did not contain valid UTF-8").
std::error_code invalid_utf8_error();
// favoriteAtMs when it is a JSON integer above 0 (never a float or a text).
std::optional<std::int64_t> favorite_at(const Json& extra);
// Last write in whole milliseconds since 1970; none before 1970.
std::optional<std::int64_t> facts_modified_ms(const platform::FileFacts& facts);

// The user's approval of pending AI changes that a manual write carries.
struct ManualReview {
  std::vector<std::string> change_ids;
};
// While it lives, the thread writes as the user (source "manual", the approved AI changes)
// and leaves LAN change marks; the previous context and flag come back afterwards.
class ManualWriteScope {
 public:
  explicit ManualWriteScope(const std::optional<ManualReview>& review);

 private:
  storage::LanMarkIntentScope marks_;
  storage::AiWriteContextScope context_;
};
// Decodes `aiReview` (absent or null: none); the cause of a refusal on failure.
std::expected<std::optional<ManualReview>, std::string> decode_manual_review(const Json* value,
                                                                            bool repeated_change_ids);

// ---- bodies ----

BodyResult save_text_snippet_body(app::AppContext& app, StorageState& state, settings::SettingsStore& settings,
                                  const std::string& content);
BodyResult read_text_snippet_body(StorageState& state, const std::string& path);
BodyResult delete_paste_snippet_body(StorageState& state, const std::string& path);

BodyResult get_paste_text_snapshot_body(StorageState& state, settings::SettingsStore& settings,
                                        const std::string& record_id);
struct PasteTextMutation {
  std::string record_id;
  std::string token;
  std::uint64_t storage_revision = 0;
  std::string request_id;
  std::string action;  // "save", "select", "delete"
  std::string text;        // save
  std::string version_id;  // select, delete
};
// Decodes the `mutation` argument; the decoder's cause on failure.
std::expected<PasteTextMutation, std::string> decode_paste_text_mutation(const Json& value);
BodyResult mutate_paste_text_body(StorageState& state, settings::SettingsStore& settings, const PasteTextMutation& mutation,
                                  const std::optional<ManualReview>& review);

BodyResult set_path_reference_favorite_body(StorageState& state, const std::string& record_id, bool favorite,
                                            const std::optional<ManualReview>& review);
BodyResult import_path_reference_files_body(app::AppContext& app, StorageState& state, settings::SettingsStore& settings,
                                            const std::vector<std::string>& paths);
// file:// URLs of this machine to local paths; none for anything else.
std::optional<std::string> file_url_to_local_path(std::string_view url);
std::expected<DroppedFile, std::string> decode_dropped_file(const Json& value);
BodyResult resolve_dropped_file_paths_body(const std::vector<DroppedFile>& files,
                                           const std::vector<std::string>& candidates);

bool check_path_exists_body(const std::string& path);
BodyResult check_path_reference_modified_body(StorageState& state, const std::string& id);
BodyResult delete_path_reference_body(StorageState& state, const std::string& id, bool delete_backup);

BodyResult prepare_path_reference_relocation_body(StorageState& state, PendingRelocations& registry,
                                                  const std::string& id, const std::string& path);
BodyResult relocate_path_reference_body(StorageState& state, PendingRelocations& registry, const std::string& token);

struct ListRequest {
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tag_ids;
  bool include_archived = false;
  bool only_favorites = false;
  bool groups_only = false;
  bool pinned_first = false;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
BodyResult query_paste_snippets_body(StorageState& state, storage::RecordPageCache& cache, const ListRequest& request);
// The favourite paste items, pinned favourites first with `pinned_first`.
BodyResult query_favorite_paste_snippets_body(StorageState& state, storage::RecordPageCache& cache,
                                              const ListRequest& request);
// The active list, or with `favorites` the favourite list (which has no archive or group filters).
BodyResult query_path_references_body(StorageState& state, storage::RecordPageCache& cache, const ListRequest& request,
                                      bool favorites);

BodyResult read_path_reference_preview_body(StorageState& state, const std::string& id);
// Strict text of a file's first bytes (UTF-8, or UTF-16 with its mark); none when not text.
std::optional<std::string> preview_text_decode(std::string_view bytes, bool truncated);

}  // namespace tessmark::paste_snippets
