// Drives three persistent maps (which copy from each other, so they share nodes) and three
// std::map models with operations read from the input, and checks that they always agree:
// lookups, bounds, iteration, size, weight, diff, and the tree's own invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/pmap.hpp"

namespace {

// Each input byte chooses one of three map/model pairs (op % 3) and one of eight operations ((op /
// 3) % 8), and the operation's arguments come from the bytes that follow. Every change is applied
// to both the persistent map and its std::map model. Lookups and bound walks are compared with the
// model straight away. Copying one map into another makes them share structure, so a later edit to
// either must leave the other as its model says. At the end, every map is checked against its
// model, and diffs between pairs are compared with a diff built from the models.
struct Weight {
  std::uint64_t operator()(std::uint32_t v) const noexcept { return v; }
};
using PMap = lorimet::core::pmap::Map<std::uint32_t, Weight>;
using Model = std::map<std::string, std::uint32_t>;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  // Past the end this yields 0 instead of failing, so a truncated operation still runs with zero
  // arguments and the loop ends.
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  // Short keys over all byte values, so collisions are common and bytes 0x00 and 0x80+ appear.
  std::string key() {
    // Keys are 0 to 3 bytes long; a length byte of 7 gives 7 % 4 = 3 following key bytes.
    const std::size_t n = byte() % 4;
    std::string k;
    for (std::size_t i = 0; i < n; ++i) k.push_back(static_cast<char>(byte()));
    return k;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Aborts, unlike assert, so the check survives NDEBUG builds and the fuzzer records it as a crash.
void require(bool ok) {
  if (!ok) std::abort();
}

// The model's sorted order drives the walk, so the map's iterator must produce the same keys in
// the same order and then reach end exactly when the model does.
void check_same(const PMap& m, const Model& ref) {
  // The tree's invariant check must return an empty result for the input to pass.
  require(lorimet::core::pmap::detail::MapAccess::check(m).empty());
  require(m.size() == ref.size());
  std::uint64_t w = 0;
  auto it = m.begin();
  for (const auto& [k, v] : ref) {
    require(it != m.end() && it->first == k && it->second == v);
    w += v;
    ++it;
  }
  require(it == m.end());
  // Weight is the identity, so the map's weight must equal the plain sum of its values.
  require(m.weight() == w);
}

using Diff = std::vector<std::tuple<std::string, bool, std::uint32_t, bool, std::uint32_t>>;

// The expected diff lists, in key order, each key held by only one model or by both with different
// values; keys equal on both sides are left out, as the equality callback passed to diff directs.
// Absent values are recorded as 0 beside a false presence flag, so the diff must also report keys
// in sorted order.
void check_diff(const PMap& a, const PMap& b, const Model& ra, const Model& rb) {
  Diff got;
  PMap::diff(
      a, b, [](std::uint32_t x, std::uint32_t y) { return x == y; },
      [&](std::string_view k, const std::uint32_t* x, const std::uint32_t* y) {
        got.emplace_back(std::string(k), x != nullptr, x ? *x : 0, y != nullptr, y ? *y : 0);
      });
  std::set<std::string> keys;
  for (const auto& e : ra) keys.insert(e.first);
  for (const auto& e : rb) keys.insert(e.first);
  Diff want;
  for (const auto& k : keys) {
    const auto x = ra.find(k);
    const auto y = rb.find(k);
    const bool hx = x != ra.end(), hy = y != rb.end();
    if (hx && hy && x->second == y->second) continue;
    want.emplace_back(k, hx, hx ? x->second : 0, hy, hy ? y->second : 0);
  }
  require(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  PMap maps[3];
  Model refs[3];
  while (!in.done()) {
    const std::uint8_t op = in.byte();
    // For example, op 29 picks pair 29 % 3 = 2 and operation (29 / 3) % 8 = 9 % 8 = 1, an erase.
    const int s = op % 3;
    PMap& m = maps[s];
    Model& ref = refs[s];
    switch ((op / 3) % 8) {
      case 0: {
        const std::string k = in.key();
        const std::uint32_t v = in.byte();
        m.set(k, v);
        ref[k] = v;
        break;
      }
      case 1: {
        const std::string k = in.key();
        // The map's erase result must match whether std::map removed an element.
        require(m.erase(k) == (ref.erase(k) == 1));
        break;
      }
      case 2: {
        const std::string k = in.key();
        const std::uint32_t* got = m.find(k);
        const auto want = ref.find(k);
        require((got != nullptr) == (want != ref.end()));
        if (got != nullptr) require(*got == want->second);
        break;
      }
      case 3: {
        const std::string k = in.key();
        const bool upper = in.byte() & 1;
        auto got = upper ? m.upper_bound(k) : m.lower_bound(k);
        auto want = upper ? ref.upper_bound(k) : ref.lower_bound(k);
        // Up to three steps past the bound are compared, which exercises iterator increment from a
        // mid-tree position.
        for (int i = 0; i < 3; ++i, ++got, ++want) {
          require((got == m.end()) == (want == ref.end()));
          if (want == ref.end()) break;
          require(got->first == want->first && got->second == want->second);
        }
        break;
      }
      case 4: {  // copy another map into this one: the two now share every node
        const int from = in.byte() % 3;
        // The model is copied with the map so the pair stays in step; from may equal s.
        m = maps[from];
        ref = refs[from];
        break;
      }
      case 5: {  // bulk insert of generated keys, to grow trees several levels deep
        // A byte of 3 gives 24 keys. The multiplier scatters the indices, so keys arrive out of
        // sorted order, and the seed byte prefix keeps separate runs apart.
        const std::size_t n = static_cast<std::size_t>(in.byte()) * 8;
        const std::uint8_t seed = in.byte();
        for (std::size_t i = 0; i < n; ++i) {
          std::string k(1, static_cast<char>(seed));
          k += std::to_string(i * 2654435761u % 4099);
          m.set(k, static_cast<std::uint32_t>(i));
          ref[k] = static_cast<std::uint32_t>(i);
        }
        break;
      }
      case 6: {  // erase a run of keys from a lower bound on, to shrink trees
        const std::string k = in.key();
        const std::size_t n = static_cast<std::size_t>(in.byte()) * 4;
        std::vector<std::string> victims;
        // Keys are collected first because erasing during the walk would invalidate the model's
        // iterator; each one must then exist in the map.
        for (auto it = ref.lower_bound(k); it != ref.end() && victims.size() < n; ++it) {
          victims.push_back(it->first);
        }
        for (const auto& v : victims) {
          require(m.erase(v));
          ref.erase(v);
        }
        break;
      }
      case 7: {
        const int other = in.byte() % 3;
        // other may equal s, and a map compared with itself must yield an empty diff.
        check_diff(m, maps[other], ref, refs[other]);
        break;
      }
    }
  }
  for (int i = 0; i < 3; ++i) check_same(maps[i], refs[i]);
  check_diff(maps[0], maps[1], refs[0], refs[1]);
  check_diff(maps[2], maps[1], refs[2], refs[1]);
  return 0;
}
