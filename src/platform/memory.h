// platform/memory.h: how the process's heap gives memory back to the system.
#pragma once

namespace tessmark::platform {

// Large blocks (a request's text, an image) go back to the system when freed. Without
// this the allocator keeps them per worker thread, so a burst of large requests leaves
// the process holding its peak long after the work is done. Called once at start-up.
void return_large_blocks_on_free();

}  // namespace tessmark::platform
