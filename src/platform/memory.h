// platform/memory.h: how the process's heap gives memory back to the system.
#pragma once

namespace tessmark::platform {

// Large blocks (a request's text, an image) go back to the system when freed. Without
// this the allocator keeps them per worker thread, so a burst of large requests leaves
// the process holding its peak long after the work is done. Called once at start-up.
void return_large_blocks_on_free();

// Gives the free memory of every heap arena back to the system, after a burst of work
// that left it with pages it will not need soon.
void return_free_heap_memory();

}  // namespace tessmark::platform
