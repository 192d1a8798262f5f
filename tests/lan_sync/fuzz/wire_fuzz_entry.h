// One fuzz input through the frame reader and the message and record readers; shared by
// the libFuzzer target and the regression test that replays kept inputs.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tessmark::lan_sync {
void lan_wire_fuzz_one(const std::uint8_t* data, std::size_t size);
}
