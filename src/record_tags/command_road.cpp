// The road the storage commands of tags, notes and groups share once their arguments are
// decoded: answer the body's JSON, or journal the failure text and answer it.
#include "pinned_record_page/pinned_record_page.h"
#include "record_tags/record_tags.h"

namespace tessmark::record_tags {
namespace {

// Decodes the optional `aiReview` argument and runs storage bodies on behalf of commands. The
// argument may be absent, an object with no key but `changeIds`, or an array of at most one list,
// and the first fault found ends the decode with a message naming the command. For answers,
// answer_store wraps a body so that its StorageError becomes text, then passes it to
// answer_storage, which hands it to the journalled answer of the pinned record page.
std::expected<std::vector<std::string>, std::string> string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + commands::json_type_name(v) + ", expected a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected("invalid type: " + commands::json_type_name(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<ManualReview, Json> command_arg_ai_review(commands::Invocation& inv) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(Json("invalid args `aiReview` for command `" + inv.command() + "`: " + cause));
  };
  auto raw = inv.optional_arg<Json>("aiReview");
  if (!raw) return std::unexpected(raw.error());
  ManualReview review;
  // An absent argument is not an error: it gives the default review. The outer check above is for
  // a failed read, this one for a missing value.
  if (!*raw) return review;
  const Json& value = **raw;
  if (value.is_object()) {
    // Repeated keys are reported before any key name or value is looked at.
    if (auto repeated = inv.repeated_field("aiReview")) return fail(*repeated);
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() != "changeIds") return fail("unknown field `" + it.key() + "`, expected `changeIds`");
      auto ids = string_list(it.value());
      if (!ids) return fail(ids.error());
      review.change_ids = std::move(*ids);
    }
    return review;
  }
  if (value.is_array()) {
    // An empty array passes and leaves change_ids at its default, as an empty object does.
    if (value.size() > 1)
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct ManualReview with 1 element");
    if (value.size() == 1) {
      auto ids = string_list(value[0]);
      if (!ids) return fail(ids.error());
      review.change_ids = std::move(*ids);
    }
    return review;
  }
  return fail("invalid type: " + commands::json_type_name(value) + ", expected struct ManualReview");
}

commands::CommandResult answer_storage(commands::Invocation& inv, std::string_view operation,
                                       const std::function<std::expected<Json, std::string>()>& body) {
  return pinned_record_page::answer_journalled(inv, operation, body);
}

commands::CommandResult answer_store(commands::Invocation& inv, std::string_view operation,
                                     const std::function<StorageResult<Json>()>& body) {
  return answer_storage(inv, operation, [&]() -> std::expected<Json, std::string> {
    auto r = body();
    if (!r) return std::unexpected(storage::storage_error_into_string(r.error()));
    return std::move(*r);
  });
}

}  // namespace tessmark::record_tags
