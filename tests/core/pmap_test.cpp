#include "core/pmap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

#include "tests/common/sanitized.hpp"

namespace {

using lorimet::core::pmap::Map;
using lorimet::core::pmap::detail::MapAccess;

constexpr int kScale = LORIMET_TEST_SANITIZED ? 8 : 1;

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

// Allocation failures on demand: this thread's operator new fails once `alloc_budget` more
// allocations have succeeded (negative = never). Nodes, entries and separator blocks all come
// from operator new, so every allocation a change makes can be made to fail.
thread_local int alloc_budget = -1;

}  // namespace

// The replacements pair malloc with free; GCC cannot tell and warns where they inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (alloc_budget == 0) throw std::bad_alloc();
  if (alloc_budget > 0) --alloc_budget;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// Runs f with `budget` allocations allowed; true when it ran out.
template <class F>
bool fails_within(int budget, F&& f) {
  alloc_budget = budget;
  try {
    f();
  } catch (const std::bad_alloc&) {
    alloc_budget = -1;
    return true;
  }
  alloc_budget = -1;
  return false;
}

TEST(PmapTest, FailedChangesLeaveBothCopiesIntact) {
  IntMap original;
  Model ref;
  for (int i = 0; i < 3000; ++i) {
    original.set(numbered("k", i), i);
    ref[numbered("k", i)] = i;
  }
  int failures = 0;
  for (int budget = 0; budget < 12; ++budget) {
    // A shared path to copy, a new entry, and (every few keys) splits up the tree.
    for (const char* key : {"k1500x", "k1500", "k150", "k0", "k999x", "zz"}) {
      IntMap copy = original;
      const bool present = ref.contains(key);
      if (fails_within(budget, [&] { copy.set(key, -1); })) {
        ++failures;
        EXPECT_TRUE(same_content(copy, ref)) << "budget " << budget << " key " << key;
      } else {
        Model want = ref;
        want[key] = -1;
        EXPECT_TRUE(same_content(copy, want)) << "budget " << budget << " key " << key;
        EXPECT_EQ(copy.size(), ref.size() + (present ? 0 : 1));
      }
      EXPECT_TRUE(same_content(original, ref)) << "budget " << budget;
    }
  }
  EXPECT_GT(failures, 0);
  // Erasing a run of keys borrows and merges; a failure there keeps the erased entry erased
  // and every other entry in place (the tree may be left less balanced).
  failures = 0;
  for (int budget = 0; budget < 12; ++budget) {
    IntMap copy = original;
    Model want = ref;
    auto victim = ref.lower_bound("k2");
    bool failed = false;
    for (int i = 0; i < 60 && !failed; ++i, ++victim) {
      const std::string k = victim->first;
      // The first few erases copy the shared path; later ones allocate only to rebalance.
      failed = fails_within(i < 2 ? budget : budget % 3, [&] { copy.erase(k); });
      if (!failed || !copy.contains(k)) want.erase(k);
    }
    failures += failed ? 1 : 0;
    // The copy stays usable after a failure.
    for (int i = 0; i < 20; ++i, ++victim) {
      ASSERT_TRUE(copy.erase(victim->first));
      want.erase(victim->first);
    }
    copy.set("k2", 2);
    want["k2"] = 2;
    ASSERT_EQ(copy.size(), want.size()) << "budget " << budget;
    auto it = copy.begin();
    for (const auto& [k, v] : want) {
      ASSERT_TRUE(it != copy.end() && it->first == k && it->second == v) << "budget " << budget;
      ++it;
    }
    EXPECT_TRUE(it == copy.end());
    EXPECT_TRUE(same_content(original, ref)) << "budget " << budget;
  }
  EXPECT_GT(failures, 0);
}

// Keys handed back to the map that view its own entries, in shared and in owned leaves.
TEST(PmapTest, KeysViewingTheMapsOwnEntries) {
  IntMap m;
  Model ref;
  for (int i = 0; i < 2000; ++i) {
    m.set(numbered("k", i), i);
    ref[numbered("k", i)] = i;
  }
  const IntMap before = m;
  const Model ref_before = ref;
  m.set(m.begin()->first, -1);  // the entry is shared with `before`
  ref.begin()->second = -1;
  m.set(m.lower_bound("k5")->first, -2);
  ref.lower_bound("k5")->second = -2;
  for (int i = 0; i < 300; ++i) {  // empties leaves: borrows, merges, a shorter tree
    ASSERT_TRUE(m.erase(i % 2 == 0 ? m.begin()->first : m.lower_bound("k7")->first));
    ref.erase(i % 2 == 0 ? ref.begin() : ref.lower_bound("k7"));
  }
  EXPECT_TRUE(same_content(m, ref));
  EXPECT_TRUE(same_content(before, ref_before));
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
  EXPECT_LE(calls, 3u * 2u * lorimet::core::pmap::detail::kLeafMax) << "Same called " << calls;
  calls = 0;
  EXPECT_EQ(map_diff(a2, b, &calls).size(), 4u);
  EXPECT_LE(calls, 4u * 2u * lorimet::core::pmap::detail::kLeafMax) << "Same called " << calls;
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
