// The import of Handy's transcriptions: on the listener thread, at most one pass per 300 ms
// (or forced after a clipboard text), reading at most 8 new entries of Handy's history.db
// (where source_apps says it lies; opened read-only and query-only) into paste text items
// attributed to Handy. Progress lives in memory: every (re)start takes a baseline at the
// newest entry, so only transcriptions made while the import runs are taken.
//
// Phases: NoDatabase -> Located (installation and path known) -> Baselined (file identity
// and last id known); a replaced file or a shrunken history takes a new baseline; a failed
// installation lookup or a reset returns to NoDatabase.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/app_context.h"
#include "clipboard_collection/collection_internal.h"
#include "platform/file_facts.h"
#include "settings/settings_store.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::clipboard_collection {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kMaxText = 8'388'608;
constexpr int kBatch = 8;
constexpr auto kRecentWindow = std::chrono::seconds(5);

void push_ring(std::deque<std::pair<std::string, SteadyTime>>& ring, std::string key, SteadyTime now) {
  ring.emplace_back(std::move(key), now);
  while (ring.size() > 64) ring.pop_front();
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> handy_database_identity(const std::string& path) {
  auto st = platform::path_facts(path, true);
  if (!st) return std::unexpected(std::string("not_found"));
  if (::access(path.c_str(), R_OK) != 0) return std::unexpected(std::string("read_failed"));
  return std::make_pair(st->device, st->inode);
}

}  // namespace

std::string handy_text_key(std::string_view text) { return sha256_hex(trim_unicode_white_space(text)); }

void HandyImportState::reset() {
  auto kept = std::move(switch_read);
  *this = HandyImportState{};
  switch_read = std::move(kept);
}

std::optional<std::string> clipboard_text_digest(const HandyImportState& state, std::string_view text) {
  if (state.phase == HandyImportState::Phase::kNoDatabase) return std::nullopt;
  return handy_text_key(text);
}

bool handy_recent_text_seen(HandyImportState& state, std::string_view text, SteadyTime now) {
  if (state.phase == HandyImportState::Phase::kNoDatabase) return false;
  std::erase_if(state.imported_texts, [&](const auto& e) { return e.second < now && now - e.second > kRecentWindow; });
  const std::string key = handy_text_key(text);
  for (const auto& e : state.imported_texts)
    if (e.first == key) return true;
  return false;
}

void remember_collected_text(HandyImportState& state, std::string key, SteadyTime now) {
  push_ring(state.recent_clipboard_texts, std::move(key), now);
}

namespace {

// One read: the entries after the last imported id, or a new baseline.
std::expected<std::vector<std::pair<std::int64_t, std::optional<std::string>>>, std::string> handy_read(
    HandyImportState& state) {
  auto identity = handy_database_identity(state.database_path);
  if (!identity) return std::unexpected(identity.error());
  // Read-only and query-only, closed at the end of the read.
  auto db = source_apps::handy_history_read(state.database_path);
  if (!db) return std::unexpected(db.error());
  sqlite3* conn = db->connection->handle();
  auto fail = [&](std::string code) -> std::expected<std::vector<std::pair<std::int64_t, std::optional<std::string>>>, std::string> {
    if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(code));
  };
  if (sqlite3_exec(conn, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("read_failed");
  std::int64_t newest = 0;
  {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT COALESCE(MAX(id),0) FROM transcription_history", -1, &stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(stmt) != SQLITE_ROW) {
      sqlite3_finalize(stmt);
      return fail("read_failed");
    }
    newest = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> rows;
  if (state.phase == HandyImportState::Phase::kBaselined && *identity == state.file_identity &&
      newest >= state.last_imported_id) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = db->row_query + " WHERE id>:last_id ORDER BY id LIMIT :batch_size";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail("schema_changed");
    }
    sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, ":last_id"), state.last_imported_id);
    sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, ":max_text"), kMaxText);
    sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, ":batch_size"), kBatch);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::optional<std::string> text;
      if (sqlite3_column_type(stmt, 1) != SQLITE_NULL) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        text = std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
      }
      rows.emplace_back(sqlite3_column_int64(stmt, 0), std::move(text));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return fail("read_failed");
    auto again = handy_database_identity(state.database_path);
    if (!again) return fail(again.error());
    if (*again != *identity) return fail("read_failed");
    sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
    return rows;
  }
  auto again = handy_database_identity(state.database_path);
  if (!again) return fail(again.error());
  if (*again != *identity) return fail("read_failed");
  if (state.phase == HandyImportState::Phase::kBaselined) state.imported_texts.clear();
  state.phase = HandyImportState::Phase::kBaselined;
  state.file_identity = *identity;
  state.last_imported_id = newest;
  sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
  return rows;
}

void publish(app::AppContext& app, storage::StorageState& store, const std::string& data_dir,
             std::optional<std::int64_t> revision, const std::optional<std::string>& problem) {
  source_apps::HandyImportStatus next;
  next.data_dir = data_dir;
  if (problem) {
    if (!revision) {
      if (auto again = source_apps::handy_integration_enabled(store)) revision = again->second;
    }
    if (revision) {
      next.revision = *revision;
      next.code = problem;
    }
  }
  if (source_apps::handy_import_status().set(next)) app.emit("source-applications-changed", Json(nullptr));
}

}  // namespace

std::optional<std::string> handy_import_problem(const std::string& data_dir, std::int64_t revision) {
  auto status = source_apps::handy_import_status().get();
  if (!status || status->data_dir != data_dir || status->revision != revision) return std::nullopt;
  return status->code;
}

void handy_collection_import(app::AppContext& app, ClipboardCollectionState& collector, storage::StorageState& store,
                             settings::SettingsStore& settings, HandyImportState& state, bool text_switch,
                             std::uint64_t generation, bool force) {
  const auto now = Clock::now();
  const std::string data_dir = store.data_dir().value_or("");
  const std::uint64_t write_generation = store.write_generation.load();
  std::pair<bool, std::int64_t> switched_value;
  if (state.switch_read && state.switch_read->data_dir == data_dir &&
      state.switch_read->write_generation == write_generation) {
    switched_value = {state.switch_read->enabled, state.switch_read->revision};
  } else {
    auto switched = source_apps::handy_integration_enabled(store);
    if (!switched) {
      state.switch_read.reset();
      publish(app, store, data_dir, std::nullopt, std::string("save_failed"));
      return;
    }
    switched_value = *switched;
    state.switch_read = HandyImportState::SwitchRead{data_dir, write_generation, switched->first, switched->second};
  }
  const auto [enabled, revision] = switched_value;
  if (!enabled || !text_switch) {
    state.reset();
    publish(app, store, data_dir, revision, std::nullopt);
    return;
  }
  const auto key = std::make_tuple(data_dir, generation, revision);
  if (!state.config_key || *state.config_key != key) {
    state.reset();
    state.config_key = key;
  }
  auto end = [&](std::optional<std::string> problem) { publish(app, store, data_dir, revision, problem); };
  if (!state.next_install_check || now >= *state.next_install_check) {
    state.next_install_check = now + std::chrono::seconds(2);
    auto install = source_apps::handy_locate_install();
    if (!install) {
      state.installation_problem = "not_found";
      state.phase = HandyImportState::Phase::kNoDatabase;
      state.installation.reset();
    } else {
      state.installation = source_apps::with_evidence(*install, SourceAppEvidence::kApplicationHistory);
      state.installation_problem.reset();
    }
  }
  if (state.installation_problem) return end(state.installation_problem);
  if (state.phase == HandyImportState::Phase::kNoDatabase) {
    state.database_path = source_apps::handy_history_path();
    if (state.database_path.empty()) return end(std::string("not_found"));
    state.phase = HandyImportState::Phase::kLocated;
    state.imported_texts.clear();
    state.next_poll = now;
    state.retry_after.reset();
    state.last_problem.reset();
  }
  if (!state.installation) return end(std::string("not_found"));
  std::erase_if(state.recent_clipboard_texts,
                [&](const auto& e) { return e.second < now && now - e.second > kRecentWindow; });
  if ((state.retry_after && now < *state.retry_after) || (!force && now < state.next_poll)) return end(state.last_problem);
  state.next_poll = now + std::chrono::milliseconds(300);
  auto rows = handy_read(state);
  if (!rows) {
    state.last_problem = rows.error();
    state.retry_after = now + std::chrono::seconds(2);
    return end(rows.error());
  }
  state.last_problem.reset();
  state.retry_after.reset();
  for (const auto& [id, text] : *rows) {
    const bool has_text = text && !trim_unicode_white_space(*text).empty();
    bool skip = !has_text;
    if (!skip) {
      const std::string text_key = handy_text_key(*text);
      for (const auto& e : state.recent_clipboard_texts) skip = skip || e.first == text_key;
    }
    if (!skip) {
      bool failed = collector.stopped.load();
      if (!failed) failed = !record_source_app_evidence(store, *state.installation);
      std::optional<bool> excluded;
      if (!failed) {
        auto ex = source_app_excluded(store, *state.installation);
        failed = !ex;
        if (ex) excluded = *ex;
      }
      if (!failed && *excluded) {
        app.emit("source-applications-changed", Json(nullptr));
      } else if (!failed) {
        const std::optional<Json> begun = content_recording_begin(app);
        auto saved = clipboard_collection_save_item(store, settings, ReadText{*text}, state.installation);
        std::optional<std::pair<std::string, std::string>> completion;
        if (saved && *saved && (**saved).saved_count > 0 && begun) {
          if (auto c = recording_completion_text(store, (**saved).outcome)) completion = *c;
        }
        content_recording_finish(app, begun, completion);
        if (!saved) {
          failed = true;
        } else {
          if (*saved && (**saved).saved_count > 0) {
            clipboard_collection_emit_status(app, "watching", std::nullopt, (**saved).saved_count);
            app.emit("clipboard-collection-saved", collection_saved_event_record("paste", (**saved).saved_count, {},
                                                                                 (**saved).outcome.tags_unchanged));
            emit_background_content_added(app, "paste");
          }
          app.emit("source-applications-changed", Json(nullptr));
        }
      }
      if (failed) {
        state.last_problem = "save_failed";
        state.retry_after = now + std::chrono::seconds(2);
        return end(std::string("save_failed"));
      }
    }
    if (state.phase == HandyImportState::Phase::kBaselined) state.last_imported_id = std::max(state.last_imported_id, id);
    if (has_text) push_ring(state.imported_texts, handy_text_key(*text), now);
  }
  end(std::nullopt);
}

}  // namespace tessmark::clipboard_collection
