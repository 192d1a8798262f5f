#include "commands/commands.h"

namespace tessmark::commands {

void Resolver::resolve(const Reply& reply) {
  if (!claim()) return;
  if (const Json* json = std::get_if<Json>(&reply)) {
    responder_->ok(*json);
  } else if (const JsonText* text = std::get_if<JsonText>(&reply)) {
    responder_->ok_json_text(text->text ? *text->text : std::string("null"));
  } else {
    responder_->ok_bytes(std::get<Bytes>(reply).data);
  }
}

void Responder::ok_json_text(const std::string& text) {
  JsonParseError error;
  if (auto value = json_parse(text, &error)) {
    ok(*value);
  } else {
    err(Json("answer is not JSON: " + error.message));
  }
}

void Resolver::reject(const Json& error) {
  if (!claim()) return;
  responder_->err(error);
}

void Resolver::channel(std::string_view key, const Json& message) {
  if (answered()) return;
  responder_->channel_message(key, message);
}

}  // namespace tessmark::commands
