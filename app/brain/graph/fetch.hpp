#pragma once
// Memory for reading and writing large graphs: asked for ahead of its use, and mapped in large
// pages.
#include <cstddef>
#include <vector>

// Asking for memory ahead of its use. The graph reads entries scattered through the store; with
// a request for the next entries' memory in flight while one entry is read, their cache misses
// overlap instead of following one another.

namespace lorimet::brain::graph {

// Starts bringing the cache line of `p` in, without waiting for it and without faulting (any
// address will do, null included). The instruction itself: g++ 12 at -O2 dropped every
// __builtin_prefetch of the graph's reading loop as dead code.
inline void fetch(const void* p) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#elif defined(__aarch64__)
  asm volatile("prfm pldl1keep, [%0]" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

// Asks the kernel to back the whole 2 MiB stretches of the block with large pages, when the
// block is large enough for that to matter. A build at 10^5 entries writes tens of megabytes the
// allocator has just taken from the kernel (or handed back to it after the last build): in 4 KiB
// pages, each first write costs a fault of its own, over 10 microseconds each on a virtual
// machine, more than the rest of the build. Only advice: the memory stays the allocator's, and
// where large pages are off or short nothing changes.
void use_large_pages(const void* block, std::size_t bytes) noexcept;

// Room for at least `n` items in `list` (a vector or a string), its memory advised as above
// before the items are first written.
template <class List>
void reserve_large(List& list, std::size_t n) {
  list.reserve(n);
  use_large_pages(list.data(), list.capacity() * sizeof(typename List::value_type));
}

// Makes `v` a list of `n` value-initialised items, its memory advised as above before the
// items are first written.
template <class T>
void large_list(std::vector<T>& v, std::size_t n) {
  v.clear();
  reserve_large(v, n);
  v.resize(n);
}

}  // namespace lorimet::brain::graph
