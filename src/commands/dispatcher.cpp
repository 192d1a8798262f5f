/*
 * Maps command names to positions in the command table and routes calls to the wrappers stored at
 * those positions. Registration fills a slot once; an empty slot means the command has no handler.
 * No lock guards the slots, so registration must be finished before other threads invoke commands.
 */
#include "commands/commands.h"

#include <algorithm>

#include "commands/command_table.h"

namespace tessmark::commands {
namespace {

constexpr std::size_t kMinName = 8;
constexpr std::size_t kMaxName = 45;

// Table positions grouped by name length, built once: lookups then compare only
// names of the caller's length.
struct LengthIndex {
  // One slot for each length from 0 to kMaxName. A longer name in the table would index past the
  // array, so kMaxName must grow with the table.
  std::array<std::vector<std::size_t>, kMaxName + 1> by_length;
  LengthIndex() {
    auto table = command_table();
    for (std::size_t i = 0; i < table.size(); ++i) by_length[table[i].name.size()].push_back(i);
  }
};

const LengthIndex& length_index() {
  // Built on the first lookup; the language makes this initialization happen once even when
  // threads race to it.
  static const LengthIndex index;
  return index;
}

}  // namespace

Dispatcher::Dispatcher() : wrappers_(command_table().size()) {}

std::optional<std::size_t> Dispatcher::find(std::string_view name) {
  // The upper bound also keeps the array index below in range.
  if (name.size() < kMinName || name.size() > kMaxName) return std::nullopt;
  auto table = command_table();
  for (std::size_t i : length_index().by_length[name.size()]) {
    if (table[i].name == name) return i;
  }
  return std::nullopt;
}

std::optional<Mode> Dispatcher::mode_of(std::string_view name) {
  auto i = find(name);
  if (!i) return std::nullopt;
  return command_table()[*i].mode;
}

Result<void> Dispatcher::register_wrapper(std::string_view name, Wrapper wrapper) {
  auto i = find(name);
  if (!i) return fail(ErrorCode::kInvalidInput, "not a command name: " + std::string(name));
  if (wrappers_[*i]) return fail(ErrorCode::kInvalidInput, "command registered twice: " + std::string(name));
  wrappers_[*i] = std::move(wrapper);
  return {};
}

bool Dispatcher::is_registered(std::string_view name) const {
  auto i = find(name);
  return i && static_cast<bool>(wrappers_[*i]);
}

bool Dispatcher::invoke(Call&& call) const {
  auto i = find(call.command);
  // On false the call has not been moved from and still belongs to the caller.
  if (!i || !wrappers_[*i]) return false;
  wrappers_[*i](std::move(call));
  return true;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void dispatch_call(const Dispatcher& dispatcher, Call&& call) {
  // Resolver and name are copied before the call is handed over, so the fallback answer does not
  // depend on what is left in it.
  auto resolver = call.resolver;
  std::string name = call.command;
  if (!dispatcher.invoke(std::move(call))) resolver->reject_text(command_not_found_text(name));
}

}  // namespace tessmark::commands
