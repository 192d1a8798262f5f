// platform/memory.h: how the process's heap gives memory back to the system.
#pragma once

#include <cstddef>

namespace tessmark::platform {

// Large blocks (a request's text, an image) go back to the system when freed. Without
// this the allocator keeps them per worker thread, so a burst of large requests leaves
// the process holding its peak long after the work is done. Called once at start-up.
void return_large_blocks_on_free();

// Gives the free memory of every heap arena back to the system, after a burst of work
// that left it with pages it will not need soon.
void return_free_heap_memory();

// Unmaps this process's resident pages of read-only file mappings that were never written
// (library code, read-only data, fonts), as the kernel would under memory pressure: they
// stay in the page cache and a later touch maps them back without reading the disk. Library
// code the process ran once at start (GL drivers, static initialisers) otherwise stays
// resident for its whole life. Returns the resident bytes unmapped.
std::size_t unmap_unwritten_file_pages();

}  // namespace tessmark::platform
