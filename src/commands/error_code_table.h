// The error codes the front end reads in a command's failure text, where it shows or does
// something else for that one failure. frontend/scripts/generate-types.mjs reads this table
// into frontend/src/ipc/generated/errorCodes.ts, so the front end compares codes named here.
#pragma once
#include <span>
#include <string_view>

namespace tessmark::commands {

std::span<const std::string_view> front_end_error_codes();

}  // namespace tessmark::commands
