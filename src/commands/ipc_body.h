// Raw-body command helpers: the body as bytes and required request headers.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "commands/road.h"

namespace tessmark::commands {

// A raw body unchanged, or a JSON array of integers 0..255 as bytes;
// anything else: "expected a raw binary IPC body".
std::expected<std::string, std::string> ipc_body_to_bytes(const Invocation& inv);

// "missing <name> header"; "invalid <name> header: <reason>" for a byte other
// than a tab or printable ASCII; the empty value is accepted.
std::expected<std::string, std::string> ipc_required_header(const Invocation& inv, std::string_view name);

// True when every byte is a tab or in 32..126.
bool is_visible_header_value(std::string_view value);

}  // namespace tessmark::commands
