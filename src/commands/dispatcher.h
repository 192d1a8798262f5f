// The single invoke handler: finds a command by its exact name in the fixed
// table and hands the whole call to its wrapper. A table name whose handler is
// not registered yet is treated exactly like an unknown name.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.h"
#include "commands/command_table.h"
#include "support/result.h"

namespace tessmark::commands {

// Takes the call by value and answers it (now, or later from its task).
using Wrapper = std::function<void(Call&&)>;

class Dispatcher {
 public:
  Dispatcher();

  // Fails when `name` is not in the table or already has a wrapper.
  Result<void> register_wrapper(std::string_view name, Wrapper wrapper);

  // True when the call was handed to a wrapper. False: the call is released
  // unanswered and the caller answers "Command <name> not found".
  bool invoke(Call&& call) const;

  // Index of `name` in the table; allocation-free, lock-free.
  static std::optional<std::size_t> find(std::string_view name);
  static std::optional<Mode> mode_of(std::string_view name);
  bool is_registered(std::string_view name) const;

 private:
  std::vector<Wrapper> wrappers_;  // parallel to command_table()
};

// The text the shell answers for an unhandled call.
std::string command_not_found_text(std::string_view name);

// Hands the call to the dispatcher and answers "Command <name> not found" when
// nothing handles it; the one entry point of every transport.
void dispatch_call(const Dispatcher& dispatcher, Call&& call);

}  // namespace tessmark::commands
