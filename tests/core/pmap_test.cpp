#include "core/pmap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using lorimet_core::pmap::Map;
using lorimet_core::pmap::detail::MapAccess;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kScale = 8;
#else
constexpr int kScale = 1;
#endif
#else
constexpr int kScale = 1;
#endif

struct IntWeight {
  std::uint64_t operator()(int v) const noexcept { return static_cast<std::uint64_t>(v); }
};
struct LengthWeight {
  std::uint64_t operator()(const std::string& v) const noexcept { return v.size(); }
};

using IntMap = Map<int, IntWeight>;
using Model = std::map<std::string, int>;

// Keys over a small alphabet that includes NUL, DEL and bytes 0x80+, so ordering by unsigned
// bytes and embedded NULs are exercised everywhere, and collisions make erase and replace hit.
std::string numbered(std::string_view prefix, long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

std::string random_key(std::mt19937_64& rng, int spread) {
  static const char kAlphabet[] = {'\0', 'a', 'b', 'Z', '\x7f', '\x80', '\xc3', '\xff'};
  std::string k = std::to_string(rng() % static_cast<std::uint64_t>(spread));
  const int extra = static_cast<int>(rng() % 3);
  for (int i = 0; i < extra; ++i) k.push_back(kAlphabet[rng() % sizeof kAlphabet]);
  if (rng() % 8 == 0) k.insert(k.begin(), kAlphabet[rng() % sizeof kAlphabet]);
  return k;
}

::testing::AssertionResult same_content(const IntMap& m, const Model& ref) {
  if (std::string err = MapAccess::check(m); !err.empty()) {
    return ::testing::AssertionFailure() << "invariant: " << err;
  }
  if (m.size() != ref.size() || m.empty() != ref.empty()) {
    return ::testing::AssertionFailure() << "size " << m.size() << " != " << ref.size();
  }
  std::uint64_t w = 0;
  auto it = m.begin();
  for (const auto& [k, v] : ref) {
    if (it == m.end()) return ::testing::AssertionFailure() << "iteration ended early";
    if (it->first != k || it->second != v || it.key() != k || it.value() != v) {
      return ::testing::AssertionFailure() << "entry mismatch at key of size " << k.size();
    }
    w += static_cast<std::uint64_t>(v);
    ++it;
  }
  if (it != m.end()) return ::testing::AssertionFailure() << "iteration runs past the model";
  if (m.weight() != w) return ::testing::AssertionFailure() << "weight " << m.weight() << " != " << w;
  return ::testing::AssertionSuccess();
}

TEST(PmapTest, RandomOperationsMatchStdMapAndCopiesStayIndependent) {
  std::mt19937_64 rng(20261212);
  IntMap m;
  Model ref;
  std::vector<std::pair<IntMap, Model>> copies;
  const int steps = 400000 / kScale;
  for (int step = 0; step < steps; ++step) {
    // Alternate growing and shrinking phases so splits, borrows, merges and root collapse all
    // happen; the last phase empties the map completely.
    const int phase = step / (steps / 6);
    const bool shrinking = phase % 2 == 1;
    const std::string k = random_key(rng, 20000 / kScale);
    const int op = static_cast<int>(rng() % 16);
    if (op < (shrinking ? 3 : 8)) {
      const int v = static_cast<int>(rng() % 1000);
      m.set(k, v);
      ref[k] = v;
    } else if (op < 11) {
      ASSERT_EQ(m.erase(k), ref.erase(k) == 1) << "step " << step;
    } else if (op < 13) {
      const int* got = m.find(k);
      const auto want = ref.find(k);
      ASSERT_EQ(got != nullptr, want != ref.end()) << "step " << step;
      ASSERT_EQ(m.contains(k), want != ref.end());
      if (got != nullptr) {
        ASSERT_EQ(*got, want->second);
      }
    } else {
      const bool upper = op == 15;
      auto got = upper ? m.upper_bound(k) : m.lower_bound(k);
      auto want = upper ? ref.upper_bound(k) : ref.lower_bound(k);
      // Walk a few entries from there: a range scan.
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(got == m.end(), want == ref.end()) << "step " << step;
        if (want == ref.end()) break;
        ASSERT_EQ(got->first, want->first);
        ASSERT_EQ(got->second, want->second);
        auto before = got++;
        ASSERT_EQ(before->first, want->first);
        ++want;
      }
    }
    if (step % (steps / 40) == 0) {
      ASSERT_TRUE(same_content(m, ref)) << "step " << step;
      copies.emplace_back(m, ref);
    }
    // Now and then change an older copy as well: its changes must not reach the live map.
    if (step % 5003 == 0 && !copies.empty()) {
      auto& [c, cref] = copies[rng() % copies.size()];
      const std::string ck = random_key(rng, 20000 / kScale);
      if (rng() % 2) {
        c.set(ck, -1);
        cref[ck] = -1;
      } else {
        c.erase(ck);
        cref.erase(ck);
      }
    }
  }
  while (!ref.empty()) {
    const std::string k = ref.begin()->first;
    ASSERT_TRUE(m.erase(k));
    ref.erase(k);
  }
  EXPECT_TRUE(same_content(m, ref));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  for (const auto& [c, cref] : copies) EXPECT_TRUE(same_content(c, cref));
}

TEST(PmapTest, UnsignedByteOrderAndEmbeddedNuls) {
  const std::vector<std::string> keys = {
      std::string(),           std::string("\0", 1),     std::string("\0\0", 2),
      std::string("a\0", 2),   std::string("a\0b", 3),   "a",
      "ab",                    "A",                      "z",
      "\x7f",                  "\x80",                   "\xc3\xa9",
      "\xff",                  "\xff\xff",               std::string("\x80\0", 2),
  };
  std::vector<std::string> shuffled = keys;
  std::mt19937_64 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  Map<int> m;
  for (std::size_t i = 0; i < shuffled.size(); ++i) m.set(shuffled[i], static_cast<int>(i));
  std::vector<std::string> got;
  for (const auto& e : m) got.push_back(e.first);
  const std::vector<std::string> want = {
      std::string(),         std::string("\0", 1), std::string("\0\0", 2), "A",   "a",
      std::string("a\0", 2), std::string("a\0b", 3), "ab",  "z",  "\x7f",  "\x80",
      std::string("\x80\0", 2), "\xc3\xa9",         "\xff",                "\xff\xff"};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(m.contains(std::string("a\0", 2)));
  EXPECT_FALSE(m.contains(std::string("a\0\0", 3)));
  EXPECT_EQ(m.lower_bound("\x7f\x01")->first, "\x80");
  EXPECT_EQ(m.upper_bound("\xff\xff"), m.end());
  EXPECT_EQ(m.lower_bound(std::string_view())->first, "");
  EXPECT_EQ(m.upper_bound(std::string_view())->first, std::string("\0", 1));
}

TEST(PmapTest, EmptyMapAndIteratorBasics) {
  Map<int> m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.weight(), 0u);
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_EQ(m.lower_bound("x"), m.end());
  EXPECT_EQ(m.find("x"), nullptr);
  EXPECT_FALSE(m.erase("x"));
  m.set("k", 1);
  auto it = m.begin();
  EXPECT_EQ((it++)->first, "k");
  EXPECT_EQ(it, m.end());
  Map<int> moved = std::move(m);
  EXPECT_TRUE(m.empty());  // NOLINT(bugprone-use-after-move): moved-from maps are empty
  EXPECT_EQ(moved.size(), 1u);
  m = moved;
  m.set("k", 2);
  EXPECT_EQ(*moved.find("k"), 1);
  EXPECT_EQ(*m.find("k"), 2);
  const Map<int>& self = m;
  m = self;  // self-assignment keeps the content
  EXPECT_EQ(*m.find("k"), 2);
}

TEST(PmapTest, SizeAndWeightFollowEveryChange) {
  Map<std::string, LengthWeight> m;
  for (int i = 0; i < 5000; ++i) m.set(numbered("k", i), std::string(i % 7, 'x'));
  std::uint64_t w = 0;
  for (int i = 0; i < 5000; ++i) w += i % 7;
  EXPECT_EQ(m.size(), 5000u);
  EXPECT_EQ(m.weight(), w);
  const Map<std::string, LengthWeight> before = m;
  m.set("k3", std::string(100, 'y'));  // replace: 3 -> 100
  EXPECT_EQ(m.size(), 5000u);
  EXPECT_EQ(m.weight(), w - 3 + 100);
  EXPECT_TRUE(m.erase("k6"));  // weight 6
  EXPECT_FALSE(m.erase("k6"));
  EXPECT_EQ(m.size(), 4999u);
  EXPECT_EQ(m.weight(), w - 3 + 100 - 6);
  EXPECT_EQ(before.size(), 5000u);
  EXPECT_EQ(before.weight(), w);
  EXPECT_EQ(MapAccess::check(m), "");
  EXPECT_EQ(MapAccess::check(before), "");
}

// A value whose copies fail once a budget runs out, standing in for an allocation failure
// while a shared path is being copied.
struct Flaky {
  static inline int budget = -1;  // copies left; negative = unlimited
  int v = 0;
  explicit Flaky(int x) : v(x) {}
  Flaky(const Flaky& o) : v(o.v) {
    if (budget == 0) throw std::bad_alloc();
    if (budget > 0) --budget;
  }
  Flaky(Flaky&&) noexcept = default;
  Flaky& operator=(const Flaky&) = default;
  Flaky& operator=(Flaky&&) noexcept = default;
};
struct FlakyWeight {
  std::uint64_t operator()(const Flaky& f) const noexcept { return static_cast<std::uint64_t>(f.v); }
};

TEST(PmapTest, FailedChangesLeaveBothCopiesIntact) {
  using FMap = Map<Flaky, FlakyWeight>;
  FMap original;
  Model ref;
  for (int i = 0; i < 3000; ++i) {
    original.set(numbered("k", i), Flaky(i));
    ref[numbered("k", i)] = i;
  }
  auto same = [](const FMap& m, const Model& r) {
    if (!MapAccess::check(m).empty() || m.size() != r.size()) return false;
    std::uint64_t w = 0;
    auto it = m.begin();
    for (const auto& [k, v] : r) {
      if (it == m.end() || it->first != k || it->second.v != v) return false;
      w += static_cast<std::uint64_t>(v);
      ++it;
    }
    return it == m.end() && m.weight() == w;
  };
  int failures = 0;
  for (int budget = 0; budget < 200; budget += 7) {
    FMap copy = original;
    Flaky::budget = budget;
    try {
      copy.set("k1500x", Flaky(-1));  // the path to this leaf is shared and must be copied
      Flaky::budget = -1;
      EXPECT_EQ(copy.size(), original.size() + 1);
    } catch (const std::bad_alloc&) {
      Flaky::budget = -1;
      ++failures;
      EXPECT_TRUE(same(copy, ref)) << "budget " << budget;
    }
    EXPECT_TRUE(same(original, ref)) << "budget " << budget;
  }
  EXPECT_GT(failures, 0);
}

using DiffRecord = std::tuple<std::string, std::optional<int>, std::optional<int>>;

std::vector<DiffRecord> map_diff(const IntMap& a, const IntMap& b, std::size_t* same_calls) {
  std::vector<DiffRecord> out;
  IntMap::diff(
      a, b,
      [&](int x, int y) {
        ++*same_calls;
        return x == y;
      },
      [&](std::string_view k, const int* x, const int* y) {
        out.emplace_back(std::string(k), x ? std::optional<int>(*x) : std::nullopt,
                         y ? std::optional<int>(*y) : std::nullopt);
      });
  return out;
}

std::vector<DiffRecord> brute_diff(const Model& a, const Model& b) {
  std::set<std::string> keys;
  for (const auto& e : a) keys.insert(e.first);
  for (const auto& e : b) keys.insert(e.first);
  std::vector<DiffRecord> out;
  for (const auto& k : keys) {
    const auto x = a.find(k);
    const auto y = b.find(k);
    const std::optional<int> vx = x == a.end() ? std::nullopt : std::optional<int>(x->second);
    const std::optional<int> vy = y == b.end() ? std::nullopt : std::optional<int>(y->second);
    if (vx != vy) out.emplace_back(k, vx, vy);
  }
  return out;
}

// Each case: entries in the common base, then edits applied independently to each side. Large
// edit counts reshape both trees (splits and merges in different places) while untouched
// stretches stay shared.
struct DiffCase {
  int base;
  int edits_a;
  int edits_b;
  int spread;
  bool share;  // b copied from the base map (shared nodes) or rebuilt from scratch
};

std::ostream& operator<<(std::ostream& os, const DiffCase& c) {
  return os << "{base " << c.base << ", edits " << c.edits_a << "/" << c.edits_b << ", spread "
            << c.spread << (c.share ? ", shared}" : ", rebuilt}");
}

class PmapDiffTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(PmapDiffTest, MatchesBruteForce) {
  const DiffCase c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.base * 31 + c.edits_a * 7 + c.edits_b));
  IntMap base;
  Model base_ref;
  for (int i = 0; i < c.base; ++i) {
    const std::string k = random_key(rng, c.spread);
    const int v = static_cast<int>(rng() % 50);
    base.set(k, v);
    base_ref[k] = v;
  }
  IntMap a = base;
  IntMap b;
  if (c.share) {
    b = base;
  } else {
    for (const auto& [k, v] : base_ref) b.set(k, v);
  }
  Model ar = base_ref, br = base_ref;
  auto edit = [&](IntMap& m, Model& r, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string k = random_key(rng, c.spread);
      if (rng() % 3 == 0) {
        m.erase(k);
        r.erase(k);
      } else {
        const int v = static_cast<int>(rng() % 50);  // often the same value as before
        m.set(k, v);
        r[k] = v;
      }
    }
  };
  edit(a, ar, c.edits_a);
  edit(b, br, c.edits_b);
  std::size_t calls = 0;
  EXPECT_EQ(map_diff(a, b, &calls), brute_diff(ar, br));
  EXPECT_EQ(map_diff(b, a, &calls), brute_diff(br, ar));
  EXPECT_TRUE(map_diff(a, a, &calls).empty());
  EXPECT_EQ(map_diff(a, IntMap(), &calls), brute_diff(ar, Model()));
  EXPECT_EQ(map_diff(IntMap(), b, &calls), brute_diff(Model(), br));
}

INSTANTIATE_TEST_SUITE_P(Shapes, PmapDiffTest,
                         ::testing::Values(DiffCase{0, 0, 0, 10, true},
                                           DiffCase{0, 50, 40, 100, true},
                                           DiffCase{20, 5, 0, 100, true},
                                           DiffCase{3000, 3, 2, 5000, true},
                                           DiffCase{3000, 400, 0, 5000, true},
                                           DiffCase{3000, 2000, 2000, 5000, true},
                                           DiffCase{8000, 6000, 100, 3000, true},
                                           DiffCase{3000, 10, 10, 5000, false},
                                           DiffCase{2000, 3000, 3000, 800, true}));

TEST(PmapTest, DiffSkipsSharedSubtrees) {
  const int n = 100000 / kScale;
  IntMap a;
  for (int i = 0; i < n; ++i) a.set(numbered("key", i * 7919 % n), i);
  IntMap b = a;
  b.set("key500", -1);    // replace
  b.set("key500x", 1);    // insert
  ASSERT_TRUE(b.erase("key1"));  // erase
  // A few unrelated changes on the other side too: the shapes now differ along four paths.
  IntMap a2 = a;
  a2.set("zzz", 3);
  std::size_t calls = 0;
  const auto d = map_diff(a, b, &calls);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(std::get<0>(d[0]), "key1");
  EXPECT_EQ(std::get<0>(d[1]), "key500");
  EXPECT_EQ(std::get<0>(d[2]), "key500x");
  // Each change costs at most a leaf's worth of comparisons on each side.
  EXPECT_LE(calls, 3u * 2u * lorimet_core::pmap::detail::kLeafMax) << "Same called " << calls;
  calls = 0;
  EXPECT_EQ(map_diff(a2, b, &calls).size(), 4u);
  EXPECT_LE(calls, 4u * 2u * lorimet_core::pmap::detail::kLeafMax) << "Same called " << calls;
  calls = 0;
  EXPECT_TRUE(map_diff(a, IntMap(a), &calls).empty());
  EXPECT_EQ(calls, 0u);
}

TEST(PmapTest, ConcurrentCopiesChangeIndependently) {
  using SMap = Map<std::shared_ptr<const std::string>>;
  SMap shared;
  const int n = 20000 / kScale;
  for (int i = 0; i < n; ++i) {
    shared.set(numbered("k", i), std::make_shared<const std::string>(std::to_string(i)));
  }
  constexpr int kThreads = 6;
  std::vector<SMap> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SMap mine = shared;  // concurrent copies of one map are const reads of it
      for (int i = t; i < n; i += 2) {
        if (i % 3 == 0) {
          mine.erase(numbered("k", i));
        } else {
          mine.set(numbered("k", i), std::make_shared<const std::string>(numbered("t", t)));
        }
      }
      mine.set(numbered("thread", t), std::make_shared<const std::string>("x"));
      // Read the shared map while the others change their copies.
      std::size_t seen = 0;
      for (const auto& e : shared) seen += e.second->empty() ? 0 : 1;
      if (seen == static_cast<std::size_t>(n)) results[t] = std::move(mine);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(shared.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(**shared.find(numbered("k", i)), std::to_string(i));
  for (int t = 0; t < kThreads; ++t) {
    const SMap& m = results[t];
    ASSERT_EQ(MapAccess::check(m), "");
    ASSERT_TRUE(m.contains(numbered("thread", t)));
    for (int i = 0; i < n; ++i) {
      const auto* v = m.find(numbered("k", i));
      if ((i - t) % 2 != 0 || i < t) {
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(**v, std::to_string(i));
      } else if (i % 3 == 0) {
        ASSERT_EQ(v, nullptr);
      } else {
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(**v, numbered("t", t));
      }
    }
  }
}

}  // namespace
