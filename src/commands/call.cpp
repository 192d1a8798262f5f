#include "commands/commands.h"

namespace tessmark::commands {

void Resolver::resolve(const Reply& reply) {
  if (!claim()) return;
  if (const Json* json = std::get_if<Json>(&reply)) {
    responder_->ok(*json);
  } else {
    responder_->ok_bytes(std::get<Bytes>(reply).data);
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
