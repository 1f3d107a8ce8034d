#pragma once
// Recycled: a base whose class-specific operator new and delete take memory from the running
// Asio thread's small cache of freed blocks, the one Asio keeps for its own operations, instead
// of the heap: for objects made and ended by the thousand, such as the parts of each bridge
// exchange. Off a thread that runs an io_context, and for blocks above about 1 KB, they come
// from the heap. A block may be freed on another thread than the one that took it.

#include <boost/asio/recycling_allocator.hpp>

#include <cstddef>

namespace drovelith {

// Units of the cache's blocks, aligned as operator new's memory is.
struct alignas(16) RecycledBlock {
  unsigned char bytes[16];
};

// The allocator behind Recycled, for containers and allocate_shared.
template <class T>
using RecyclingAllocator = boost::asio::recycling_allocator<T>;

struct Recycled {
  static void* operator new(std::size_t size) { return RecyclingAllocator<RecycledBlock>().allocate(blocks(size)); }
  static void operator delete(void* p, std::size_t size) noexcept {
    RecyclingAllocator<RecycledBlock>().deallocate(static_cast<RecycledBlock*>(p), blocks(size));
  }

 private:
  static std::size_t blocks(std::size_t size) { return (size + sizeof(RecycledBlock) - 1) / sizeof(RecycledBlock); }
};

}  // namespace drovelith
