// glibc raises its mmap threshold after each large free (up to 32 MiB), after which
// large blocks come from per-thread arenas that are rarely trimmed; a fixed threshold
// keeps every block of 1 MiB or more mapped on its own and unmapped when freed.
// Fixing it also pins the trim threshold at 128 KiB, so an arena gave back the free top of
// its heap after nearly every buffer of a few hundred KiB and faulted fresh zeroed pages
// in for the next (a third of a file transfer's CPU went there); up to 4 MiB stay.
#include "platform/memory.h"

#include <malloc.h>

namespace tessmark::platform {

void return_large_blocks_on_free() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void return_free_heap_memory() { ::malloc_trim(0); }

}  // namespace tessmark::platform
