#pragma once
// Replaces the global operator new of the test program that includes this header (include it
// in one translation unit only): while armed, the Nth allocation from then on throws
// std::bad_alloc, so a test can fail every allocation of a call in turn. It also notes the
// largest single allocation while watching.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace lorimet_test::alloc {

inline std::atomic<long> countdown{-1};  // -1: disarmed; otherwise allocations left to pass
inline std::atomic<bool> watching{false};
inline std::atomic<std::size_t> largest{0};

// Fails the allocation after `n` more have passed (0: the very next one).
inline void fail_after(long n) { countdown.store(n); }
inline void disarm() { countdown.store(-1); }

// Runs `call` with its Nth allocation failing, for N = 0, 1, 2, ... until a run completes
// without reaching it; `check(n, result, failed)` sees each run. Returns how many runs failed.
template <class Call, class Check>
long each_failure(Call&& call, Check&& check) {
  for (long n = 0;; ++n) {
    fail_after(n);
    auto result = call();
    const bool failed = countdown.exchange(-1) == -2;  // -2: the allocation was failed
    check(n, result, failed);
    if (!failed) return n;
  }
}

}  // namespace lorimet_test::alloc

inline void* lorimet_test_allocate(std::size_t n) {
  using namespace lorimet_test::alloc;
  long left = countdown.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) {
      if (countdown.compare_exchange_weak(left, -2)) throw std::bad_alloc();
      continue;
    }
    if (countdown.compare_exchange_weak(left, left - 1)) break;
  }
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load();
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t n) { return lorimet_test_allocate(n); }
void* operator new[](std::size_t n) { return lorimet_test_allocate(n); }
// g++ 12 inlines these into a `delete` and, seeing std::free on what it takes for operator
// new's memory, warns of a mismatch; the operator new above hands out malloc's memory, so
// free is the match. Silenced for these four alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
