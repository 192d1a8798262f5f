// get_onboarding, save_onboarding and note_onboarding_copy. Each holds the
// settings update lock and then the onboarding lock from its first read to its
// answer, so a load, check and write never interleave with another's.
#include <mutex>

#include "commands/commands.h"
#include "onboarding/onboarding.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::commands {
// Lets save_onboarding ask for its argument as inv.arg<Preferences>. The decoding rules stay in
// preferences_from_json, which also reads the stored file, so both inputs have the same shape.
template <>
struct Decoder<onboarding::Preferences> {
  static std::expected<onboarding::Preferences, std::string> decode(const Json& value) {
    return onboarding::preferences_from_json(value);
  }
};
}  // namespace tessmark::commands

namespace tessmark::onboarding {
namespace {

using commands::CommandResult;
using commands::Invocation;

// One mutex for the whole process, created on first use; C++ makes that initialisation
// thread-safe.
std::mutex& onboarding_lock() {
  static std::mutex lock;
  return lock;
}

// What each command body works from: the data directory and the settings as they were read under
// the locks.
struct Loaded {
  std::string data_dir;
  settings::AppSettings settings;
};

// Call it with the settings update lock held, as locked() does. A missing state already carries a
// Json error and passes through; the store's error is wrapped in one.
std::expected<Loaded, Json> load_settings(Invocation& inv) {
  auto state = inv.state<settings::SettingsState>("state");
  if (!state) return std::unexpected(state.error());
  auto loaded = (*state)->store.load();
  if (!loaded) return std::unexpected(Json(loaded.error()));
  return Loaded{settings::config_dir_resolve(), std::move(*loaded)};
}

// The shared answer of all three commands. The revision is computed from the very preferences sent
// with it, so the page can hand it back to save_onboarding as proof of what it last saw.
CommandResult view(const std::string& data_dir, const Preferences& preferences) {
  auto revision = onboarding_revision(data_dir, preferences);
  if (!revision) return commands::error_text(revision.error());
  Json answer = Json::object();
  answer["preferences"] = preferences_to_json(preferences);
  answer["revision"] = *revision;
  return answer;
}

// Null means that the settings state is unavailable; the cause is not carried in the pointer.
std::mutex* settings_update_lock(Invocation& inv) {
  auto state = inv.state<settings::SettingsState>("state");
  return state ? &(*state)->store.update_lock() : nullptr;
}

// Runs `body` with both locks held, in their fixed order.
template <class Body>
CommandResult locked(Invocation& inv, Body&& body) {
  std::mutex* settings_lock = settings_update_lock(inv);
  // Looks the state up again only to obtain the error that the null pointer could not convey.
  if (!settings_lock) return std::unexpected(inv.state<settings::SettingsState>("state").error());
  // Any other code that needs both locks must take them in this order, or two threads could each
  // wait for the other. They are released in reverse when the body has returned.
  std::scoped_lock hold_settings(*settings_lock);
  std::scoped_lock hold_onboarding(onboarding_lock());
  // Loaded only now, since settings read before the lock was taken could be out of date by the
  // time the body uses them.
  auto loaded = load_settings(inv);
  if (!loaded) return std::unexpected(loaded.error());
  return body(*loaded);
}

CommandResult get_onboarding(Invocation& inv) {
  return locked(inv, [](const Loaded& loaded) -> CommandResult {
    auto state = read_onboarding_preferences(loaded.data_dir, loaded.settings.onboarding_pending);
    if (!state) return commands::error_text(state.error());
    return view(loaded.data_dir, *state);
  });
}

CommandResult save_onboarding(Invocation& inv) {
  // Checked on the raw invocation before decoding, because a decoded Json object holds one value
  // per key and would no longer show the repeat.
  if (auto repeated = inv.repeated_field("preferences"))
    return commands::error_text("invalid args `preferences` for command `" + inv.command() + "`: " + *repeated);
  TRY_ARG(preferences, inv.arg<Preferences>("preferences"));
  TRY_ARG(revision, inv.arg<std::string>("revision"));
  return locked(inv, [&](const Loaded& loaded) -> CommandResult {
    if (!validate_onboarding_preferences(preferences)) return commands::error_text(std::string(kInvalid));
    auto current = read_onboarding_preferences(loaded.data_dir, loaded.settings.onboarding_pending);
    if (!current) return commands::error_text(current.error());
    auto current_revision = onboarding_revision(loaded.data_dir, *current);
    if (!current_revision) return commands::error_text(current_revision.error());
    // The caller's revision must match what is on disk now. If another save or a counted copy came
    // in between, the hash differs and nothing is written; the page has to fetch the state again
    // before it can save.
    if (*current_revision != revision) return commands::error_text(std::string(kChanged));
    Preferences next = preferences;
    // Puts the tips in the order in which a later read returns them, so that the revision answered
    // here still matches then. For example ["extra", "copy"] becomes ["copy", "extra"]: "copy" is
    // read back from onboarding.json first and "extra" is appended from the tips file.
    next.dismissed_tips = known_tips_first(preferences.dismissed_tips);
    if (auto written = write_onboarding_preferences(loaded.data_dir, current->dismissed_tips, next); !written)
      return commands::error_text(written.error());
    return view(loaded.data_dir, next);
  });
}

// Counts a copy only while the copy tip can still matter: guide completed, tips enabled, tip not
// dismissed. Otherwise it writes nothing and answers with the unchanged state.
CommandResult note_onboarding_copy(Invocation& inv) {
  return locked(inv, [](const Loaded& loaded) -> CommandResult {
    auto state = read_onboarding_preferences(loaded.data_dir, loaded.settings.onboarding_pending);
    if (!state) return commands::error_text(state.error());
    const bool copy_dismissed =
        std::ranges::find(state->dismissed_tips, std::string("copy")) != state->dismissed_tips.end();
    // A count of 2 still goes up to 3, and 3 stays. That is the highest value
    // validate_onboarding_preferences accepts, so a higher limit here would store a file that the
    // next read rejects.
    if (state->completed && state->tips_enabled && !copy_dismissed && state->copy_count <= 2) {
      Preferences next = *state;
      ++next.copy_count;
      // The dismissed tips are the same before and after, so only onboarding.json is rewritten.
      if (auto written = write_onboarding_preferences(loaded.data_dir, state->dismissed_tips, next); !written)
        return commands::error_text(written.error());
      return view(loaded.data_dir, next);
    }
    return view(loaded.data_dir, *state);
  });
}

}  // namespace

// Registration ends at the first failure, whose error is returned.
Result<void> register_onboarding_commands(commands::Dispatcher& dispatcher) {
  if (auto r = commands::register_command(dispatcher, "get_onboarding", get_onboarding); !r) return r;
  if (auto r = commands::register_command(dispatcher, "save_onboarding", save_onboarding); !r) return r;
  return commands::register_command(dispatcher, "note_onboarding_copy", note_onboarding_copy);
}

}  // namespace tessmark::onboarding
