// The eight source-application commands. Each runs on the blocking pool; writers take
// clipboard collection's lock first, then the store, and announce a successful change
// with "source-applications-changed" (null payload) once the store is released.
#include "app/app_context.h"
#include "clipboard_collection/clipboard_collection.h"
#include "content_browser/content_browser.h"
#include "source_app_commands/rules.h"
#include "source_app_commands/source_app_commands.h"
#include "source_apps/source_apps.h"
#include "storage/storage_sql.h"
#include "support/panic.h"

namespace tessmark::source_app_commands {

namespace {

using commands::CommandResult;
using commands::Invocation;
using source_apps::SourceAppIdentity;
using storage::Connection;
using storage::StorageState;

constexpr const char* kChanged = "source-applications-changed";

// Turns a store failure into the text a command answers with. Conflicts and refused tags take this
// road too, since they are raised as invalid-data storage errors.
std::unexpected<Json> store_error(const storage::StorageError& e) {
  return commands::error_text(storage::storage_error_into_string(e));
}

// Called after a successful write, once the writer's lock scope has closed. Nothing thrown by the
// emit leaves this function, so a command whose change is stored still answers success.
void announce(Invocation& inv) {
  try {
    inv.app().emit(kChanged, nullptr);
  } catch (...) {
    // The change is stored; a lost announcement only delays the views' reload.
    report_panic(std::current_exception());
  }
}

// SourceApps is looked up rather than required: where none is managed, the switch still succeeds
// and there is simply no listener to wake.
void wake_listener(Invocation& inv) {
  if (auto apps = inv.app().try_state<source_apps::SourceApps>()) apps->wake_listener();
}

// ---- rules ----

CommandResult set_source_application_excluded(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(app_id, inv.arg<std::string>("appId"));
  TRY_ARG(excluded, inv.arg<bool>("excluded"));
  TRY_ARG(expected, inv.arg<std::int64_t>("expectedRowVersion"));
  {
    // Held until this block closes, so the announcement below runs with neither the lock nor the
    // store held.
    auto collection = clipboard_collection::clipboard_registry().lock();
    auto written = storage::storage_write_transaction(*state, [&](Connection& conn) -> storage::StorageResult<void> {
      // The version test sits in the WHERE clause, so check and write are one statement. With a
      // stored row_version of 4, a caller expecting 4 leaves the row at 5; a second caller still
      // expecting 4 matches no row.
      auto changed = conn.execute("UPDATE source_apps SET excluded=?2,row_version=row_version+1 WHERE id=?1 AND row_version=?3",
                                  app_id, excluded, expected);
      if (!changed) return std::unexpected(changed.error());
      // Zero rows means either a stale version or an id that is not stored; both answer the same
      // conflict. Returning here also keeps the settings row below from being written.
      if (*changed != 1) return storage::storage_fail(storage::StorageError::invalid_data("SOURCE_APP_CONFLICT"));
      // Excluding a program only means something while tracking runs; restoring leaves the switch.
      if (excluded)
        if (auto r = conn.execute("UPDATE source_app_settings SET enabled=1 WHERE singleton=1"); !r)
          return std::unexpected(r.error());
      return {};
    });
    if (!written) return store_error(written.error());
  }
  announce(inv);
  return Json(nullptr);
}

CommandResult save_source_application_rule(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(app_id, inv.arg<std::string>("appId"));
  TRY_ARG(path, inv.arg<std::string>("path"));
  TRY_ARG(expected, inv.arg<std::int64_t>("expectedRowVersion"));
  TRY_ARG(tag_ids, inv.arg<std::vector<std::string>>("tagIds"));
  TRY_ARG(excluded, inv.arg<bool>("excluded"));
  TRY_ARG(allow_inferred, inv.arg<bool>("allowInferred"));
  {
    // Spans the lookup and the write, so the other writers here cannot change the program between
    // the two.
    auto collection = clipboard_collection::clipboard_registry().lock();
    auto overview = source_apps::source_app_overview_load(*state);
    if (!overview) return store_error(overview.error());
    std::optional<SourceAppIdentity> identity;
    // A stored program keeps its stored identity and the path argument is ignored, so its rule can
    // still be changed after the executable has moved or gone.
    for (const auto& row : overview->applications)
      if (row.id == app_id) identity = SourceAppIdentity{row.id, row.name, row.path, row.platform};
    if (!identity) {
      // A program not stored yet comes from the file the user chose, and must be that file.
      auto derived = source_apps::source_app_from_exe_path(path);
      // The id holds a hash of the canonical path, so a mismatch means the path leads to another
      // file than the one appId names. Without this test the rule would be saved under a program
      // the caller did not ask for.
      if (!derived || derived->id != app_id) return commands::error_text(std::string(source_apps::kInvalidPath));
      identity = std::move(*derived);
    }
    // For a program just derived from its path, the expected version must be 0, because the rule
    // write finds no row for it.
    auto written = source_app_rule_write(*state, *identity, RuleInput{expected, tag_ids, excluded, allow_inferred});
    if (!written) return store_error(written.error());
  }
  announce(inv);
  return Json(nullptr);
}

CommandResult get_record_source_application(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(kind, inv.arg<storage::RecordKind>("kind"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  // The link and the program's row are read in one transaction, so both come from the same state
  // of the store.
  auto found = storage::storage_read_transaction(*state, [&](Connection& conn) -> storage::StorageResult<Json> {
    auto link = conn.query_row(
        "SELECT app_id,evidence FROM source_app_records WHERE kind=?1 AND record_id=?2",
        [](const storage::Row& r) -> storage::StorageResult<std::pair<std::string, std::string>> {
          auto app = r.get_text(0); if (!app) return std::unexpected(app.error());
          auto evidence = r.get_text(1); if (!evidence) return std::unexpected(evidence.error());
          return std::pair{*app, *evidence};
        },
        std::string(storage::record_kind_text(kind)), record_id);
    if (!link) return std::unexpected(link.error());
    // A record without a link is a normal answer, null. The outer result carries a failed query,
    // the inner optional a missing row.
    if (!*link) return Json(nullptr);
    auto row = source_apps::source_app_load(conn, (*link)->first);
    if (!row) return std::unexpected(row.error());
    Json out = Json::object();
    out["application"] = source_apps::source_app_row_to_json(*row);
    // Parsing and printing again limits the answer to the known evidence texts: an unrecognised
    // stored text comes back as "foreground".
    out["evidence"] = source_apps::source_app_evidence_text(source_apps::source_app_evidence_parse((*link)->second));
    return out;
  });
  if (!found) return store_error(found.error());
  return *found;
}

// ---- switches ----

// One switch write under clipboard collection's lock; the answer once the store is free.
CommandResult write_switch(StorageState& state,
                           const std::function<storage::StorageResult<void>(Connection&)>& statements) {
  // The guard ends with this function, so callers announce and wake after the lock is released.
  auto collection = clipboard_collection::clipboard_registry().lock();
  auto written = storage::storage_write_transaction(state, statements);
  if (!written) return store_error(written.error());
  return Json(nullptr);
}

// Announcing and waking follow the committed write, so a listener that then reads the switch finds
// the new value. A failed write does neither.
CommandResult set_source_applications_enabled(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(enabled, inv.arg<bool>("enabled"));
  auto result = write_switch(*state, [&](Connection& conn) -> storage::StorageResult<void> {
    if (auto r = conn.execute("UPDATE source_app_settings SET enabled=?1 WHERE singleton=1", enabled); !r)
      return std::unexpected(r.error());
    return {};
  });
  if (!result) return result;
  announce(inv);
  wake_listener(inv);
  return result;
}

// This switch has its own settings table, so tracking itself stays as it was, and the listener is
// not woken.
CommandResult set_source_app_auto_tag_enabled(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(enabled, inv.arg<bool>("enabled"));
  auto result = write_switch(*state, [&](Connection& conn) -> storage::StorageResult<void> {
    if (auto r = conn.execute("UPDATE source_app_tag_settings SET enabled=?1 WHERE singleton=1", enabled); !r)
      return std::unexpected(r.error());
    return {};
  });
  if (result) announce(inv);
  return result;
}

// Switching on runs the probe, then stores the program, the tracking switch and the integration
// row. Switching off skips the probe and writes only the integration row, leaving the program and
// tracking as they are.
CommandResult set_handy_collection_enabled(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(enabled, inv.arg<bool>("enabled"));
  {
    auto collection = clipboard_collection::clipboard_registry().lock();
    std::optional<SourceAppIdentity> handy;
    if (enabled) {
      // Switching on first proves that the history can be read; a refusal changes nothing.
      auto probe = source_apps::handy_history_probe();
      if (!probe) return commands::error_text(probe.error());
      handy = std::move(*probe);
    }
    auto written = storage::storage_write_transaction(*state, [&](Connection& conn) -> storage::StorageResult<void> {
      // Collection counts as on only while tracking is on as well (see handy_integration_enabled),
      // so switching it on must set both rows.
      if (handy) {
        auto info = source_apps::with_evidence(*handy, source_apps::SourceAppEvidence::kApplicationHistory);
        if (auto r = source_apps::source_app_upsert(conn, info, /*touch=*/false); !r) return r;
        if (auto r = conn.execute("UPDATE source_app_settings SET enabled=1 WHERE singleton=1"); !r)
          return std::unexpected(r.error());
      }
      // The revision rises with each write, even when the value stays the same. An import status
      // recorded under revision 7 no longer matches once the row says 8, and the listing stops
      // showing its error.
      if (auto r = conn.execute("UPDATE source_app_integrations SET enabled=?1,revision=revision+1 WHERE id='handy'", enabled);
          !r)
        return std::unexpected(r.error());
      return {};
    });
    if (!written) return store_error(written.error());
  }
  // Outside the block, so the callback set on SourceApps is not entered with collection's lock
  // held.
  wake_listener(inv);
  announce(inv);
  return Json(nullptr);
}

// ---- listing ----

CommandResult list_source_applications(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  // The overview, the probe and the integration state are separate reads made without collection's
  // lock, so a change running at the same time may show in one and not in another.
  auto overview = source_apps::source_app_overview_load(*state);
  if (!overview) return store_error(overview.error());
  const auto installed = source_apps::handy_locate_install();
  const auto probe = source_apps::handy_history_probe();

  Json error = nullptr;
  if (!probe) {
    // A failed probe outranks an import error, which is looked at only when the probe succeeds and
    // collection is effectively on.
    error = probe.error();
  } else if (auto effective = source_apps::handy_integration_enabled(*state); effective && effective->first) {
    const std::string data_dir = state->data_dir().value_or("");
    // An import error is shown only if it was met with this data folder and this revision;
    // otherwise it tells of an earlier state.
    if (auto status = source_apps::handy_import_status().get();
        status && status->data_dir == data_dir && status->revision == effective->second && status->code)
      error = *status->code;
  }

  Json applications = Json::array();
  bool handy_listed = false;
  for (const auto& row : overview->applications) {
    applications.push_back(source_apps::source_app_row_to_json(row));
    // Matching goes by id, which comes from the path, so an installed Handy that is already stored
    // is not listed twice.
    handy_listed = handy_listed || (installed && row.id == installed->id);
  }
  // An installed Handy without a stored row is listed with the defaults of SourceAppRow. Listing
  // writes nothing to the store.
  if (installed && !handy_listed) {
    source_apps::SourceAppRow never_saved;
    never_saved.id = installed->id;
    never_saved.name = installed->name;
    never_saved.path = installed->path;
    never_saved.platform = installed->platform;
    applications.push_back(source_apps::source_app_row_to_json(never_saved));
  }

  Json handy = Json::object();
  // The probe ends by locating the program, so this means a readable history and an installed
  // Handy, whether or not collection is switched on.
  handy["available"] = probe.has_value();
  handy["error"] = error;
  handy["application"] = installed ? source_apps::identity_to_json(*installed) : Json(nullptr);
  Json out = Json::object();
  out["enabled"] = overview->enabled;
  out["autoTagEnabled"] = overview->auto_tag_enabled;
  out["handyEnabled"] = overview->handy_enabled;
  out["applications"] = std::move(applications);
  out["handy"] = std::move(handy);
  return out;
}

CommandResult preview_source_application(Invocation& inv) {
  TRY_ARG(path, inv.arg<std::string>("path"));
  // The id shown here is the one save_source_application_rule derives from the same path, so a
  // page can pass both back when saving.
  auto identity = source_apps::source_app_from_exe_path(path);
  if (!identity) return commands::error_text(identity.error());
  return source_apps::identity_to_json(*identity);
}

}  // namespace

Result<void> register_source_app_commands(commands::Dispatcher& dispatcher) {
  for (auto [name, body] : std::initializer_list<std::pair<const char*, commands::Body>>{
           {"set_source_application_excluded", set_source_application_excluded},
           {"save_source_application_rule", save_source_application_rule},
           {"get_record_source_application", get_record_source_application},
           {"set_source_applications_enabled", set_source_applications_enabled},
           {"set_source_app_auto_tag_enabled", set_source_app_auto_tag_enabled},
           {"set_handy_collection_enabled", set_handy_collection_enabled},
           {"list_source_applications", list_source_applications},
           {"preview_source_application", preview_source_application}}) {
    // Stops at the first refusal; the commands earlier in the list have been registered by then.
    if (auto r = commands::register_command(dispatcher, name, body); !r) return r;
  }
  return {};
}

}  // namespace tessmark::source_app_commands
