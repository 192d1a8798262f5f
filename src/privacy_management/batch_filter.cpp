// The batch filter (its strict JSON form and validation), the settings copy every batch
// command starts from, and the preview that counts what a filter would take.
#include <algorithm>
#include <limits>

#include "privacy_management/batch_jobs.h"
#include "privacy_management/privacy_management.h"

namespace tessmark::privacy_management {

namespace {

using commands::CommandResult;
using commands::Invocation;
using records::PrivacyBatchScope;
using storage::RecordKind;

// Turns the filter argument of a batch command into a BatchFilter and back, and answers the
// preview. Parsing checks shapes and names; validation is a separate step for rules across fields,
// such as paired bounds and distinct kinds, and callers run it after parsing. The preview then
// takes one tally from the store, narrows it by kind and scope for the total, and adds the
// settings in force. Those settings come from a retried read that keeps values, rules and
// generation consistent.
constexpr const char* kScopeTexts[] = {"history", "archive", "all"};

// Null means no bound. Unsigned values are tested first because they can exceed the signed range:
// 9223372036854775808 is refused as out of range, -5 takes the signed branch, and 1.5 is refused
// by type.
std::expected<std::optional<std::int64_t>, std::string> bound_from_json(const Json& v, const char* key) {
  if (v.is_null()) return std::optional<std::int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(std::string("invalid value: `") + key + "` out of range");
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v.get<std::uint64_t>()));
  }
  if (v.is_number_integer()) return std::optional<std::int64_t>(v.get<std::int64_t>());
  return std::unexpected(std::string("invalid type: `") + key + "` expected i64");
}

}  // namespace

// An absent field keeps the struct's default, so an empty object gives no kinds, scope all, no
// bounds and private records left out. The first bad field ends the parse.
std::expected<BatchFilter, std::string> batch_filter_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected struct BatchFilter");
  BatchFilter filter;
  if (value.contains("kinds")) {
    const Json& kinds = value["kinds"];
    if (!kinds.is_array()) return std::unexpected("invalid type: `kinds` expected a sequence");
    // Repeats are accepted here and refused by batch_filter_validate. An element that is not a
    // string equals neither name and is reported as an unknown variant.
    for (const Json& k : kinds) {
      if (k == "ocr") filter.kinds.push_back(RecordKind::kOcr);
      else if (k == "paste") filter.kinds.push_back(RecordKind::kPaste);
      else return std::unexpected("unknown variant " + k.dump() + ", expected `ocr` or `paste`");
    }
  }
  if (value.contains("scope")) {
    const Json& scope = value["scope"];
    bool known = false;
    // The index found is cast straight to the enum, so the text table must keep the enumerators'
    // order.
    for (int i = 0; i < 3; ++i)
      if (scope == kScopeTexts[i]) {
        filter.scope = static_cast<PrivacyBatchScope>(i);
        known = true;
      }
    if (!known) return std::unexpected("unknown variant " + scope.dump() + ", expected `history`, `archive` or `all`");
  }
  for (auto [key, out] : {std::pair{"start_ms", &filter.start_ms}, std::pair{"end_ms", &filter.end_ms}}) {
    if (!value.contains(key)) continue;
    auto bound = bound_from_json(value[key], key);
    if (!bound) return std::unexpected(bound.error());
    *out = *bound;
  }
  if (value.contains("include_private")) {
    // Null is refused here, unlike for the two time bounds.
    if (!value["include_private"].is_boolean()) return std::unexpected("invalid type: `include_private` expected a boolean");
    filter.include_private = value["include_private"].get<bool>();
  }
  return filter;
}

// Every field is written, with null for a missing bound, a form batch_filter_from_json accepts.
Json batch_filter_to_json(const BatchFilter& filter) {
  Json kinds = Json::array();
  for (RecordKind k : filter.kinds) kinds.push_back(std::string(storage::record_kind_text(k)));
  Json out = Json::object();
  out["kinds"] = kinds;
  out["scope"] = kScopeTexts[static_cast<int>(filter.scope)];
  out["start_ms"] = filter.start_ms ? Json(*filter.start_ms) : Json();
  out["end_ms"] = filter.end_ms ? Json(*filter.end_ms) : Json();
  out["include_private"] = filter.include_private;
  return out;
}

std::expected<void, std::string> batch_filter_validate(const BatchFilter& filter, bool require_kinds) {
  const std::unexpected<std::string> invalid("privacy_batch_invalid_filter");
  // At most two kinds, and two must differ.
  if (filter.kinds.size() > 2 || (filter.kinds.size() == 2 && filter.kinds[0] == filter.kinds[1])) return invalid;
  // The preview passes false and so may ask about no kind at all, which gives a total of 0.
  if (filter.kinds.empty() && require_kinds) return invalid;
  // A range needs both ends or neither; a lone start or end is refused.
  if (filter.start_ms.has_value() != filter.end_ms.has_value()) return invalid;
  auto bounds = batch_time_bounds();
  if (!bounds) return std::unexpected("privacy_invalid_time_range");
  return batch_time_range_check(filter.start_ms, filter.end_ms, false, bounds->first, bounds->second);
}

std::expected<BatchFilter, Json> batch_filter_arg(const Invocation& inv) {
  TRY_ARG(raw, inv.arg<Json>("filter"));
  auto refuse = [&](const std::string& cause) {
    return std::unexpected(Json("invalid args `filter` for command `" + inv.command() + "`: " + cause));
  };
  // Checked before the fields are parsed, so a key given twice is reported even if its value is
  // bad too.
  if (auto repeated = inv.repeated_field("filter")) return refuse(*repeated);
  auto filter = batch_filter_from_json(raw);
  if (!filter) return refuse(filter.error());
  return *filter;
}

// The tally holds four counts: ocr history, ocr archive, paste history, paste archive. With 5, 2,
// 7 and 1, paste alone over all scopes gives 7 + 1 = 8, and both kinds over history give 5 + 7 =
// 12.
std::uint64_t batch_filter_total(const BatchFilter& filter, const records::PrivacyBatchTally& tally) {
  std::uint64_t total = 0;
  for (std::size_t kind = 0; kind < 2; ++kind) {
    const RecordKind k = kind == 0 ? RecordKind::kOcr : RecordKind::kPaste;
    if (std::find(filter.kinds.begin(), filter.kinds.end(), k) == filter.kinds.end()) continue;
    for (std::size_t side = 0; side < 2; ++side)
      if (filter.scope == PrivacyBatchScope::kAll || static_cast<std::size_t>(filter.scope) == side)
        total += tally.matching[kind * 2 + side];
  }
  return total;
}

VersionedPrivacySettings privacy_settings_versioned(app::AppContext& app) {
  auto state = app.try_state<settings::SettingsState>();
  // The rules pointer is null here, so callers must handle a missing rule set.
  if (!state) return {settings::privacy_management_settings_default(), 0, nullptr};
  auto& config = state->store.privacy();
  // Settings, rules and generation from one publication: retried while a save lands between.
  for (;;) {
    // The revision is read on both sides of the snapshot. If it was 7 before and a save makes it 8
    // in between, the result is thrown away and read again; otherwise new rules could be paired
    // with an old generation, and a job would compare against the wrong one.
    auto before = config.published_revision();
    auto snapshot = config.snapshot();
    if (config.revision() == before.revision && snapshot.settings == before.settings)
      return {std::move(snapshot.settings), before.revision, std::move(snapshot.rules)};
  }
}

namespace {

// Uses the index layout that batch_filter_total sums over: even positions are history, odd ones
// archive.
Json kind_counts_json(const std::array<std::uint64_t, 4>& counts) {
  Json out = Json::array();
  const char* kinds[] = {"ocr", "ocr", "paste", "paste"};
  for (std::size_t i = 0; i < 4; ++i) {
    Json entry = Json::object();
    entry["kind"] = kinds[i];
    entry["scope"] = i % 2 == 0 ? "history" : "archive";
    entry["count"] = counts[i];
    out.push_back(entry);
  }
  return out;
}

CommandResult batch_preview(Invocation& inv) {
  TRY_ARG(filter, batch_filter_arg(inv));
  if (auto valid = batch_filter_validate(filter, false); !valid) return commands::error_text(valid.error());
  auto store = inv.app().try_state<storage::StorageState>();
  if (!store) return commands::error_text("privacy_batch_read_failed");
  const VersionedPrivacySettings current = privacy_settings_versioned(inv.app());
  const bool ready = privacy_model_ready(current.settings.model_provider);
  // The range carries scope, bounds and the private choice but not the kinds, so the counts list
  // both kinds while the total keeps to those chosen.
  auto tally = records::privacy_batch_tally(*store, filter.range());
  if (!tally) return commands::error_text("privacy_batch_read_failed");
  const auto& s = current.settings;
  Json out = Json::object();
  out["total"] = batch_filter_total(filter, *tally);
  out["counts"] = kind_counts_json(tally->matching);
  out["available_counts"] = kind_counts_json(tally->available);
  out["model_enabled"] = s.model_enabled;
  // Reported as false while the model is off, whatever the stored setting says, since there is
  // nothing to combine with.
  out["combine_rules"] = s.model_enabled && s.combine_rules;
  out["model_ready"] = ready;
  // Null tells the caller that no model takes part.
  out["model_provider"] = s.model_enabled ? Json(s.model_provider) : Json();
  out["model_categories"] = s.model_enabled ? Json(s.model_categories.morvanta_guard) : Json();
  out["has_private"] = tally->has_private;
  return out;
}

}  // namespace

Result<void> register_batch_preview_command(commands::Dispatcher& dispatcher) {
  return commands::register_command(dispatcher, "privacy_management_batch_preview", batch_preview);
}

}  // namespace tessmark::privacy_management
