// Large pages for the graph's large lists (fetch.hpp).
#include <sys/mman.h>

#include <cstdint>

#include "app/brain/graph/fetch.hpp"

namespace lorimet::brain::graph {

void use_large_pages(const void* block, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  if (bytes < kLarge) return;
  const auto from = (reinterpret_cast<std::uintptr_t>(block) + kLarge - 1) & ~(kLarge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kLarge - 1);
  // A hint only: refused, the pages are the usual size.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace lorimet::brain::graph
