// The privacy commands this folder answers: the built-in rule list, the activity, the rule
// test, and the three single-record reads (content, redacted preview, states).
#include <atomic>
#include <map>

#include "app/app_context.h"
#include "commands/commands.h"
#include "privacy_management/privacy_management.h"
#include "records/records.h"
#include "settings/privacy_rules.h"
#include "settings/settings_store.h"
#include "storage/privacy_marks.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::privacy_management {
namespace {
// Turns command arguments into typed values, runs a privacy read or a rule test, and shapes the
// answer as JSON. The argument wrappers give the Decoder specialisations a type of their own to
// attach to, so they are declared ahead of them. Record reads go through privacy_read, which
// supplies the connection and turns failures into error texts; the rule list, the activity and the
// rule test do without storage. Registration adds the table of commands and then the batch
// commands, while a separate setup call installs the storage hooks that send written records and
// tag changes to evaluation.
struct RuleListArg {
  std::vector<PrivacyRegexRule> rules;
};
// Decoded before a transaction opens; text_preview and record_content instead take the kind as
// text and let storage parse it inside theirs.
struct KindArg {
  storage::RecordKind kind;
};
}  // namespace
}  // namespace tessmark::privacy_management

namespace tessmark::commands {

// Each rule is an object {id, name, pattern, enabled} or an array of up to four of them in
// that order; missing texts are empty and a missing flag is false.
template <>
struct Decoder<privacy_management::RuleListArg> {
  // Stops at the first wrong element and drops the rules read so far; unknown keys of an object
  // are ignored.
  static std::expected<privacy_management::RuleListArg, std::string> decode(const Json& value) {
    if (!value.is_array()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a sequence");
    privacy_management::RuleListArg out;
    for (const auto& item : value) {
      privacy_management::PrivacyRegexRule rule;
      // Positions 0 to 2 select a text of this iteration's rule and 3 its flag, so both accepted
      // forms share take; ["a", "b"] sets id and name and leaves the pattern empty.
      std::string* texts[] = {&rule.id, &rule.name, &rule.pattern};
      auto take = [&](std::size_t field, const Json& v) -> std::optional<std::string> {
        if (field < 3) {
          if (!v.is_string()) return "invalid type: " + json_type_name(v) + ", expected a string";
          *texts[field] = v.get<std::string>();
        } else {
          if (!v.is_boolean()) return "invalid type: " + json_type_name(v) + ", expected a boolean";
          rule.enabled = v.get<bool>();
        }
        return std::nullopt;
      };
      if (item.is_array()) {
        // Without this bound a fifth element would also reach the flag branch of take.
        if (item.size() > 4) return std::unexpected("invalid length " + std::to_string(item.size()) + ", expected 4");
        for (std::size_t i = 0; i < item.size(); ++i)
          if (auto e = take(i, item[i])) return std::unexpected(*e);
      } else if (item.is_object()) {
        static constexpr const char* kKeys[] = {"id", "name", "pattern", "enabled"};
        for (std::size_t i = 0; i < 4; ++i)
          if (auto it = item.find(kKeys[i]); it != item.end())
            if (auto e = take(i, *it)) return std::unexpected(*e);
      } else {
        return std::unexpected("invalid type: " + json_type_name(item) + ", expected struct PrivacyRegexRule");
      }
      out.rules.push_back(std::move(rule));
    }
    return out;
  }
};

template <>
struct Decoder<privacy_management::KindArg> {
  static std::expected<privacy_management::KindArg, std::string> decode(const Json& value) {
    if (!value.is_string()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a record kind");
    // The error text below names the accepted kinds by hand and must follow any change in what
    // record_kind_from_text takes.
    auto k = storage::record_kind_from_text(value.get<std::string>());
    if (!k)
      return std::unexpected("unknown variant `" + value.get<std::string>() + "`, expected one of `ocr`, `paste`, `path_ref`");
    return privacy_management::KindArg{*k};
  }
};

}  // namespace tessmark::commands

namespace tessmark::privacy_management {
namespace {

using commands::CommandResult;
using commands::Invocation;
using storage::StorageResult;

constexpr std::size_t kMaxStateIds = 200;
// Counted in bytes, not characters: 171 three-byte characters make 513 and are refused.
constexpr std::size_t kMaxStateIdBytes = 512;

// Uses the same keys the rule decoder reads, so a listed rule can be sent back unchanged.
Json rule_list_json(const std::vector<PrivacyRegexRule>& rules) {
  Json out = Json::array();
  for (const auto& r : rules) {
    Json item = Json::object();
    item["id"] = r.id;
    item["name"] = r.name;
    item["pattern"] = r.pattern;
    item["enabled"] = r.enabled;
    out.push_back(std::move(item));
  }
  return out;
}

// Carries all three keys in each outcome, so refused and successful tests have one shape.
Json test_result(bool valid, const std::vector<PrivacyRuleError>& errors, const std::vector<std::string>& matched) {
  Json errs = Json::array();
  for (const auto& e : errors) {
    Json item = Json::object();
    item["rule_id"] = e.id;
    item["code"] = e.code;
    errs.push_back(std::move(item));
  }
  Json out = Json::object();
  out["valid"] = valid;
  out["errors"] = std::move(errs);
  out["matched_rule_ids"] = matched;
  return out;
}

// One rule test at a time in the process; a second caller is told "busy".
std::atomic<bool> g_rule_test_busy{false};

// Bad rules, an oversized sample and a busy test are ordinary answers with valid false; a standard
// exception becomes a command error.
CommandResult test_regex_rules(Invocation& inv) {
  TRY_ARG(rules, inv.arg<RuleListArg>("rules"));
  TRY_ARG(sample, inv.arg<std::string>("sample"));
  TRY_ARG(overrides, inv.optional_arg<RuleListArg>("builtinOverrides"));
  bool expected = false;
  if (!g_rule_test_busy.compare_exchange_strong(expected, true)) return test_result(false, {{"", "busy"}}, {});
  // Created after the flag was won, so a caller turned away as busy cannot clear the running
  // test's flag; later returns and caught exceptions do clear it.
  struct Release {
    ~Release() { g_rule_test_busy.store(false, std::memory_order_release); }
  } release;
  try {
    if (sample.size() > kMaxScannedTextBytes) return test_result(false, {{"", "sample_too_large"}}, {});
    auto set = settings::privacy_regex_rules_compile(rules.rules, overrides ? overrides->rules
                                                                            : std::vector<PrivacyRegexRule>{});
    // One reported rule error stops the whole test before the sample is scanned.
    if (!set->errors.empty()) return test_result(false, set->errors, {});
    return test_result(true, {}, privacy_regex_scan(*set, sample).matched_rule_ids);
  } catch (const std::exception&) {
    return commands::error_text("privacy_regex_test_failed");
  }
}

// A read command's road: one read transaction; a store error answers with its display
// text, and work that ends abnormally with "privacy_read_failed".
template <class F>
CommandResult privacy_read(Invocation& inv, F&& work) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  try {
    Json reply;
    // The transaction callback returns no value, so the result leaves through reply, which is sent
    // back once the transaction itself has succeeded.
    auto r = records::record_read_transaction(*store, [&](storage::Connection& conn) -> StorageResult<void> {
      auto value = work(conn);
      if (!value) return std::unexpected(value.error());
      reply = std::move(*value);
      return {};
    });
    if (!r) return commands::error_text(storage::storage_error_into_string(r.error()));
    return reply;
  } catch (const std::exception&) {
    return commands::error_text("privacy_read_failed");
  }
}

CommandResult text_preview(Invocation& inv) {
  TRY_ARG(kind_text, inv.arg<std::string>("kind"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  return privacy_read(inv, [&](storage::Connection& conn) -> StorageResult<Json> {
    auto kind = storage::parse_tag_record_kind(kind_text);
    if (!kind) return std::unexpected(kind.error());
    auto segments = privacy_redacted_record_text(conn, *kind, record_id);
    if (!segments) return std::unexpected(segments.error());
    // An absent text is a null answer, unlike the storage failure above, which is an error.
    if (!*segments) return Json(nullptr);
    Json out = Json::array();
    for (const auto& s : **segments) {
      Json item = Json::object();
      item["text"] = s.text;
      item["concealed"] = s.concealed;
      out.push_back(std::move(item));
    }
    return out;
  });
}

CommandResult record_states(Invocation& inv) {
  TRY_ARG(kind, inv.arg<KindArg>("kind"));
  TRY_ARG(ids, inv.arg<std::vector<std::string>>("recordIds"));
  // Tested before storage is read; 200 ids pass, 201 do not, and an empty list passes and yields
  // an empty object.
  bool ids_fit = ids.size() <= kMaxStateIds && std::all_of(ids.begin(), ids.end(), [](const std::string& id) {
    return !id.empty() && id.size() <= kMaxStateIdBytes;
  });
  if (!ids_fit)
    return commands::error_text(
        storage::storage_error_into_string(storage::StorageError::invalid_data("privacy_invalid_records")));
  return privacy_read(inv, [&](storage::Connection& conn) -> StorageResult<Json> {
    Json out = Json::object();
    for (const auto& id : ids) {
      auto loaded = storage::record_unknown_json_read(conn, kind.kind, id);
      if (!loaded) return std::unexpected(loaded.error());
      // Missing records are left out, so the reply can hold fewer keys than ids were asked for.
      if (!*loaded) continue;
      auto tags = storage::record_tag_ids(conn, kind.kind, id);
      if (!tags) return std::unexpected(tags.error());
      Json state = Json::object();
      state["tagIds"] = *tags;
      state["privacyReviewPending"] = privacy_json_review_pending(**loaded);
      out[id] = std::move(state);
    }
    return out;
  });
}

CommandResult record_content(Invocation& inv) {
  TRY_ARG(kind_text, inv.arg<std::string>("kind"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  return privacy_read(inv, [&](storage::Connection& conn) -> StorageResult<Json> {
    auto kind = storage::parse_tag_record_kind(kind_text);
    if (!kind) return std::unexpected(kind.error());
    auto unavailable = [] { return storage::storage_fail(storage::StorageError::invalid_data("privacy_record_unavailable")); };
    auto tags = storage::record_tag_ids(conn, *kind, record_id);
    if (!tags) return std::unexpected(tags.error());
    // Content is handed out for records tagged private; an untagged record and one without content
    // get the same error, so the answer does not tell them apart.
    if (!tags_contain_system_private(*tags)) return unavailable();
    auto content = storage::privacy_record_content_read(conn, *kind, record_id);
    if (!content) return std::unexpected(content.error());
    if (!*content) return unavailable();
    Json out = Json::object();
    out["text"] = (*content)->text;
    // The key is absent, not null, when the record has no image asset.
    if ((*content)->image_asset_file_pk) out["image_asset_file_pk"] = *(*content)->image_asset_file_pk;
    return out;
  });
}

}  // namespace

Result<void> register_privacy_management_commands(commands::Dispatcher& dispatcher) {
  const std::pair<const char*, commands::Body> table[] = {
      {"privacy_management_builtin_regex_rules", [](Invocation&) -> CommandResult {
         return rule_list_json(privacy_builtin_rules());
       }},
      {"privacy_management_activity", [](Invocation&) -> CommandResult { return privacy_activity_json(); }},
      {"privacy_management_test_regex_rules", test_regex_rules},
      {"privacy_management_text_preview", text_preview},
      {"privacy_management_record_states", record_states},
      {"privacy_management_record_content", record_content},
  };
  // The first failure is returned as it is; names registered before it are not withdrawn here.
  for (const auto& [name, body] : table)
    if (auto r = commands::register_command(dispatcher, name, body); !r) return r;
  return register_privacy_batch_commands(dispatcher);
}

void manage_privacy_management(app::AppContext& context) {
  auto settings_state = context.try_state<settings::SettingsState>();
  // Without settings neither the hooks nor the publisher and maintenance are installed.
  if (!settings_state) return;
  // The hooks hold the settings weakly so that they do not keep them alive; once the settings are
  // gone a hook returns success without evaluating.
  std::weak_ptr<settings::SettingsState> weak = settings_state;
  // Passes no source, so evaluation derives it from the stored mark or the record; the settings
  // are read per call and a change applies from the next write.
  storage::privacy_record_write_hook_set(
      [weak](storage::Connection& conn, storage::RecordKind kind, const std::string& id) -> StorageResult<void> {
        auto held = weak.lock();
        if (!held) return {};
        return privacy_evaluate_automatically(conn, kind, id, std::nullopt, privacy_settings_snapshot(*held), false);
      });
  // Here the writer can name the source and says whether the text is still to come, in which case
  // evaluation holds its verdict back.
  storage::privacy_written_record_hook_set(
      [weak](storage::Connection& conn, storage::RecordKind kind, const std::string& id,
             const std::optional<std::string>& source, bool text_pending) -> StorageResult<void> {
        auto held = weak.lock();
        if (!held) return {};
        return privacy_evaluate_automatically(conn, kind, id, source, privacy_settings_snapshot(*held), text_pending);
      });
  storage::privacy_private_tag_hook_set([weak](storage::Connection& conn, storage::RecordKind kind,
                                               const std::string& id, bool had, bool has) -> StorageResult<void> {
    auto held = weak.lock();
    if (!held) return {};
    return privacy_private_tag_hook(conn, kind, id, had, has, privacy_settings_snapshot(*held));
  });
  privacy_activity_publisher_start(context);
  privacy_maintenance_install(context);
}

}  // namespace tessmark::privacy_management
