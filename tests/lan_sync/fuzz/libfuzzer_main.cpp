// libFuzzer entry of the LAN wire fuzz target.
#include "lan_sync/fuzz/wire_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessmark::lan_sync::lan_wire_fuzz_one(data, size);
  return 0;
}
