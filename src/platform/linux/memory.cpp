// glibc raises its mmap threshold after each large free (up to 32 MiB), after which
// large blocks come from per-thread arenas that are rarely trimmed; a fixed threshold
// keeps every block of 1 MiB or more mapped on its own and unmapped when freed.
#include "platform/memory.h"

#include <malloc.h>

namespace tessmark::platform {

void return_large_blocks_on_free() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace tessmark::platform
