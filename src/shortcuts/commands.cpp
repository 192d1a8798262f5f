// The shortcut commands of the settings view: binding updates, output
// shortcuts, enable switches and capture modes (all through the one settings
// change), the recording commands, and status, notice, retry and repair.
#include <cstdio>
#include <exception>

#include "commands/commands.h"
#include "shortcuts/shortcuts.h"
#include "support/panic.h"

namespace tessmark::shortcuts {
namespace {

using commands::CommandResult;
using commands::Invocation;
using settings::AppSettings;

// A body whose task dies answers the command's own prefix and the cause.
commands::Body guarded(std::string prefix, std::function<CommandResult(Invocation&)> body) {
  // The returned lambda owns both strings of behaviour, the prefix and the body, because it runs
  // at each invocation, after the registration call that built it has returned.
  return [prefix = std::move(prefix), body = std::move(body)](Invocation& inv) -> CommandResult {
    try {
      // Only exceptions are handled here. An error that the body returns as a CommandResult passes
      // through unchanged, without the prefix.
      return body(inv);
    } catch (...) {
      // Catches exceptions of every type, so none leaves the command. What report_panic returns is
      // appended to the prefix, giving for instance "shortcut toggle task failed: " followed by
      // the cause.
      return commands::error_text(prefix + report_panic(std::current_exception()));
    }
  };
}

// Turns the outcome of a settings change into a reply. On failure the error text is the whole
// answer and `value` is ignored; on success the reply carries `value`, which is null for commands
// that have nothing to report.
CommandResult answer(const TextResult& result, Json value = nullptr) {
  if (!result) return commands::error_text(result.error());
  return commands::Reply(std::move(value));
}

// One row describes a whole binding command. The member pointer picks the setting to write, so a
// single body in the registration loop serves every row.
struct BindingCommand {
  std::string_view name;
  std::string AppSettings::*field;
  // Handed to apply_shortcut_settings_change with the edit, to name the binding concerned. The
  // same spelling appears as a key in kEnableKeys.
  std::string_view feature_key;
  std::string_view task_prefix;
};

// The registered bodies keep references to these rows, so the table must have static storage. A
// new row is enough to add another plain binding command; its task_prefix should end in a colon
// and a space, because the cause is appended directly.
constexpr BindingCommand kBindingCommands[] = {
    {"update_global_shortcut", &AppSettings::screenshot_shortcut, "screenshot", "shortcut update task failed: "},
    {"update_screenshot_annotate_shortcut", &AppSettings::screenshot_annotate_shortcut, "screenshot_annotate",
     "capture and annotate shortcut update task failed: "},
    {"update_screenshot_merge_shortcut", &AppSettings::screenshot_merge_shortcut, "screenshot_merge",
     "merge screenshot shortcut update failed: "},
    {"update_scroll_capture_shortcut", &AppSettings::scroll_capture_shortcut, "scroll_capture",
     "scroll capture shortcut update task failed: "},
    {"update_toggle_window_shortcut", &AppSettings::toggle_window_shortcut, "toggle_window",
     "window shortcut update task failed: "},
    {"update_clipboard_collection_shortcut", &AppSettings::clipboard_collection_shortcut, "clipboard_collection",
     "clipboard collection shortcut update failed: "},
    {"update_text_paste_shortcut", &AppSettings::text_paste_shortcut, "text_paste",
     "pasted content shortcut update task failed: "},
    {"update_path_ref_shortcut", &AppSettings::path_ref_shortcut, "path_reference",
     "file reference shortcut update task failed: "},
};

// Maps the key sent by the page to the switch it controls. The key is matched exactly, including
// case.
struct EnableKey {
  std::string_view key;
  bool AppSettings::*field;
};

// toggle_shortcut_enabled searches this table and also passes the key on as the feature key, so
// each key here has to equal the feature_key of its binding in kBindingCommands.
constexpr EnableKey kEnableKeys[] = {
    {"screenshot", &AppSettings::screenshot_shortcut_enabled},
    {"screenshot_annotate", &AppSettings::screenshot_annotate_shortcut_enabled},
    {"screenshot_merge", &AppSettings::screenshot_merge_shortcut_enabled},
    {"scroll_capture", &AppSettings::scroll_capture_shortcut_enabled},
    {"toggle_window", &AppSettings::toggle_window_shortcut_enabled},
    {"clipboard_collection", &AppSettings::clipboard_collection_shortcut_enabled},
    {"text_paste", &AppSettings::text_paste_shortcut_enabled},
    {"path_reference", &AppSettings::path_ref_shortcut_enabled},
};

// The profile an output command addresses; the local engine has no Markdown output.
std::expected<settings::ScreenshotOutputShortcutProfile*, std::string> output_profile(
    AppSettings& s, const std::string& engine, std::initializer_list<const std::string*> modes) {
  // Every mode the command touches is checked, so a swap is refused if either its source or its
  // target is "ocr_markdown". The refusal comes before a field is looked up, and nothing has been
  // written by then.
  if (engine == "local") {
    for (const std::string* mode : modes) {
      if (*mode == "ocr_markdown") return std::unexpected(std::string("Local PP-OCRv6 does not support Markdown output"));
    }
    // The pointer leads into the settings object passed in, so it is only good while that object
    // lives. Callers use it inside the edit callback and don't keep it.
    return &s.local_screenshot_output_shortcuts;
  }
  if (engine == "ollama") return &s.ollama_screenshot_output_shortcuts;
  // Engine names are compared exactly; "Local" with a capital ends up here.
  return std::unexpected("Unknown OCR engine: " + engine);
}

// Resolves a mode name to the string that holds its shortcut inside `profile`. Writing through the
// returned pointer changes the profile itself.
std::expected<std::string*, std::string> output_field(settings::ScreenshotOutputShortcutProfile& profile,
                                                      const std::string& mode) {
  std::string* field = settings::output_profile_field(profile, mode);
  // A null field means the mode name is unknown; it becomes an error here so that callers never
  // dereference null.
  if (!field) return std::unexpected("Unknown screenshot output mode: " + mode);
  return field;
}

// The keys written here are what the page receives after a swap, so renaming one changes the reply
// format. The OCR Markdown entry is included for the local engine too, although its commands
// refuse that mode.
Json profile_json(const settings::ScreenshotOutputShortcutProfile& p) {
  Json out = Json::object();
  out["none"] = p.none;
  out["image"] = p.image;
  out["image_path"] = p.image_path;
  out["ocr_markdown"] = p.ocr_markdown;
  out["ocr_plaintext"] = p.ocr_plaintext;
  return out;
}

// Yields null when no registry is managed, which the recording commands answer with an error.
// Callers hold the shared pointer in a local, keeping the registry alive while they use it.
std::shared_ptr<ShortcutRegistry> registry_of(Invocation& inv) { return inv.app().try_state<ShortcutRegistry>(); }

}  // namespace

// Registers the commands one after another and returns the first failure at once. Commands
// registered before the failure are not removed here.
Result<void> register_shortcut_commands(commands::Dispatcher& d) {
  auto add = [&](std::string_view name, std::string prefix, std::function<CommandResult(Invocation&)> body,
                 commands::CommandOptions options = {}) {
    // Each body goes through guarded, so a new command added with `add` gets the exception
    // handling without further work.
    return commands::register_command(d, name, guarded(std::move(prefix), std::move(body)), options);
  };
  // Recording waits for operation_lock, which a registration may hold for seconds.
  const commands::CommandOptions waits_for_registry{.off_main_thread = true};

  for (const auto& c : kBindingCommands) {
    // Capturing `c` by reference is valid after the loop because it refers to a row of the static
    // table, not to a loop copy.
    auto r = add(c.name, std::string(c.task_prefix), [&c](Invocation& inv) -> CommandResult {
      TRY_ARG(shortcut, inv.arg<std::string>("shortcut"));
      // The edit captures the local shortcut by reference, so it has to run before this body
      // returns. For "update_text_paste_shortcut" it writes text_paste_shortcut and passes the
      // feature key "text_paste".
      return answer(apply_shortcut_settings_change(
          inv.app(),
          [&](AppSettings& s) -> TextResult {
            s.*c.field = shortcut;
            return {};
          },
          {std::string(c.feature_key)}));
    });
    if (!r) return r;
  }

  auto r = add("update_screenshot_output_shortcut", "screenshot output shortcut update task failed: ",
               [](Invocation& inv) -> CommandResult {
                 TRY_ARG(engine, inv.arg<std::string>("engine"));
                 TRY_ARG(mode, inv.arg<std::string>("mode"));
                 TRY_ARG(shortcut, inv.arg<std::string>("shortcut"));
                 // The feature key is put together from the raw arguments before the edit has
                 // checked them: engine "ollama" and mode "image" give "ollama.output_image". An
                 // unknown engine or mode is then refused by the edit's own error.
                 return answer(apply_shortcut_settings_change(
                     inv.app(),
                     [&](AppSettings& s) -> TextResult {
                       // The profile is looked up in the settings object the edit receives, so the
                       // write below lands in the settings being changed.
                       auto profile = output_profile(s, engine, {&mode});
                       if (!profile) return std::unexpected(profile.error());
                       auto field = output_field(**profile, mode);
                       if (!field) return std::unexpected(field.error());
                       **field = shortcut;
                       return {};
                     },
                     {engine + ".output_" + mode}));
               });
  if (!r) return r;

  r = add("swap_screenshot_output_shortcuts", "screenshot output shortcut swap task failed: ",
          [](Invocation& inv) -> CommandResult {
            TRY_ARG(engine, inv.arg<std::string>("engine"));
            TRY_ARG(source, inv.arg<std::string>("sourceMode"));
            TRY_ARG(target, inv.arg<std::string>("targetMode"));
            // Filled by the edit and read after the change returns. If the edit fails early it
            // stays null, and answer ignores it whenever the change reports an error.
            Json edited;
            auto result = apply_shortcut_settings_change(
                inv.app(),
                [&](AppSettings& s) -> TextResult {
                  // Equal modes are refused before the engine is looked at, so this message wins
                  // even when the engine is unknown as well.
                  if (source == target) return std::unexpected(std::string("Choose two different screenshot output modes"));
                  auto profile = output_profile(s, engine, {&source, &target});
                  if (!profile) return std::unexpected(profile.error());
                  // Both fields are resolved before anything is written, so an unknown target mode
                  // cannot leave the source half changed.
                  auto from = output_field(**profile, source);
                  if (!from) return std::unexpected(from.error());
                  auto to = output_field(**profile, target);
                  if (!to) return std::unexpected(to.error());
                  // Exchanges the two texts in place. With "F7" on image and an empty none, image
                  // becomes empty and none holds "F7"; the other modes keep theirs.
                  std::swap(**from, **to);
                  // Taken after the swap, so the page gets the new assignment of the whole profile
                  // and not just the two modes.
                  edited = profile_json(**profile);
                  return {};
                },
                {engine + ".output_" + source, engine + ".output_" + target});
            return answer(result, edited);
          });
  if (!r) return r;

  r = add("toggle_shortcut_enabled", "shortcut toggle task failed: ", [](Invocation& inv) -> CommandResult {
    TRY_ARG(key, inv.arg<std::string>("key"));
    TRY_ARG(enabled, inv.arg<bool>("enabled"));
    return answer(apply_shortcut_settings_change(
        inv.app(),
        [&](AppSettings& s) -> TextResult {
          // The first matching row sets its switch and ends the edit. A key without a row falls
          // out of the loop to the error below, with no setting written.
          for (const auto& k : kEnableKeys) {
            if (k.key == key) {
              s.*k.field = enabled;
              return {};
            }
          }
          return std::unexpected("Unknown shortcut key: " + key);
        },
        {key}));
  });
  if (!r) return r;

  r = add("update_screenshot_shortcut_capture_mode", "screenshot shortcut mode update task failed: ",
          [](Invocation& inv) -> CommandResult {
            TRY_ARG(mode, inv.arg<std::string>("mode"));
            return answer(apply_shortcut_settings_change(
                inv.app(),
                [&](AppSettings& s) -> TextResult {
                  // The parse serves only as a check: its value is dropped and the original text
                  // is stored, so the setting keeps the spelling the parser accepted.
                  if (auto kind = parse_screenshot_capture_mode(mode); !kind) return std::unexpected(kind.error());
                  s.screenshot_shortcut_capture_mode = mode;
                  return {};
                },
                {"screenshot"}));
          });
  if (!r) return r;

  r = add("update_scroll_capture_shortcut_mode", "scroll capture shortcut mode update task failed: ",
          [](Invocation& inv) -> CommandResult {
            TRY_ARG(mode, inv.arg<std::string>("mode"));
            return answer(apply_shortcut_settings_change(
                inv.app(),
                [&](AppSettings& s) -> TextResult {
                  // The two accepted words are compared exactly, so "Auto" is refused and the
                  // stored mode stays as it was.
                  if (mode != "auto" && mode != "manual")
                    return std::unexpected("Unknown scroll capture shortcut mode: " + mode);
                  s.scroll_capture_shortcut_mode = mode;
                  return {};
                },
                {"scroll_capture"}));
          });
  if (!r) return r;

  r = add("get_screenshot_shortcut_registration_status", "shortcut status task failed: ", [](Invocation& inv) -> CommandResult {
    auto status = screenshot_shortcut_status(inv.app());
    if (!status) return commands::error_text(status.error());
    return commands::Reply(status->to_json());
  });
  if (!r) return r;

  r = add("repair_screenshot_shortcut", "shortcut repair task failed: ", [](Invocation& inv) -> CommandResult {
    // False marks a repair that was asked for, as opposed to the automatic one
    // retry_shortcut_registration can request.
    auto repaired = repair_shortcut_registrations(inv.app(), false);
    // Read after the repair so that it shows the outcome. Its own error is answered first, ahead
    // of a repair error, because the checks run in that order.
    auto status = screenshot_shortcut_status(inv.app());
    if (!status) return commands::error_text(status.error());
    if (!repaired) return commands::error_text(repaired.error());
    // A repair can report success while the screenshot shortcut is still missing. Enabled, not
    // registered and not recording is an error; if it is disabled or a recording is running, the
    // plain status is returned instead.
    if (status->enabled && !status->registered && !status->recording)
      return commands::error_text("Screenshot shortcut '" + status->shortcut + "' is still not registered");
    return commands::Reply(status->to_json());
  });
  if (!r) return r;

  r = add("retry_shortcut_registration", "shortcut retry task failed: ", [](Invocation& inv) -> CommandResult {
    // Optional: a call without it counts as not automatic.
    TRY_ARG(automatic, inv.optional_arg<bool>("automatic"));
    // A failed repair goes to stderr only and doesn't end the command. The page learns how things
    // stand from the notice, which is read afterwards.
    if (auto repaired = repair_shortcut_registrations(inv.app(), automatic.value_or(false)); !repaired)
      std::fprintf(stderr, "Shortcut registration retry: %s\n", repaired.error().c_str());
    auto notice = current_registration_notice(inv.app());
    if (!notice) return commands::error_text(notice.error());
    return commands::Reply(notice_to_json(*notice));
  });
  if (!r) return r;

  r = add("get_shortcut_registration_notice", "shortcut notice task failed: ", [](Invocation& inv) -> CommandResult {
    // Answers the same notice as the retry command but starts no repair.
    auto notice = current_registration_notice(inv.app());
    if (!notice) return commands::error_text(notice.error());
    return commands::Reply(notice_to_json(*notice));
  });
  if (!r) return r;

  // The recording commands are synchronous, but their work runs off the main thread.
  r = add("begin_shortcut_recording", "shortcut recording task failed: ", [](Invocation& inv) -> CommandResult {
    // When absent, it is passed on as false.
    TRY_ARG(capture, inv.optional_arg<bool>("capturePrintScreen"));
    auto registry = registry_of(inv);
    if (!registry) return commands::error_text("shortcut registry is not managed");
    // The token returned here identifies the recording; the page passes it back to renew or end
    // that recording.
    auto token = begin_shortcut_recording(*registry, capture.value_or(false));
    if (!token) return commands::error_text(token.error());
    return commands::Reply(Json(*token));
  }, waits_for_registry);
  if (!r) return r;

  r = add("renew_shortcut_recording", "shortcut recording task failed: ", [](Invocation& inv) -> CommandResult {
    // The token arrives as text, the form in which the captured-shortcut event carries it as well.
    TRY_ARG(token, inv.arg<std::string>("token"));
    auto registry = registry_of(inv);
    if (!registry) return commands::error_text("shortcut registry is not managed");
    auto renewed = renew_shortcut_recording(*registry, token);
    if (!renewed) return commands::error_text(renewed.error());
    return commands::Reply(Json(*renewed));
  }, waits_for_registry);
  if (!r) return r;

  return add("end_shortcut_recording", "shortcut recording task failed: ", [](Invocation& inv) -> CommandResult {
    TRY_ARG(token, inv.arg<std::string>("token"));
    auto registry = registry_of(inv);
    if (!registry) return commands::error_text("shortcut registry is not managed");
    // Success is answered with null, since there is nothing left to report about an ended
    // recording.
    return answer(end_shortcut_recording(*registry, token));
  }, waits_for_registry);
}

}  // namespace tessmark::shortcuts
