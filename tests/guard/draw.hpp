#pragma once
// The draws the guard's generated families of texts make from one seeded source, so a failing
// text is made again from its seed.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace guard_test {

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }
  std::string pick(const std::vector<std::string>& from) { return from[below(from.size())]; }

 private:
  std::mt19937_64 rng_;
};

}  // namespace guard_test
