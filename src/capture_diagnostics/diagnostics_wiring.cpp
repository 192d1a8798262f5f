// Start-up wiring of both journals and the registration of every diagnostics
// command; the synchronous bodies (status, reports, renderer leases) live here.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/app_context.h"
#include "capture_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/app_errors.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/capture_event_input.h"
#include "capture_diagnostics/capture_line.h"
#include "capture_diagnostics/capture_sessions.h"
#include "capture_diagnostics/diagnostics_commands.h"
#include "capture_diagnostics/private_files.h"
#include "capture_diagnostics/request_decode.h"
#include "commands/commands.h"
#include "platform/file_facts.h"
#include "platform/folders.h"
#include "settings/settings_store.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/panic.h"
#include "support/path_argument.h"
#include "support/result.h"
#include "support/run_names.h"

namespace tessmark::capture_diagnostics {

using commands::CommandResult;
using commands::Invocation;

std::string app_journal_directory(std::string_view identifier) {
  // Outside the data directory, in the per-user state folder: error logs are
  // state that must survive a data-directory move but is no user data.
  const std::string base = platform::system_folders().state_home();
  // Without this check an empty base would yield "/<identifier>/logs" at the root of the file
  // system. Callers take the empty result to mean that there is no journal folder.
  if (base.empty()) return {};
  return base + "/" + std::string(identifier) + "/logs";
}

// Builds the application journal, sweeps leftovers, starts its writer and installs the
// process-wide handle, in that order. An empty directory skips the sweep and the writer, but the
// object is still installed and returned.
std::shared_ptr<AppDiagnostics> start_app_diagnostics(const DiagnosticsSettings& values, const std::string& directory) {
  const std::uint64_t days = values.capture_diagnostics_retention_days;
  // Brings a stored retention into 1 to 365 instead of refusing it: 0 becomes 1, 14 stays 14 and
  // 400 becomes 365.
  auto app = std::make_shared<AppDiagnostics>(values.app_diagnostics_enabled,
                                              days == 0 ? 1 : std::min<std::uint64_t>(days, 365), next_run_ms());
  // A rewrite killed midway leaves its temporary file in the journal folder.
  // Rewrites go through the atomic writer (".<name>.<pid>.<n>.tmp"); older runs
  // named them ".tessmark-app-log-<pid>-<n>.tmp".
  if (!directory.empty()) {
    // The sweep runs ahead of writer_start, so it works on the folder before this run's own writer
    // does. The two calls cover the two naming schemes.
    remove_stale_temp_files(directory);
    remove_stale_temp_files(directory, {".tessmark-app-log-", '-'});
  }
  // The switch decides only whether events are queued; the writer starts either way.
  if (!directory.empty() && !app->writer_start(directory, unique_timestamp_name(kAppPrefix)))
    std::fputs("application diagnostic writer initialization failed\n", stderr);
  // Installed even when the writer did not start, so code that reaches the journal through the
  // handle and code that reaches it through the context share one object.
  app_diagnostics_install_handle(app);
  return app;
}

// Puts three objects into the context: the settings port, the capture state and the application
// journal. A failure of either writer is printed and start-up goes on, so commands still find
// their state and can answer for themselves.
void manage_diagnostics(app::AppContext& context, std::shared_ptr<DiagnosticsSettingsStore> settings,
                        std::shared_ptr<AppDiagnostics> app) {
  // A failing load_settings or save_settings is one event in the application error journal.
  if (auto settings_state = context.try_state<settings::SettingsState>()) {
    // The callback captures nothing and so does not depend on the lifetime of this call's
    // arguments. It goes through the overload that takes a name, which drops an operation it does
    // not know.
    settings_state->subscribe_failures([](std::string_view operation, std::string_view text, std::uint64_t elapsed_ms) {
      record_app_error(operation, text, elapsed_ms);
    });
  }
  if (!settings) settings = std::make_shared<InMemoryDiagnosticsSettings>();
  // Settings that cannot be loaded do not stop start-up. The defaults apply for this run
  // (application journal on, capture journal off, 14 days) and are not written back here.
  DiagnosticsSettings values = settings->load().value_or(DiagnosticsSettings{});
  context.manage(std::make_shared<DiagnosticsSettingsPort>(DiagnosticsSettingsPort{settings}));

  auto capture = std::make_shared<CaptureDiagnostics>();
  std::uint64_t days = values.capture_diagnostics_retention_days;
  // The same limits as for the application journal: 0 becomes 1 and 1000 becomes 365. Retention
  // and the switch are both set before the writer starts, so it does not begin with values that
  // are about to change.
  capture->retention_days = days == 0 ? 1 : std::min<std::uint64_t>(days, 365);
  capture->enabled = values.capture_diagnostics_enabled;
  const std::string data_dir = context.data_dir();
  // An empty data directory has to be caught before the path is joined, since "/logs" would
  // otherwise be used as the folder.
  if (data_dir.empty()) {
    std::fputs("capture diagnostic log directory is unavailable\n", stderr);
  } else if (auto started = capture->start_writer(data_dir + "/logs"); !started) {
    std::fputs("capture diagnostic writer initialization failed\n", stderr);
  }
  // Managed whether or not the writer started. The commands look this object up and treat its
  // absence as "unavailable".
  context.manage(capture);

  // The run sequence starts the application journal before anything can fail; a
  // caller without one (tests) gets it started here.
  if (!app) app = start_app_diagnostics(values, app_journal_directory());
  context.manage(app);
}

// Stops the capture journal first, so the application journal is still running while that happens.
// A state that was never managed is skipped, which lets this run after a partial start-up.
void shutdown_diagnostics(app::AppContext& context) {
  if (auto capture = context.try_state<CaptureDiagnostics>()) capture->shutdown();
  if (auto app = context.try_state<AppDiagnostics>()) {
    if (!app->shutdown()) std::fputs("application diagnostic writer shutdown timed out\n", stderr);
  }
}

namespace {

// Async capture diagnostics commands reject with the coded error. A body that
// throws is a task that ended without a result: the page gets "unavailable",
// and the fault goes to the panic hook (journal and standard error) with its reason.
CommandResult coded(const std::function<DiagResult()>& work) {
  // Two kinds of failure end up in the same coded form: an error returned by the body keeps its
  // own code, while an exception becomes a retryable "unavailable". The catch takes exceptions of
  // every type, not just std::exception.
  try {
    auto r = work();
    if (r) return commands::Reply(std::move(*r));
    return std::unexpected(diagnostics_command_error_serialize(r.error()));
  } catch (...) {
    report_panic(std::current_exception());
    return std::unexpected(diagnostics_command_error_serialize(diag_error(DiagnosticsErrorCode::kUnavailable, true)));
  }
}

// Decodes the "request" argument into an object whose field types have been checked. The first
// `required` entries of `fields` are mandatory and the rest optional, so the order of that list
// matters. Refusals are plain argument errors, not coded ones, because they arise before the
// command body runs.
std::expected<Json, Json> request_arg(Invocation& inv, const std::vector<std::string_view>& fields, std::size_t required,
                                      std::string_view type_name, const std::vector<std::string_view>& strings,
                                      const std::vector<std::string_view>& numbers) {
  auto raw = inv.arg<Json>("request");
  if (!raw) return std::unexpected(raw.error());
  auto fail = [&](const std::string& msg) { return std::unexpected(Json(invalid_args("request", inv.command(), msg))); };
  // The is_object test leaves a request of the wrong kind to request_as_object below, whose type
  // error describes it better than a repeated field would.
  if (auto repeated = inv.repeated_field("request"); repeated && raw->is_object()) return fail(*repeated);
  auto obj = request_as_object(*raw, fields, required, type_name);
  if (!obj) return fail(obj.error());
  for (auto f : fields) {
    if (!obj->contains(std::string(f))) continue;
    bool is_string = std::find(strings.begin(), strings.end(), f) != strings.end();
    bool is_number = std::find(numbers.begin(), numbers.end(), f) != numbers.end();
    const Json& v = (*obj)[std::string(f)];
    // A field is optional when the search through the first `required` names fails. With six
    // fields and required = 5, the sixth is optional; with four fields and required = 4, none is.
    bool optional = std::find(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(required), f) ==
                    fields.begin() + static_cast<std::ptrdiff_t>(required);
    // A null optional field passes unchecked and stays null in the returned object, so the command
    // body has to accept both a missing key and a null one.
    if (optional && v.is_null()) continue;
    // A field named in neither list gets no type check here, so a new field must be added to
    // `strings` or `numbers` as well as to `fields`.
    if (is_string) {
      if (auto s = field_string(*obj, f); !s) return fail(s.error());
    } else if (is_number) {
      if (auto n = field_u64(*obj, f); !n) return fail(n.error());
    }
  }
  return *obj;
}

// Rejects with a bare JSON string. The synchronous, settings and application journal commands use
// this form, in contrast to the object with a code that coded() produces.
std::unexpected<Json> text_error(std::string text) { return std::unexpected(Json(std::move(text))); }

// ---- renderer leases ----

std::expected<std::pair<std::string, std::vector<std::string>>, Json> renderer_args(Invocation& inv,
                                                                                     CaptureDiagnostics*& state) {
  // Shared front half of the register and renew commands. Arguments are decoded first, then the
  // state is looked up, then the identifiers are checked, so a call with badly typed arguments
  // gets the argument error even when the state is missing.
  auto renderer = inv.arg<std::string>("rendererInstanceId");
  if (!renderer) return std::unexpected(renderer.error());
  auto ids = inv.arg<std::vector<std::string>>("captureIds");
  if (!ids) return std::unexpected(ids.error());
  auto s = inv.app().try_state<CaptureDiagnostics>();
  if (!s) return std::unexpected(diagnostics_command_error_serialize(diag_error(DiagnosticsErrorCode::kUnavailable, true)));
  // The shared pointer ends with this function, so the raw pointer handed out is valid only as
  // long as the context goes on managing the object.
  state = s.get();
  // Exactly 512 ids are accepted and 513 are not. One invalid id refuses the whole call before any
  // lease is touched, and the error is not retryable because the same request would fail again.
  bool ok = identifier_is_valid(*renderer) && ids->size() <= 512;
  for (const auto& id : *ids) ok = ok && identifier_is_valid(id);
  if (!ok) return std::unexpected(diagnostics_command_error_serialize(diag_error(DiagnosticsErrorCode::kInvalidRequest, false)));
  return std::pair{std::move(*renderer), std::move(*ids)};
}

// Caller holds the session lock.
std::uint64_t renew_leases(CaptureDiagnostics& state, const std::string& renderer, const std::vector<std::string>& ids) {
  auto now = std::chrono::steady_clock::now();
  std::set<std::string> done;
  std::uint64_t renewed = 0;
  for (const auto& id : ids) {
    // insert().second is false for an id seen earlier in the list, so a duplicate is not counted
    // twice. Closed sessions are passed over and cannot be brought back by a late renewal.
    if (!done.insert(id).second || state.sessions.closed_ids.contains(id)) continue;
    bool counted = false;
    // Pending deliveries match on the id alone, because they are not tied to a renderer here. The
    // loop does not stop at the first match, so several entries for one id are all extended but
    // count once.
    for (auto& p : state.sessions.pending_deliveries)
      if (p.capture_id == id) {
        p.deadline = now + kLeaseDuration;
        counted = true;
      }
    // A lease is looked at only when no delivery was pending for the id, and it is extended only
    // for the renderer that owns it. Another renderer listing the id changes nothing.
    if (!counted) {
      auto it = state.sessions.leases.find(id);
      if (it != state.sessions.leases.end() && it->second.renderer_instance_id == renderer) {
        it->second.deadline = now + kLeaseDuration;
        counted = true;
      }
    }
    if (counted) ++renewed;
  }
  return renewed;
}

// Reports overdue captures as failed and returns how many of those events were accepted, which can
// be fewer than the ids found. It takes the session lock itself, so callers must have released
// theirs.
std::uint64_t report_expired(CaptureDiagnostics& state, bool include_leases) {
  std::vector<std::string> deliveries, leases;
  {
    // The lock covers only the collecting. The ids are copied out, so the recording below neither
    // holds the lock nor walks containers that another thread may be changing.
    std::lock_guard guard(state.session_lock);
    auto now = std::chrono::steady_clock::now();
    // A session a command still works for (OCR) does not expire under it.
    for (const auto& p : state.sessions.pending_deliveries)
      if (p.deadline <= now && !state.sessions.command_leased(p.capture_id)) deliveries.push_back(p.capture_id);
    // Registration passes false and looks at deliveries alone; renewal passes true and covers
    // leases too. In both loops a deadline equal to now already counts as expired.
    if (include_leases)
      for (const auto& [id, lease] : state.sessions.leases)
        if (lease.deadline <= now && !state.sessions.command_leased(id)) leases.push_back(id);
  }
  std::uint64_t taken = 0;
  // The stage is the final outcome, so an expired capture ends as "failed" in the journal, with
  // the error kind telling a delivery nobody took from a lease nobody renewed.
  auto report = [&](const std::string& id, const char* kind) {
    CaptureLogEvent e;
    e.stage = kStageFinalOutcome;
    e.capture_id = id;
    e.outcome = capture_outcome_parse("failed");
    e.error_kind = capture_error_kind_parse(kind);
    if (record_capture_event(state, std::move(e))) ++taken;
  };
  for (const auto& id : deliveries) report(id, "shortcut_delivery_expired");
  for (const auto& id : leases) report(id, "renderer_lease_expired");
  return taken;
}

// Picks the pending deliveries that the page did not list and that are not closed. The page
// already knows the ids it lists, so sending those again would trigger them twice.
std::vector<PendingDelivery> replay_selection(CaptureDiagnostics& state, const std::vector<std::string>& listed) {
  std::set<std::string> listed_set(listed.begin(), listed.end());
  std::vector<PendingDelivery> out;
  // Taken inside this function, so it must be called without the session lock. The result holds
  // copies, which lets replay emit after the lock is gone.
  std::lock_guard guard(state.session_lock);
  for (const auto& p : state.sessions.pending_deliveries)
    if (!listed_set.contains(p.capture_id) && !state.sessions.closed_ids.contains(p.capture_id)) out.push_back(p);
  return out;
}

// Sends the shortcut event again for each delivery and records how that went. Both callers hold
// the renderer lock but not the session lock at this point, so two replays from these commands do
// not overlap.
void replay(app::AppContext& context, CaptureDiagnostics& state, const std::vector<PendingDelivery>& deliveries) {
  for (const auto& d : deliveries) {
    if (d.payload.is_null()) continue;  // registered by a journal lookup, not by a press: nothing to deliver
    bool emitted = true;
    // A failing emit is caught per delivery, so one failure does not keep the remaining ones from
    // being sent, and the renderer's command still gets its reply.
    try {
      context.emit("screenshot-shortcut-triggered", d.payload, "main");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "capture diagnostics: replaying a shortcut event failed: %s\n", e.what());
      emitted = false;
    }
    // Each attempted emit leaves one event, "success" or "error", so the journal shows replays
    // that failed as well as those that worked. Deliveries without a payload were skipped above
    // and leave none.
    CaptureLogEvent e;
    e.stage = capture_stage_parse("shortcut_event_emitted");
    e.capture_id = d.capture_id;
    e.outcome = capture_outcome_parse(emitted ? "success" : "error");
    if (!emitted) e.error_kind = capture_error_kind_parse("event_emit_failed");
    record_capture_event(state, std::move(e));
  }
}

// ---- application error journal ----

Json app_status_json(const AppDiagnosticsCounters& c) {
  // The values are gathered into one status first and then copied to the page's key names. The
  // status command and the events command share this form, so a renamed key changes both replies.
  auto s = app_diagnostics_status(c);
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["writerReady"] = s.writer_ready;
  j["queuedEvents"] = s.queued_events;
  j["droppedEvents"] = s.dropped_events;
  j["suppressedEvents"] = s.suppressed_events;
  j["ioFailures"] = s.io_failures;
  j["retentionDays"] = s.retention_days;
  j["maxBytes"] = kAppRunFileLimit;
  return j;
}

// Goes through the serialised text, so the page sees an event in the same form that the export
// writes. The result is dereferenced unchecked, which relies on the serialiser producing valid
// JSON.
Json event_json(const AppDiagnosticEvent& ev) { return *json_parse(app_diagnostic_event_serialize(ev)); }

// Strict decoder for a report from the page. The two names are required and everything else is
// optional; the first problem found ends the decoding with a text that the command wraps as an
// argument error.
std::expected<AppDiagnosticReport, std::string> decode_app_input(const Json& v) {
  using Err = std::unexpected<std::string>;
  if (!v.is_object()) return Err("invalid type: " + json_kind_text(v) + ", expected struct AppDiagnosticInput");
  static const std::vector<std::string_view> kKeys = {"operation", "errorKind", "durationMs", "httpStatus",
                                                      "osCode", "ocrEngine", "clientDroppedEvents"};
  AppDiagnosticReport r;
  // Unknown keys are looked for before anything is read, so a misspelt required field is reported
  // as unknown rather than as missing. A new field has to be added to kKeys, or it is refused
  // here.
  for (const auto& [key, item] : v.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
      return Err("unknown field `" + key + "`, expected one of `operation`, `errorKind`, `durationMs`, `httpStatus`, "
                 "`osCode`, `ocrEngine`, `clientDroppedEvents`");
  }
  // Looks up a required name and returns its value from the given table. Unlike the optional
  // fields, a null is an error here, since it is not a string.
  auto variant = [&](const char* key, const auto& names) -> std::expected<std::uint8_t, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return Err(std::string("missing field `") + key + "`");
    if (!it->is_string()) return Err("invalid type: " + json_kind_text(*it) + ", expected a string");
    auto found = app_enum_find(names, it->template get<std::string>());
    if (!found) return Err("unknown variant `" + it->template get<std::string>() + "`");
    return *found;
  };
  auto op = variant("operation", kAppOperationNames);
  if (!op) return Err(op.error());
  auto kind = variant("errorKind", kAppErrorKindNames);
  if (!kind) return Err(kind.error());
  r.operation = *op;
  r.error_kind = *kind;
  // Reads an optional integer; a missing key and a null both give an empty optional. `min` takes
  // effect only when negative, where it selects the signed path; otherwise the lower bound is 0.
  // The result travels as int64, so `max` must fit that type.
  auto number = [&](const char* key, std::int64_t min, std::uint64_t max) -> std::expected<std::optional<std::int64_t>, std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::int64_t>();
    if (min < 0) {
      auto n = json_signed(*it, min, static_cast<std::int64_t>(max));
      if (!n) return Err("invalid value: " + json_kind_text(*it) + " for `" + key + "`");
      return std::optional<std::int64_t>(*n);
    }
    auto n = json_unsigned(*it, max);
    if (!n) return Err("invalid value: " + json_kind_text(*it) + " for `" + key + "`");
    return std::optional<std::int64_t>(static_cast<std::int64_t>(*n));
  };
  // Read apart from the number helper because the whole unsigned 64-bit range is accepted, and the
  // upper half of it would not fit the helper's signed result.
  if (auto it = v.find("durationMs"); it != v.end() && !it->is_null()) {
    auto n = json_unsigned(*it, UINT64_MAX);
    if (!n) return Err("invalid value: " + json_kind_text(*it) + " for `durationMs`");
    r.duration_ms = *n;
  }
  auto status = number("httpStatus", 0, 65535);
  if (!status) return Err(status.error());
  // The narrowing casts here and below lose nothing, because the helper was given the limits of
  // the target type: 65535 passes for httpStatus and 65536 has already been refused.
  if (*status) r.http_status = static_cast<std::uint16_t>(**status);
  auto os = number("osCode", INT32_MIN, INT32_MAX);
  if (!os) return Err(os.error());
  if (*os) r.os_code = static_cast<std::int32_t>(**os);
  auto dropped = number("clientDroppedEvents", 0, UINT32_MAX);
  if (!dropped) return Err(dropped.error());
  if (*dropped) r.client_dropped_events = static_cast<std::uint32_t>(**dropped);
  // Optional, unlike the two names above: a missing or null engine leaves the report's field as it
  // was, while an unknown name is still an error.
  if (auto it = v.find("ocrEngine"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Err("invalid type: " + json_kind_text(*it) + ", expected a string");
    auto e = app_enum_find(kOcrEngineKindNames, it->get<std::string>());
    if (!e) return Err("unknown variant `" + it->get<std::string>() + "`");
    r.ocr_engine = *e;
  }
  return r;
}

// One text for every refusal of a destination, so the page learns that the path was refused but
// not which rule refused it.
std::string export_destination_error() { return "app_diagnostics_invalid_destination"; }

// Accepts an absolute path to a .jsonl file whose parent folder exists and lies outside the
// journal folder. Checks on the text come first, then those that touch the file system. As a side
// effect the journal folder may be created.
std::expected<void, std::string> check_app_export_destination(const std::string& path, const std::string& journal_dir) {
  // The empty test must come first, since front() on an empty string is undefined.
  if (path.empty() || path.front() != '/' || path_argument_refusal(path))
    return std::unexpected(export_destination_error());
  std::size_t start = 1;
  std::string last;
  // Walks the components after the leading slash and keeps the last one. "/tmp/a.jsonl" gives
  // "tmp" and then "a.jsonl"; a trailing slash leaves `last` empty, which the next check refuses.
  for (;;) {
    auto slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "." || part == "..") return std::unexpected(export_destination_error());
    if (slash == std::string::npos) {
      last = part;
      break;
    }
    start = slash + 1;
  }
  auto dot = last.rfind('.');
  // Requires a non-empty stem and an extension of five characters. For "log.jsonl" the size is 9
  // and the dot is at 3, so 9 - 3 - 1 = 5 passes; ".jsonl" has its dot at 0 and is refused.
  if (last.empty() || dot == std::string::npos || dot == 0 || last.size() - dot - 1 != 5)
    return std::unexpected(export_destination_error());
  std::string ext = last.substr(dot + 1);
  // Lowercased so that ".JSONL" is accepted as well. The cast to unsigned char is needed because
  // tolower is undefined for negative values, which bytes outside ASCII can have.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != "jsonl") return std::unexpected(export_destination_error());
  // "/tmp/a.jsonl" leaves "/tmp/", which loses its slash. For "/a.jsonl" the parent is just "/",
  // and the size test keeps it from becoming empty.
  std::string parent = path.substr(0, path.size() - last.size());
  if (parent.size() > 1) parent.pop_back();
  // Compared in resolved form, so a parent that reaches the journal folder through a symbolic link
  // is recognised. A parent that does not exist cannot be resolved and is refused.
  auto p = platform::canonical_path(parent);
  if (!p) return std::unexpected(export_destination_error());
  const std::string canonical_parent = std::move(*p);
  // A folder that cannot be made fails the realpath below, which answers the error.
  (void)make_directories(journal_dir);
  auto j = platform::canonical_path(journal_dir);
  if (!j) return std::unexpected(export_destination_error());
  const std::string canonical_journal = std::move(*j);
  std::string outer = canonical_journal;
  while (!outer.empty() && outer.back() == '/') outer.pop_back();
  // The slash added to both sides makes the prefix end at a folder boundary: with the journal in
  // "/x/logs", "/x/logs/old" is refused while "/x/logs2" is allowed.
  if (canonical_parent == canonical_journal || (canonical_parent + "/").starts_with(outer + "/"))
    return std::unexpected(export_destination_error());
  // An existing target must be a plain file that can be opened. No entry at all (ENOENT) is the
  // normal case of a new export; any other stat error refuses the path.
  auto st = entry_stat(path);
  if (st) {
    if (!is_plain_file(*st)) return std::unexpected(export_destination_error());
    if (!platform::open_for_reading(path, true)) return std::unexpected(export_destination_error());
  } else if (st.error() != ENOENT) {
    return std::unexpected(export_destination_error());
  }
  return {};
}

// Blocking-pool bodies of the settings commands share this shape.
template <class Apply>
CommandResult update_settings(Invocation& inv, const char* task_failure_prefix, Apply apply) {
  // Turns a thrown std::exception into a text error that starts with the command's prefix. Errors
  // that apply() returns pass through unchanged.
  try {
    return apply();
  } catch (const std::exception& e) {
    return text_error(std::string(task_failure_prefix) + e.what());
  }
  (void)inv;
}

// Saves one diagnostics setting under the store's update lock, then applies it to the live state.
template <class Edit, class Apply>
CommandResult save_diagnostics_setting(Invocation& inv, Edit edit, Apply apply) {
  auto port = inv.app().try_state<DiagnosticsSettingsPort>();
  if (!port) return text_error("capture diagnostics are unavailable");
  // Held from load to apply. Two commands changing different keys would otherwise both load the
  // old values, and the later save would undo the earlier one. `port` is declared first, so the
  // store outlives the guard.
  std::lock_guard lock(port->store->update_lock());
  // Looked up before anything is saved, so a missing capture state cannot leave a setting stored
  // but not applied.
  auto state = inv.app().try_state<CaptureDiagnostics>();
  if (!state) return text_error("capture diagnostics are unavailable");
  auto values = port->store->load();
  if (!values) return text_error(values.error());
  // Changes one key of the freshly loaded values; the others are saved back as they were.
  edit(*values);
  if (auto saved = port->store->save(*values); !saved) return text_error(saved.error());
  // Reached only after a successful save, so the live state does not run ahead of the stored one.
  // Still under the lock, so live changes follow the order of the saves.
  apply(*state);
  return Json(nullptr);
}

}  // namespace

// Registers the commands one after another and reports the first failure at the end. An early
// failure does not stop the later registrations.
Result<void> register_diagnostics_commands(commands::Dispatcher& d) {
  using commands::register_command;
  std::vector<Result<void>> results;

  // ---- capture journal, coded errors ----
  results.push_back(register_command(d, "get_capture_diagnostics_overview", [](Invocation& inv) {
    // No argument is decoded here, so coded() can wrap the whole body. Commands that take a
    // request decode it outside the wrapper and reject with a plain argument error.
    return coded([&] { return capture_overview_run(inv.app()); });
  }));
  results.push_back(register_command(d, "list_capture_diagnostic_sessions", [](Invocation& inv) -> CommandResult {
    // The 5 makes captureId the one optional field. `offset` and `limit` are checked as unsigned
    // numbers, the others as strings.
    auto req = request_arg(inv, {"snapshotId", "offset", "limit", "filter", "runScope", "captureId"}, 5,
                           "ListCaptureDiagnosticSessionsRequest", {"snapshotId", "filter", "runScope", "captureId"},
                           {"offset", "limit"});
    if (!req) return std::unexpected(req.error());
    // Reading without a check relies on request_arg, which has already refused a missing, null or
    // non-string value for a required field.
    const std::string filter = (*req)["filter"].get<std::string>();
    const std::string scope = (*req)["runScope"].get<std::string>();
    // request_arg checks types but not permitted values, so the two closed sets are checked here.
    // An unknown word is refused before the listing starts.
    if (filter != "all" && filter != "attention" && filter != "unfinished")
      return std::unexpected(Json(invalid_args("request", inv.command(),
                                               "unknown variant `" + filter + "`, expected one of `all`, `attention`, `unfinished`")));
    if (scope != "current" && scope != "all")
      return std::unexpected(Json(invalid_args("request", inv.command(),
                                               "unknown variant `" + scope + "`, expected `current` or `all`")));
    return coded([&] { return capture_sessions_list_run(inv.app(), *req); });
  }));
  results.push_back(register_command(d, "get_capture_diagnostic_timeline", [](Invocation& inv) -> CommandResult {
    auto req = request_arg(inv, {"snapshotId", "sessionKey", "offset", "limit"}, 4,
                           "GetCaptureDiagnosticTimelineRequest", {"snapshotId", "sessionKey"}, {"offset", "limit"});
    if (!req) return std::unexpected(req.error());
    return coded([&] { return capture_timeline_run(inv.app(), *req); });
  }));
  results.push_back(register_command(d, "export_capture_diagnostics", [](Invocation& inv) -> CommandResult {
    // Only sessionKey is optional. The request is checked for shape here; the destination path
    // itself is left to the export body.
    auto req = request_arg(inv, {"snapshotId", "destinationPath", "sessionKey"}, 2, "ExportCaptureDiagnosticsRequest",
                           {"snapshotId", "destinationPath", "sessionKey"}, {});
    if (!req) return std::unexpected(req.error());
    return coded([&] { return export_capture_diagnostics_run(inv.app(), *req); });
  }));
  results.push_back(register_command(d, "clear_capture_diagnostics", [](Invocation& inv) {
    return coded([&] { return clear_capture_diagnostics_run(inv.app()); });
  }));
  results.push_back(register_command(d, "open_capture_diagnostics_folder", [](Invocation& inv) {
    return coded([&] { return open_capture_diagnostics_folder_run(inv.app()); });
  }));

  // ---- capture journal, synchronous ----
  results.push_back(register_command(d, "get_capture_diagnostics_status", [](Invocation& inv) -> CommandResult {
    return capture_diagnostics_status(inv.app());
  }));
  results.push_back(register_command(d, "get_capture_log_path", [](Invocation& inv) -> CommandResult {
    // A missing state and a state without a journal folder give the same text. Otherwise the reply
    // is the path of the current run's file.
    auto state = inv.app().try_state<CaptureDiagnostics>();
    if (!state || !state->journal_directory()) return text_error("capture diagnostic writer is unavailable");
    return Json(join_path(*state->journal_directory(), state->run_file_name()));
  }));
  results.push_back(register_command(d, "log_capture_event", [](Invocation& inv) -> CommandResult {
    auto raw = inv.arg<Json>("event");
    if (!raw) return std::unexpected(raw.error());
    // A repeated key is refused, as the parsed object alone would not show that it was sent twice.
    if (auto repeated = inv.repeated_field("event"); repeated && raw->is_object())
      return std::unexpected(Json(invalid_args("event", inv.command(), *repeated)));
    auto event = capture_log_event_input_decode(*raw);
    if (!event) return std::unexpected(Json(invalid_args("event", inv.command(), event.error())));
    auto renderer = inv.optional_arg<std::string>("rendererInstanceId");
    // Two levels: this test catches an argument of the wrong type, while a renderer that was
    // simply left out is an empty optional and gets past it.
    if (!renderer) return std::unexpected(renderer.error());
    auto state = inv.app().try_state<CaptureDiagnostics>();
    Json reply = Json::object();
    // Starts as false and doubles as the answer for a missing state or an unacceptable final
    // event. Those cases are not errors for the page, whereas an undecodable event is.
    reply["written"] = false;
    if (!state) return reply;
    const bool is_final = event->stage == kStageFinalOutcome;
    // A final outcome needs a valid renderer id, because it closes a session and the id says who
    // is closing it. Other stages are recorded without one.
    if (is_final && (!*renderer || !identifier_is_valid(**renderer))) return reply;
    // Copied before the event is moved away below, since the hooks still need the id afterwards.
    const std::string capture_id = event->capture_id;
    bool written = capture_diagnostics_record_event(*state, kSourceFrontend, std::move(*event),
                                                    is_final ? *renderer : std::nullopt, false);
    // The hooks run only if the final event was really written, so listeners are not told of a
    // closing that was turned down.
    if (written && is_final) state->run_session_closed_hooks(capture_id);
    reply["written"] = written;
    return reply;
  }));
  results.push_back(register_command(d, "complete_capture_session", [](Invocation& inv) -> CommandResult {
    auto capture_id = inv.arg<std::string>("captureId");
    if (!capture_id) return std::unexpected(capture_id.error());
    auto renderer = inv.arg<std::string>("rendererInstanceId");
    if (!renderer) return std::unexpected(renderer.error());
    auto state = inv.app().try_state<CaptureDiagnostics>();
    if (!state) return text_error("capture coordinator is unavailable");
    // The result has two levels: an error means the completion was rejected, and a false value
    // means that this renderer no longer owns the session. The hooks run only after both tests
    // pass.
    auto closed = capture_session_finish(*state, *renderer, *capture_id);
    if (!closed) return text_error("capture session completion was rejected");
    if (!*closed) return text_error("capture session is no longer owned by this window");
    state->run_session_closed_hooks(*capture_id);
    return Json(nullptr);
  }));
  results.push_back(register_command(d, "register_capture_diagnostics_renderer", [](Invocation& inv) -> CommandResult {
    CaptureDiagnostics* state = nullptr;
    auto args = renderer_args(inv, state);
    if (!args) return std::unexpected(args.error());
    const auto& [renderer, ids] = *args;
    // Held for the whole command, so registrations and renewals run one at a time. The session
    // lock is always taken inside it here, and that order must be kept to avoid a deadlock.
    std::lock_guard serial(state->renderer_lock);
    {
      std::lock_guard guard(state->session_lock);
      state->sessions.current_renderer = renderer;
      // Renewed before the expiry pass below, so a listed capture whose deadline has just run out
      // is extended instead of being reported as failed. The count is not needed here.
      renew_leases(*state, renderer, ids);
      capture_sessions_refresh_current(state->sessions);
    }
    // With false, leases are left alone at registration and only overdue deliveries are failed.
    // This comes before the selection, which reads the session state again under its own lock.
    std::uint64_t released = report_expired(*state, false);
    // Chosen before the hooks run and emitted after them, so listeners hear of the new renderer
    // before any shortcut event is sent to the page.
    auto selected = replay_selection(*state, ids);
    state->run_renderer_registered_hooks(renderer);
    replay(inv.app(), *state, std::move(selected));
    Json j = Json::object();
    j["releasedCaptureCount"] = released;
    return j;
  }));
  results.push_back(register_command(d, "renew_capture_diagnostics_leases", [](Invocation& inv) -> CommandResult {
    CaptureDiagnostics* state = nullptr;
    auto args = renderer_args(inv, state);
    if (!args) return std::unexpected(args.error());
    const auto& [renderer, ids] = *args;
    std::lock_guard serial(state->renderer_lock);
    std::uint64_t renewed = 0;
    bool registered;
    {
      std::lock_guard guard(state->session_lock);
      // Only the renderer that registered last may renew. Any other gets a count of 0 and
      // rendererRegistered false, which tells the page that its registration no longer holds.
      registered = state->sessions.current_renderer && *state->sessions.current_renderer == renderer;
      if (registered) renewed = renew_leases(*state, renderer, ids);
    }
    // Runs after the renewal, so the leases just extended are not reported. A renderer that is not
    // the current one does not trigger expiry at all.
    if (registered) report_expired(*state, true);
    // Replay does not depend on the registration: unlisted pending deliveries are emitted in
    // either case.
    replay(inv.app(), *state, replay_selection(*state, ids));
    Json j = Json::object();
    j["renewedCaptureCount"] = renewed;
    j["rendererRegistered"] = registered;
    return j;
  }));

  // ---- settings switches ----
  results.push_back(register_command(d, "set_capture_diagnostics_enabled", [](Invocation& inv) -> CommandResult {
    auto enabled = inv.arg<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    // The lambdas capture by reference, which holds because update_settings calls them before it
    // returns.
    return update_settings(inv, "diagnostics toggle task failed: ", [&]() -> CommandResult {
      return save_diagnostics_setting(
          inv, [&](auto& values) { values.capture_diagnostics_enabled = *enabled; },
          [&](CaptureDiagnostics& state) { state.enabled = *enabled; });
    });
  }));
  results.push_back(register_command(d, "set_capture_diagnostics_retention_days", [](Invocation& inv) -> CommandResult {
    auto days = inv.arg<std::uint64_t>("days");
    if (!days) return std::unexpected(days.error());
    return update_settings(inv, "diagnostics retention update task failed: ", [&]() -> CommandResult {
      // Refused rather than clamped, unlike at start-up: 0 and 366 both give the range message,
      // before the lock is taken or anything is loaded.
      if (*days < kRetentionDaysMin || *days > kRetentionDaysMax) return text_error(retention_range_message());
      return save_diagnostics_setting(
          inv, [&](auto& values) { values.capture_diagnostics_retention_days = *days; },
          [&](CaptureDiagnostics& state) {
            // One stored number governs both journals, so the live change goes to both. A missing
            // application journal is skipped, and the setting is still saved.
            state.retention_days = *days;
            if (auto app = inv.app().try_state<AppDiagnostics>()) app->counters->retention_days = *days;
          });
    });
  }));

  // ---- application error journal ----
  results.push_back(register_command(d, "record_app_diagnostic", [](Invocation& inv) -> CommandResult {
    auto state = inv.state<AppDiagnostics>("state");
    if (!state) return std::unexpected(state.error());
    auto raw = inv.arg<Json>("event");
    if (!raw) return std::unexpected(raw.error());
    if (auto repeated = inv.repeated_field("event"); repeated && raw->is_object())
      return std::unexpected(Json(invalid_args("event", inv.command(), *repeated)));
    auto report = decode_app_input(*raw);
    if (!report) return std::unexpected(Json(invalid_args("event", inv.command(), report.error())));
    // The reply is whatever send() returned. The source is fixed here, so the page cannot pass its
    // reports off as coming from elsewhere.
    return Json((*state)->send(*report, AppDiagnosticSource::kFrontend));
  }));
  results.push_back(register_command(d, "get_app_diagnostics_status", [](Invocation& inv) -> CommandResult {
    auto state = inv.state<AppDiagnostics>("state");
    if (!state) return std::unexpected(state.error());
    return app_status_json(*(*state)->counters);
  }));
  results.push_back(register_command(d, "get_app_diagnostics_events", [](Invocation& inv) -> CommandResult {
    auto state = inv.state<AppDiagnostics>("state");
    if (!state) return std::unexpected(state.error());
    auto limit = inv.optional_arg<std::uint64_t>("limit");
    if (!limit) return std::unexpected(limit.error());
    // Without a limit 100 events are returned; 0 is raised to 1 and 500 is lowered to 200.
    std::uint64_t effective = limit->has_value() ? std::clamp<std::uint64_t>(**limit, 1, 200) : 100;
    auto snap = (*state)->request_snapshot();
    if (!snap) return text_error(snap.error());
    Json events = Json::array();
    const auto& all = snap->events;
    // Walks backwards from the end of the snapshot, so the last entry comes first and the limit
    // cuts off the earliest ones.
    for (auto it = all.rbegin(); it != all.rend() && events.size() < effective; ++it) events.push_back(event_json(*it));
    Json j = Json::object();
    j["events"] = std::move(events);
    // Counts the whole snapshot, not the reply: with 250 events and no limit the page gets 100
    // entries and a total of 250.
    j["totalEvents"] = all.size();
    j["malformedLines"] = snap->malformed_lines;
    j["status"] = app_status_json(*(*state)->counters);
    return j;
  }));
  results.push_back(register_command(d, "export_app_diagnostics", [](Invocation& inv) -> CommandResult {
    auto state = inv.state<AppDiagnostics>("state");
    if (!state) return std::unexpected(state.error());
    auto destination = inv.arg<std::string>("destinationPath");
    if (!destination) return std::unexpected(destination.error());
    auto dir = (*state)->directory();
    if (!dir) return text_error("app_diagnostics_unavailable");
    // Checked before the snapshot is requested, so a refused path costs the journal no work.
    if (auto ok = check_app_export_destination(*destination, *dir); !ok) return text_error(ok.error());
    auto snap = (*state)->request_snapshot();
    if (!snap) return text_error(snap.error());
    // The whole export is built in memory, one event per line, and handed over in a single call.
    // An empty journal gives an empty file and the reply 0.
    std::string out;
    for (const auto& ev : snap->events) {
      out += app_diagnostic_event_serialize(ev);
      out += '\n';
    }
    if (!app_diagnostics_replace_file(*destination, out)) return text_error("app_diagnostics_io_failed");
    return Json(snap->events.size());
  }));
  results.push_back(register_command(d, "clear_app_diagnostics", [](Invocation& inv) -> CommandResult {
    auto state = inv.state<AppDiagnostics>("state");
    if (!state) return std::unexpected(state.error());
    // The window is cleared only after the journal was, so a failed request leaves both as they
    // were.
    if (auto cleared = (*state)->request_clear(); !cleared) return text_error(cleared.error());
    (*state)->clear_window();
    return Json(nullptr);
  }));
  results.push_back(register_command(d, "set_app_diagnostics_enabled", [](Invocation& inv) -> CommandResult {
    auto state = inv.state<AppDiagnostics>("state");
    if (!state) return std::unexpected(state.error());
    auto enabled = inv.arg<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    const auto started = std::chrono::steady_clock::now();
    // Failures are collected here instead of being returned at once, so they all pass through the
    // single block below that records and rejects them.
    std::optional<std::string> failure;
    try {
      auto port = inv.app().try_state<DiagnosticsSettingsPort>();
      if (!port) {
        failure = "capture diagnostics are unavailable";
      } else {
        // The same lock as for the capture settings, because all three keys are loaded and saved
        // together. It is released before a failure is recorded.
        std::lock_guard lock(port->store->update_lock());
        auto values = port->store->load();
        if (!values) {
          failure = values.error();
        } else {
          values->app_diagnostics_enabled = *enabled;
          // The live switch changes only after the save has succeeded, so a failed save leaves the
          // journal running as before.
          if (auto saved = port->store->save(*values); !saved) {
            failure = saved.error();
          } else {
            (*state)->counters->enabled = *enabled;
            // Switching off also clears the window, so the next time the journal is switched on it
            // starts without the earlier state.
            if (!*enabled) (*state)->clear_window();
          }
        }
      }
    } catch (const std::exception& e) {
      failure = std::string("diagnostics toggle task failed: ") + e.what();
    }
    if (failure) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // The lookup is dereferenced unchecked, so "settings_save" must remain one of
      // kAppOperationNames.
      record_app_error(static_cast<AppOperation>(*app_enum_find(kAppOperationNames, "settings_save")), *failure,
                       static_cast<std::uint64_t>(elapsed.count()));
      return text_error(*failure);
    }
    return Json(nullptr);
  }));

  // Returns the first failure in registration order; an error from a later command is not reported
  // alongside it.
  for (auto& r : results)
    if (!r) return r;
  return {};
}

}  // namespace tessmark::capture_diagnostics

namespace tessmark::capture_diagnostics {

// Gives false when no capture state is managed, so callers need not check for it. Otherwise the
// answer is that of the overload for the state.
bool record_capture_event(app::AppContext& context, CaptureLogEvent event) {
  auto state = context.try_state<CaptureDiagnostics>();
  return state && record_capture_event(*state, std::move(event));
}

void record_app_error(std::string_view operation, std::string_view message, std::optional<std::uint64_t> duration_ms) {
  // An operation name missing from the table is dropped without a trace, so a new operation must
  // be added to kAppOperationNames before its errors can appear in the journal.
  if (auto op = app_enum_find(kAppOperationNames, operation)) record_app_error(*op, message, duration_ms);
}

}  // namespace tessmark::capture_diagnostics
