// Preloaded into a Python child by test_database.py: replaces C++ operator new (only the
// extension module's C++ code calls it; the interpreter's own allocations are untouched) so
// that the Nth allocation after lorimet_fail_after(N) throws std::bad_alloc.
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> countdown{-1};  // -1: off; -2: fired; else allocations left to pass
}

extern "C" void lorimet_fail_after(long n) { countdown.store(n); }
// Turns the failure off; 1 when it fired since it was armed.
extern "C" int lorimet_disarm() { return countdown.exchange(-1) == -2 ? 1 : 0; }

void* operator new(std::size_t n) {
  long left = countdown.load();
  while (left >= 0) {
    if (left == 0) {
      if (countdown.compare_exchange_weak(left, -2)) throw std::bad_alloc();
    } else if (countdown.compare_exchange_weak(left, left - 1)) {
      break;
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
