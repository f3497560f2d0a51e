#pragma once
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

}  // namespace lorimet::brain::graph
