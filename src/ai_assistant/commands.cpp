// The assistant's commands: argument decoding (object or positional array forms, strict
// types, repeated keys refused), the main-window check, and the hand-off to the bodies.
#include <cstdlib>
#include <span>

#include "ai_assistant/assistant_internal.h"
#include "app/app_context.h"
#include "commands/commands.h"
#include "settings/settings_store.h"
#include "startup/startup.h"
#include "storage/conversations.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::ai_assistant {

using commands::CommandResult;
using commands::Invocation;

// Turns calls from the user interface into settings changes, stored conversations and chat turns.
// Arguments are decoded first, into objects whose fields have passed a type check; then the
// calling window is checked, and only after that does the work start, so a malformed argument is
// reported as such from any window. The bodies return an expected whose error text becomes the
// command's error. manage_ai_assistant sets up the state these commands look up, with the guide as
// the only tool until set_assistant_tools replaces it.
std::string assistant_config_dir(app::AppContext&) { return settings::config_dir_resolve(); }

namespace {

constexpr const char* kDenied = "AI_ASSISTANT_ACCESS_DENIED";

enum class FieldType { kString, kBool, kEffort, kU32 };
// The order of entries in a Field table is part of a command's contract: an array argument is
// matched to it by position, so a field inserted in the middle shifts the meaning of each later
// element.
struct Field {
  const char* name;
  FieldType type;
};

// Returns the cause when a value does not fit its field, or nothing when it does. Null passes for
// each type, so text and flag can later read it as absent; a field that must have a value needs
// its own check, as prompt has in the send command.
std::optional<std::string> type_error(const Json& v, FieldType type) {
  if (v.is_null()) return std::nullopt;
  switch (type) {
    case FieldType::kString:
      if (!v.is_string()) return "invalid type: " + commands::json_type_name(v) + ", expected a string";
      break;
    case FieldType::kBool:
      if (!v.is_boolean()) return "invalid type: " + commands::json_type_name(v) + ", expected a boolean";
      break;
    case FieldType::kEffort:
      if (!v.is_string()) return "invalid type: " + commands::json_type_name(v) + ", expected a string";
      if (!reasoning_effort_from_name(v.get_ref<const std::string&>()))
        return "unknown variant `" + v.get<std::string>() + "`, expected one of `low`, `medium`, `high`, `max`";
      break;
    case FieldType::kU32:
      if (auto n = commands::decode_json<std::uint32_t>(v); !n) return n.error();
      break;
  }
  return std::nullopt;
}

// The object form of a struct argument: keys outside `fields` dropped, absent ones left out.
// `exact_array`: the array form must give every field.
std::expected<Json, Json> struct_arg(const Invocation& inv, std::string_view key, const Json& value,
                                     std::span<const Field> fields, bool exact_array) {
  const auto fail = [&](const std::string& cause) { return std::unexpected(Json(inv.invalid_args_text(key, cause))); };
  Json out = Json::object();
  if (value.is_array()) {
    // A short array is normally accepted and leaves its trailing fields out: ["Notes", null, "m1"]
    // for a create gives a title, a null provider and a model. Under exact_array each place must
    // be filled, so a send takes eight elements, with null for the unused ones.
    if (value.size() > fields.size() || (exact_array && value.size() != fields.size()))
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + std::to_string(fields.size()) + " elements");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto e = type_error(value[i], fields[i].type)) return fail(*e);
      out[fields[i].name] = value[i];
    }
    return out;
  }
  if (!value.is_object()) return fail("invalid type: " + commands::json_type_name(value) + ", expected a map");
  // A parsed object keeps one value per key, so a repeat can't be seen in value and has to be
  // asked of the invocation.
  if (auto repeated = inv.repeated_field(key)) return fail("duplicate field `" + *repeated + "`");
  // Walks the table rather than the object, so unknown keys are not copied and raise no error.
  for (const Field& f : fields) {
    if (!value.contains(f.name)) continue;
    if (auto e = type_error(value[f.name], f.type)) return fail(*e);
    out[f.name] = value[f.name];
  }
  return out;
}

std::expected<Json, Json> required_struct(const Invocation& inv, std::string_view key, std::span<const Field> fields,
                                          bool exact_array = false) {
  auto raw = inv.arg<Json>(key);
  if (!raw) return std::unexpected(raw.error());
  if (raw->is_null()) return std::unexpected(Json(inv.invalid_args_text(key, "invalid type: null, expected a map")));
  return struct_arg(inv, key, *raw, fields, exact_array);
}

std::expected<Json, Json> optional_struct(const Invocation& inv, std::string_view key, std::span<const Field> fields) {
  auto raw = inv.optional_arg<Json>(key);
  if (!raw) return std::unexpected(raw.error());
  // With no argument given the caller gets an empty object, in which each field reads as absent,
  // so the same defaults apply as for an empty input.
  if (!*raw) return Json::object();
  return struct_arg(inv, key, **raw, fields, false);
}

// Only for objects whose fields have already been type-checked: get would throw on a value of
// another type. Null and absent both come back as nothing.
std::optional<std::string> text(const Json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  return o[key].get<std::string>();
}
std::optional<bool> flag(const Json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  return o[key].get<bool>();
}

bool from_main(const Invocation& inv) { return inv.window() == "main"; }

// Joins the bodies to the dispatcher: error text becomes a command error, and a value is moved
// into Json, so T must convert to Json.
template <class T>
CommandResult answer(std::expected<T, std::string> r) {
  if (!r) return commands::error_text(r.error());
  return commands::Reply(Json(std::move(*r)));
}

constexpr Field kPatchFields[] = {{"enabled", FieldType::kBool},           {"activeProvider", FieldType::kString},
                                  {"apiKey", FieldType::kString},          {"model", FieldType::kString},
                                  {"thinkingEnabled", FieldType::kBool},   {"reasoningEffort", FieldType::kEffort},
                                  {"allowSettingsDiagnosis", FieldType::kBool}, {"sidebarCompact", FieldType::kBool}};
constexpr Field kCreateFields[] = {{"title", FieldType::kString},          {"provider", FieldType::kString},
                                   {"model", FieldType::kString},          {"thinkingEnabled", FieldType::kBool},
                                   {"reasoningEffort", FieldType::kString}, {"guideOnly", FieldType::kBool}};
constexpr Field kUpdateFields[] = {{"title", FieldType::kString},     {"model", FieldType::kString},
                                   {"thinkingEnabled", FieldType::kBool}, {"reasoningEffort", FieldType::kString},
                                   {"guideOnly", FieldType::kBool},   {"pinned", FieldType::kBool},
                                   {"archived", FieldType::kBool}};
constexpr Field kSendFields[] = {{"conversationId", FieldType::kString}, {"prompt", FieldType::kString},
                                 {"retryMessageId", FieldType::kString}, {"model", FieldType::kString},
                                 {"thinkingEnabled", FieldType::kBool},  {"reasoningEffort", FieldType::kEffort},
                                 {"guideOnly", FieldType::kBool},        {"lang", FieldType::kString}};
constexpr Field kTestFields[] = {{"apiKey", FieldType::kString}, {"model", FieldType::kString}};
constexpr Field kListFields[] = {{"limit", FieldType::kU32}, {"offset", FieldType::kU32}, {"archived", FieldType::kBool}};

std::expected<std::shared_ptr<storage::StorageState>, Json> store_arg(const Invocation& inv) {
  return inv.state<storage::StorageState>("storage");
}

Result<void> register_settings_commands(commands::Dispatcher& d) {
  if (auto r = commands::register_command(d, "get_ai_assistant_settings", [](Invocation& inv) -> CommandResult {
        if (!from_main(inv)) return commands::error_text(kDenied);
        TRY_ARG(state, inv.state<AiAssistantState>("state"));
        // Held until the reply is built, so code that changes settings under the same lock can't
        // interleave with this load.
        std::lock_guard lock(state->settings_lock);
        auto config = load_ai_assistant_config_recovering(assistant_config_dir(inv.app()));
        if (!config) return commands::error_text(config.error());
        return commands::Reply(ai_assistant_settings_view(*config));
      });
      !r)
    return r;
  if (auto r = commands::register_command(d, "update_ai_assistant_settings", [](Invocation& inv) -> CommandResult {
        TRY_ARG(patch, required_struct(inv, "patch", kPatchFields));
        if (!from_main(inv)) return commands::error_text(kDenied);
        TRY_ARG(state, inv.state<AiAssistantState>("state"));
        return answer(apply_ai_assistant_settings_patch(*state, inv.app(), patch));
      });
      !r)
    return r;
  return commands::register_command(d, "test_ai_assistant_connection", [](Invocation& inv) -> CommandResult {
    Json args = Json::object();
    // These are separate top-level arguments, not fields of one struct, so they are gathered into
    // an object here to be read with text below.
    for (const Field& f : kTestFields) {
      TRY_ARG(v, inv.optional_arg<std::string>(f.name));
      if (v) args[f.name] = *v;
    }
    if (!from_main(inv)) return commands::error_text(kDenied);
    TRY_ARG(state, inv.state<AiAssistantState>("state"));
    auto config = load_ai_assistant_config(assistant_config_dir(inv.app()));
    if (!config) return commands::error_text(config.error());
    if (!config->enabled) return commands::error_text("AI_ASSISTANT_DISABLED");
    // A local copy of the active provider's configuration: the overrides below apply to this one
    // test and are not saved.
    ProviderTarget target{config->active_provider, resolve_provider_config(*config)};
    // A key of blanks counts as not given: "  " keeps the configured one, while " abc " replaces
    // it with "abc". The model follows the same rule.
    if (auto key = text(args, "apiKey"); key && !trim_unicode_white_space(*key).empty()) target.config.api_key = trim_unicode_white_space(*key);
    if (auto model = text(args, "model"); model && !trim_unicode_white_space(*model).empty()) target.config.model = trim_unicode_white_space(*model);
    return answer(test_provider_connection(*state, target));
  });
}

Result<void> register_conversation_commands(commands::Dispatcher& d) {
  // Gives the commands of this group the same options, so storage_task can't be forgotten on one;
  // the settings and turn commands are registered without it.
  const auto reg = [&](const char* name, commands::Body body) {
    return commands::register_command(d, name, std::move(body), commands::CommandOptions{.storage_task = true});
  };
  if (auto r = reg("create_ai_assistant_conversation", [](Invocation& inv) -> CommandResult {
        TRY_ARG(input, optional_struct(inv, "input", kCreateFields));
        if (!from_main(inv)) return commands::error_text(kDenied);
        TRY_ARG(store, store_arg(inv));
        auto config = load_ai_assistant_config(assistant_config_dir(inv.app()));
        // Creating a conversation does not depend on readable settings: a failed load falls back
        // to the defaults. Values missing from the input then come from these settings, except
        // title and guideOnly, which have no fallback and may stay unset.
        const AiAssistantConfig settings = config ? *config : default_ai_assistant_config();
        const ProviderConfig active = resolve_provider_config(settings);
        CreateConversation create;
        create.title = text(input, "title");
        create.provider = normalize_provider_id(text(input, "provider").value_or(settings.active_provider));
        create.model = text(input, "model").value_or(active.model);
        create.thinking_enabled = flag(input, "thinkingEnabled").value_or(active.thinking_enabled);
        create.reasoning_effort = text(input, "reasoningEffort").value_or(std::string(reasoning_effort_name(active.reasoning_effort)));
        create.guide_only = flag(input, "guideOnly");
        return answer(insert_ai_conversation(*store, create));
      });
      !r)
    return r;
  if (auto r = reg("update_ai_assistant_conversation", [](Invocation& inv) -> CommandResult {
        TRY_ARG(id, inv.arg<std::string>("conversationId"));
        TRY_ARG(input, required_struct(inv, "patch", kUpdateFields));
        if (!from_main(inv)) return commands::error_text(kDenied);
        TRY_ARG(store, store_arg(inv));
        // Filled by position, so the order must follow the members of ConversationPatch. A field
        // left out and one sent as null both arrive empty, and the store can't tell them apart.
        ConversationPatch patch{text(input, "title"),       text(input, "model"),  flag(input, "thinkingEnabled"),
                                text(input, "reasoningEffort"), flag(input, "guideOnly"), flag(input, "pinned"),
                                flag(input, "archived")};
        return answer(update_ai_conversation(*store, id, patch));
      });
      !r)
    return r;
  if (auto r = reg("get_ai_assistant_conversation", [](Invocation& inv) -> CommandResult {
        TRY_ARG(id, inv.arg<std::string>("conversationId"));
        if (!from_main(inv)) return commands::error_text(kDenied);
        TRY_ARG(store, store_arg(inv));
        auto loaded = load_ai_conversation(*store, id);
        if (!loaded) return commands::error_text(loaded.error());
        Json messages = Json::array();
        for (const auto& m : loaded->messages) messages.push_back(to_json(m));
        return commands::Reply(Json{{"conversation", loaded->row}, {"messages", std::move(messages)}});
      });
      !r)
    return r;
  if (auto r = reg("list_ai_assistant_conversations", [](Invocation& inv) -> CommandResult {
        Json args = Json::object();
        for (const Field& f : kListFields) {
          TRY_ARG(v, inv.optional_arg<Json>(f.name));
          if (!v) continue;
          if (auto e = type_error(*v, f.type)) return commands::error_text(inv.invalid_args_text(f.name, *e));
          args[f.name] = *v;
        }
        if (!from_main(inv)) return commands::error_text(kDenied);
        TRY_ARG(store, store_arg(inv));
        std::int64_t limit = args.value("limit", std::int64_t{100});
        // Without a limit 100 are asked for; 0 becomes 1 and 500 becomes 200. The range is
        // corrected silently, while a wrong type has already failed above.
        limit = std::clamp<std::int64_t>(limit, 1, 200);
        return answer(list_ai_conversations(*store, limit, args.value("offset", std::int64_t{0}), args.value("archived", false)));
      });
      !r)
    return r;
  if (auto r = reg("get_ai_assistant_conversation_stats", [](Invocation& inv) -> CommandResult {
        if (!from_main(inv)) return commands::error_text(kDenied);
        TRY_ARG(store, store_arg(inv));
        return answer(ai_conversation_stats(*store));
      });
      !r)
    return r;
  if (auto r = reg("delete_ai_assistant_conversation", [](Invocation& inv) -> CommandResult {
        TRY_ARG(id, inv.arg<std::string>("conversationId"));
        if (!from_main(inv)) return commands::error_text(kDenied);
        TRY_ARG(state, inv.state<AiAssistantState>("state"));
        TRY_ARG(store, store_arg(inv));
        // The turn is told to stop before the rows are deleted, so that it does not go on working
        // for a conversation that is going away. The result of cancelling is not looked at: the
        // delete goes ahead either way.
        cancel_ai_assistant_turn(*state, id);
        return answer(delete_ai_conversation(*store, id));
      });
      !r)
    return r;
  return reg("clear_ai_assistant_conversations", [](Invocation& inv) -> CommandResult {
    if (!from_main(inv)) return commands::error_text(kDenied);
    TRY_ARG(state, inv.state<AiAssistantState>("state"));
    TRY_ARG(store, store_arg(inv));
    // The same call that exit uses to interrupt running turns comes before the clearing, since
    // here every conversation is about to go.
    shutdown_ai_assistant(*state);
    return answer(clear_ai_conversations(*store));
  });
}

Result<void> register_turn_commands(commands::Dispatcher& d) {
  if (auto r = commands::register_command(d, "cancel_ai_assistant_message", [](Invocation& inv) -> CommandResult {
        TRY_ARG(state, inv.state<AiAssistantState>("state"));
        TRY_ARG(id, inv.arg<std::string>("conversationId"));
        if (!from_main(inv)) return commands::error_text(kDenied);
        return commands::Reply(Json(cancel_ai_assistant_turn(*state, id)));
      });
      !r)
    return r;
  return commands::register_command(d, "send_ai_assistant_message", [](Invocation& inv) -> CommandResult {
    TRY_ARG(input, required_struct(inv, "input", kSendFields, /*exact_array=*/true));
    // struct_arg lets a missing or null prompt through, so it is refused here, with a separate
    // cause for each. In the array form the prompt's place is always filled, so only the null case
    // can occur there.
    if (!input.contains("prompt") || input["prompt"].is_null())
      return commands::error_text(inv.invalid_args_text("input", input.contains("prompt") ? "invalid type: null, expected a string"
                                                                                           : "missing field `prompt`"));
    if (!from_main(inv)) return commands::error_text(kDenied);
    TRY_ARG(state, inv.state<AiAssistantState>("state"));
    return answer(send_ai_assistant_message(state, inv.app(), input));
  });
}

// All three numbers must be present and positive, or the built-in limits stay as they are:
// "500,1000,2000" sets head, read and test to those milliseconds, while "500,1000" and
// "500,0,2000" change nothing.
ProviderLimits limits_from_environment() {
  ProviderLimits limits;
  const char* text = std::getenv("TESSMARK_TEST_AI_LIMITS_MS");
  if (!text) return limits;
  long head = 0, read = 0, test = 0;
  if (std::sscanf(text, "%ld,%ld,%ld", &head, &read, &test) == 3 && head > 0 && read > 0 && test > 0)
    limits = ProviderLimits{std::chrono::milliseconds(head), std::chrono::milliseconds(read), std::chrono::milliseconds(test)};
  return limits;
}

}  // namespace

// The lock covers replacing the pointer, so readers must take state.mutex too. A holder that
// copied the old pointer keeps the old tools alive until it lets go.
void set_assistant_tools(AiAssistantState& state, std::shared_ptr<AssistantTools> tools) {
  std::lock_guard lock(state.mutex);
  state.tools = std::move(tools);
}

void manage_ai_assistant(app::AppContext& context) {
  auto state = std::make_shared<AiAssistantState>();
  // Tools and limits are set without the lock because nothing else can see the state until
  // manage_once hands it over.
  state->tools = guide_only_assistant_tools();
  state->limits = limits_from_environment();
  app::manage_once(context, state);
  // Exit interrupts every running turn, so none holds the blocking pool past shutdown.
  if (auto hooks = context.try_state<startup::LifecycleHooks>()) {
    std::lock_guard lock(hooks->mutex);
    // The hook holds a weak pointer, so it does not keep the state alive; if the state is gone by
    // exit, lock gives null and nothing needs stopping.
    hooks->stop_services.emplace_back("assistant turns", [weak = std::weak_ptr(state)] {
      if (auto held = weak.lock()) shutdown_ai_assistant(*held);
    });
  }
}

// Stops at the first group that fails; commands registered before the failure are not undone here.
Result<void> register_ai_assistant_commands(commands::Dispatcher& dispatcher) {
  if (auto r = register_settings_commands(dispatcher); !r) return r;
  if (auto r = register_conversation_commands(dispatcher); !r) return r;
  return register_turn_commands(dispatcher);
}

}  // namespace tessmark::ai_assistant
