#pragma once
// How the process hands memory back to the system. The daemon runs for days
// beside other programs; memory that a burst of large requests needed must
// not stay with it once the burst is over.
//
// `configure_allocator` (once, first thing in `main`) caps the number of
// allocator arenas at four, so that memory freed by one of many connection
// threads serves the others, and fixes the size from which allocations are
// mapped on their own at 256 KiB, so that a large buffer goes back to the
// system the moment it is freed. `release_free_memory` asks a background
// thread to hand free pages inside the arenas back as well; requests that
// come close together are served by one pass, and one more pass follows a
// moment later for memory that other threads free shortly after.

#include <cstddef>

namespace dovrel::memory {

inline constexpr int allocator_arena_limit = 4;
inline constexpr std::size_t allocator_mmap_threshold_bytes = 256u << 10;

void configure_allocator();
void release_free_memory();

// The resident set of the process in bytes (0 when unknown).
std::size_t resident_bytes();

}  // namespace dovrel::memory
