/*
 * Renders a JSON value as the short phrase that the decoders' type errors put after "invalid
 * type:".
 */
#include "commands/commands.h"

#include "support/text.h"

namespace tessmark::commands {

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    // Wrapping the text in a Json string and dumping it adds the double quotes and JSON escapes,
    // so a quote inside it cannot end the phrase early.
    case Json::value_t::string: return "string " + Json(quoted_input(value.get_ref<const std::string&>())).dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace tessmark::commands
