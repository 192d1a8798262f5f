// The fixed table of command names (8 to 45 bytes) and their modes.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "commands/commands.h"

namespace tessmark::commands {

struct CommandSpec {
  std::string_view name;
  Mode mode;
};

std::span<const CommandSpec> command_table();

}  // namespace tessmark::commands
