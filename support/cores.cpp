#include "support/cores.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace lorimet::support {

std::size_t usable_cores() {
  // The mask is asked with sets large enough for the kernel's count of possible CPUs: a set too
  // small for it fails with EINVAL, so the size doubles until it fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const bool read = ::sched_getaffinity(0, bytes, set) == 0;
    const int err = errno;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (read) return count > 0 ? static_cast<std::size_t>(count) : 1;
    if (err != EINVAL) break;
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1;
}

}  // namespace lorimet::support
