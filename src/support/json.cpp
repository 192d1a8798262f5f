// Thin wrappers that keep nlohmann's exceptions inside this file.
#include "support/json.h"

namespace tessmark {

std::optional<Json> json_parse(std::string_view text, JsonParseError* error) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    if (error) {
      error->message = e.what();
      error->byte_offset = e.byte;
    }
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {  // e.g. a number too large for a double
    if (error) error->message = e.what();
    return std::nullopt;
  }
}

std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tessmark
