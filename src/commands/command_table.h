// The fixed table of command names (8 to 45 bytes) and their modes.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace tessmark::commands {

enum class Mode : std::uint8_t { kSync = 0, kAsync = 1 };

struct CommandSpec {
  std::string_view name;
  Mode mode;
};

std::span<const CommandSpec> command_table();

}  // namespace tessmark::commands
