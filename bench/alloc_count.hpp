#pragma once
// Heap allocations made by the calling thread, counted by the benchmark program's own global
// operator new (alloc_count.cpp), so a benchmark can report what one operation allocates.

#include <cstdint>

namespace drovelith::bench {

// Allocations through operator new on this thread since it started.
std::uint64_t allocation_count();

}  // namespace drovelith::bench
