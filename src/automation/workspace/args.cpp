// The strict argument reader of the workspace tools.
#include "automation/workspace/args.h"

#include <algorithm>

namespace tessmark::automation::workspace {

namespace {

// Integers are tested before is_number, which is true for them as well. Scalars carry their value,
// so 5 becomes "integer `5`", while arrays and objects are named without their content.
std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer `" + v.dump() + "`";
  if (v.is_number()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

// The fields "a" and "b" give "`a`, `b`", in the order they were declared.
std::string expected_list(const std::vector<std::string_view>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", `" : "`") + std::string(fields[i]) + "`";
  return out;
}

}  // namespace

// Arguments may come as an object, read by name, or as an array, read by position in the field
// list. Unknown names and surplus elements are refused here. Missing ones wait for take, which
// knows whether a field is required.
ArgReader::ArgReader(const Json& arguments, std::string_view record, std::vector<std::string_view> fields)
    : arguments_(arguments), record_(record), fields_(std::move(fields)) {
  if (arguments_.is_object()) {
    for (const auto& [key, value] : arguments_.items()) {
      (void)value;
      if (std::find(fields_.begin(), fields_.end(), key) == fields_.end()) {
        fail("unknown field `" + key + "`, expected one of " + expected_list(fields_));
        return;
      }
    }
  } else if (arguments_.is_array()) {
    if (arguments_.size() > fields_.size())
      fail("invalid length " + std::to_string(arguments_.size()) + ", expected struct " + record_ + " with " +
           std::to_string(fields_.size()) + " elements");
  } else {
    fail("invalid type: " + type_name(arguments_) + ", expected struct " + record_);
  }
}

// The first error is kept and later ones are dropped, so the answer names the earliest problem.
void ArgReader::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

// Gives a pointer into the arguments, or null when an error is already set or the field is absent.
// The typed readers can thus be called one after another without checks between them.
const Json* ArgReader::take(std::string_view key, bool required) {
  if (error_) return nullptr;
  if (arguments_.is_object()) {
    auto it = arguments_.find(std::string(key));
    if (it == arguments_.end()) {
      if (required) fail("missing field `" + std::string(key) + "`");
      return nullptr;
    }
    return &*it;
  }
  // A field's place in the list is its index in the array. With the fields "requestId" and "path"
  // and the array ["r1"], "path" has index 1, which is not below the size 1, so it counts as
  // missing.
  const auto index = static_cast<std::size_t>(std::find(fields_.begin(), fields_.end(), key) - fields_.begin());
  if (index >= arguments_.size()) {
    if (required)
      fail("invalid length " + std::to_string(arguments_.size()) + ", expected struct " + record_ + " with " +
           std::to_string(fields_.size()) + " elements");
    return nullptr;
  }
  return &arguments_[index];
}

// An empty result may be a real empty string or a failure, and finish tells the two apart.
std::string ArgReader::text(std::string_view key) {
  const Json* v = take(key, true);
  if (!v) return {};
  if (!v->is_string()) {
    fail("invalid type: " + type_name(*v) + ", expected a string for `" + std::string(key) + "`");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  const Json* v = take(key, false);
  // An absent field and an explicit null mean the same here, and neither is an error.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail("invalid type: " + type_name(*v) + ", expected a string for `" + std::string(key) + "`");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> ArgReader::optional_texts(std::string_view key) {
  const Json* v = take(key, false);
  if (!v || v->is_null()) return std::nullopt;
  // An empty array gives an empty list, which callers can tell from the nullopt of an absent
  // field.
  return list_of(key, v);
}

std::vector<std::string> ArgReader::texts(std::string_view key) {
  const Json* v = take(key, true);
  if (!v) return {};
  return list_of(key, v);
}

std::vector<std::string> ArgReader::list_of(std::string_view key, const Json* v) {
  std::vector<std::string> out;
  if (!v->is_array()) {
    fail("invalid type: " + type_name(*v) + ", expected a sequence for `" + std::string(key) + "`");
    return out;
  }
  for (const auto& item : *v) {
    if (!item.is_string()) {
      fail("invalid type: " + type_name(item) + ", expected a string for `" + std::string(key) + "`");
      // One wrong element discards the strings gathered so far, so no partial list gets out.
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool ArgReader::boolean(std::string_view key) {
  const Json* v = take(key, true);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail("invalid type: " + type_name(*v) + ", expected a boolean for `" + std::string(key) + "`");
    return false;
  }
  return v->get<bool>();
}

storage::RecordKind ArgReader::kind(std::string_view key) {
  const Json* v = take(key, true);
  // The kind returned after an error is a filler, so callers must check finish before acting on
  // it.
  if (!v) return storage::RecordKind::kOcr;
  // A value that is not text and a text that names no kind both end as nullopt, and the message
  // below is then chosen by which of the two it was.
  auto kind = v->is_string() ? storage::record_kind_from_text(v->get<std::string>()) : std::nullopt;
  if (!kind) {
    fail(v->is_string() ? "unknown variant " + v->dump() + ", expected one of `ocr`, `paste`, `path_ref`"
                        : "invalid type: " + type_name(*v) + ", expected a record kind for `" + std::string(key) + "`");
    return storage::RecordKind::kOcr;
  }
  return *kind;
}

// The two flags are independent: a field can be required and still be allowed to hold null. A null
// that is not allowed falls through to the type error at the end.
std::optional<std::uint32_t> ArgReader::count(std::string_view key, bool required, bool null_allowed) {
  const Json* v = take(key, required);
  if (!v) return std::nullopt;
  if (v->is_null() && null_allowed) return std::nullopt;
  // The unsigned test comes first, so a value too big for a signed 64-bit integer is not read as
  // one.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    const auto n = v->get<std::uint64_t>();
    // 4294967295 is the largest count accepted, and 4294967296 gets the error below.
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    fail("invalid value: integer `" + v->dump() + "`, expected u32 for `" + std::string(key) + "`");
    return std::nullopt;
  }
  // Integers that arrive here are negative, such as -1, and are reported as a bad value. Others,
  // such as 2.5 or a string, are reported as a bad type.
  if (v->is_number_integer())
    fail("invalid value: integer `" + v->dump() + "`, expected u32 for `" + std::string(key) + "`");
  else
    fail("invalid type: " + type_name(*v) + ", expected u32 for `" + std::string(key) + "`");
  return std::nullopt;
}

// Call this after the last field has been read, since each read may still set the error. The label
// goes in front of the message, followed by a colon.
std::expected<void, std::string> ArgReader::finish(std::string_view label) const {
  if (error_) return std::unexpected(std::string(label) + ": " + *error_);
  return {};
}

}  // namespace tessmark::automation::workspace
