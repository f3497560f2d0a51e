// Exhaustive cosine-similarity search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/search.hpp"

using lorimet::core::db::Db;
using lorimet::core::entry::Bytes;
using lorimet::core::entry::Value;
using lorimet::core::search::SearchHit;

namespace {

// Builds a Value holding the bytes "v" and the embedding `e`; std::nullopt makes an entry that
// search leaves out, as "plain" and "doc:3" show.
Value with(std::optional<std::vector<float>> e) {
  Value v;
  v.value = Bytes("v");
  v.embedding = std::move(e);
  return v;
}

// Reduces hits to their keys in returned order, so a whole ranking is checked in one comparison.
std::vector<std::string> keys(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.key);
  return out;
}

using V = std::vector<std::string>;
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(SearchTest, RankingTiesAndDegenerateVectors) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.put("main", "same-b", with(std::vector<float>{1, 0})));
  ASSERT_TRUE(db.put("main", "same-a", with(std::vector<float>{2, 0})));  // equal score, smaller key
  ASSERT_TRUE(db.put("main", "diag", with(std::vector<float>{1, 1})));
  ASSERT_TRUE(db.put("main", "away", with(std::vector<float>{-1, 0})));
  ASSERT_TRUE(db.put("main", "zero", with(std::vector<float>{0, 0})));
  ASSERT_TRUE(db.put("main", "nan", with(std::vector<float>{kNan, 1})));
  ASSERT_TRUE(db.put("main", "inf", with(std::vector<float>{kInf, 1})));
  ASSERT_TRUE(db.put("main", "negzero", with(std::vector<float>{-0.0f, 1})));
  ASSERT_TRUE(db.put("main", "plain", with(std::nullopt)));

  const std::vector<float> q{1, 0};
  // For query {1, 0}, same-a and same-b both score 1, so the smaller key leads; diag scores
  // 1/sqrt(2), about 0.707; inf, nan, negzero and zero all score 0 and fall in key order; away
  // scores -1. k = 100 exceeds the eight embedded entries, so all of them come back.
  auto hits = *db.search("main", q, 100);
  EXPECT_EQ(keys(hits), (V{"same-a", "same-b", "diag", "inf", "nan", "negzero", "zero", "away"}));
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_FLOAT_EQ(hits[2].score, 1.0f / std::sqrt(2.0f));
  // Positions 3 to 6 hold inf, nan, negzero and zero, and each must be exactly 0, not merely
  // close.
  for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(hits[i].score, 0.0f) << hits[i].key;
  EXPECT_FLOAT_EQ(hits.back().score, -1.0f);
  for (const auto& h : hits) EXPECT_FALSE(std::isnan(h.score));

  // k = 2 keeps just the two tied top scores, and k = 0 succeeds with an empty list rather than an
  // error.
  EXPECT_EQ(keys(*db.search("main", q, 2)), (V{"same-a", "same-b"}));
  EXPECT_TRUE(db.search("main", q, 0)->empty());
  // An all-zero query scores everything 0; then the order is by key.
  EXPECT_EQ(keys(*db.search("main", std::vector<float>{0, 0}, 3)), (V{"away", "diag", "inf"}));
}

TEST(SearchTest, QueriesAndDimensions) {
  Db db = Db::build("main");
  // No embedding written yet: any length is accepted and nothing is found.
  EXPECT_TRUE(db.search("main", std::vector<float>{1, 2, 3, 4, 5}, 3)->empty());
  ASSERT_TRUE(db.put("main", "a", with(std::vector<float>{1, 2, 3})));
  // The put above fixed the dimension at 3, so a 4-element query gets the query-specific error
  // text.
  auto wrong = db.search("main", std::vector<float>{1, 2, 3, 4}, 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "query vector has 4 dimensions, this database uses 3");
  EXPECT_FALSE(db.search("main", std::vector<float>{1, 2}, 0));  // k = 0 still checks
  // An empty query is not treated as a mismatch: it succeeds and finds nothing.
  EXPECT_TRUE(db.search("main", std::vector<float>{}, 3)->empty());
  EXPECT_EQ(db.search("nope", std::vector<float>{1, 2, 3}, 3).error().to_string(),
            "no such branch: nope");

  // Replay leaves the dimension unset: a query of another length than a stored embedding is
  // accepted, and that entry scores 0.
  Db replayed = Db::build("main");
  const auto genesis = *replayed.head("main");
  // Applies a Commit record directly, as replay does, with genesis as its only parent and one Put
  // of a 3-element embedding.
  ASSERT_TRUE(replayed.apply_record(lorimet::core::journal::Record::Commit{
      "main", {genesis}, 1, std::nullopt,
      {lorimet::core::entry::Op(lorimet::core::entry::Op::Put{"a", with(std::vector<float>{1, 2, 3})})}}));
  auto hits = replayed.search("main", std::vector<float>{1, 2}, 3);
  ASSERT_TRUE(hits);
  ASSERT_EQ(keys(*hits), V{"a"});
  EXPECT_EQ((*hits)[0].score, 0.0f);
}

TEST(SearchTest, Prefixes) {
  Db db = Db::build("main");
  for (const char* k : {"doc", "doc:1", "doc:2", "note:1"})
    ASSERT_TRUE(db.put("main", k, with(std::vector<float>{1, 1})));
  ASSERT_TRUE(db.put("main", "doc:3", with(std::nullopt)));
  const std::vector<float> q{1, 1};
  // "doc:" matches doc:1 and doc:2 but not "doc", and doc:3 drops out for lacking an embedding;
  // "doc" also matches the bare key, since a key is its own prefix.
  EXPECT_EQ(keys(*db.search("main", q, 10, "doc:")), (V{"doc:1", "doc:2"}));
  EXPECT_EQ(keys(*db.search("main", q, 10, "doc")), (V{"doc", "doc:1", "doc:2"}));
  EXPECT_TRUE(db.search("main", q, 10, "zzz")->empty());
  EXPECT_TRUE(db.search("main", q, 10, "doc:3")->empty());
}

TEST(SearchTest, TopKMatchesAFullSort) {
  // A fixed seed keeps the embeddings, and so the expected ranking, the same on every run.
  std::mt19937 rng(5);
  std::normal_distribution<float> n;
  Db db = Db::build("main");
  for (int i = 0; i < 300; ++i) {
    std::vector<float> e(8);
    // Indices 0, 17, ..., 289 (18 keys) share the vector of 0.5s, so they tie exactly and must be
    // ordered as strings, e.g. "k102" before "k119".
    for (auto& x : e) x = (i % 17 == 0) ? 0.5f : n(rng);  // some exact ties
    ASSERT_TRUE(db.put("main", "k" + std::to_string(i), with(e)));
  }
  std::vector<float> q(8);
  for (auto& x : q) x = n(rng);
  auto all = *db.search("main", q, 1000);
  ASSERT_EQ(all.size(), 300u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_TRUE(all[i - 1].score > all[i].score ||
                (all[i - 1].score == all[i].score && all[i - 1].key < all[i].key));
  }
  // Each smaller k must return exactly the first k entries of the full ranking, so top-k selection
  // agrees with a complete sort, ties included.
  for (std::size_t k : {1u, 7u, 50u}) {
    auto top = *db.search("main", q, k);
    ASSERT_EQ(top.size(), k);
    for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(top[i].key, all[i].key);
  }
  // A huge k reserves nothing up front and returns every candidate.
  EXPECT_EQ(db.search("main", q, std::numeric_limits<std::size_t>::max())->size(), 300u);
}

TEST(SearchTest, ReturnedHitsCountAsReadsUnderABudget) {
  // z written first, b second: a noted read of z makes them tie and b (smaller key) goes.
  Value zv = with(std::vector<float>{1, 0}), bv = with(std::vector<float>{0, 1});
  for (std::size_t k : {1u, 2u}) {
    Db db = Db::build("main");
    ASSERT_TRUE(db.put("main", "z", zv));
    ASSERT_TRUE(db.put("main", "b", bv));
    // With a budget set, the search below notes each hit it returns as a read.
    db.set_budget(1 << 20, 1);
    // k = 1 returns z only; k = 2 returns both, and both then share seq 2.
    ASSERT_EQ(db.search("main", std::vector<float>{1, 0}, k)->size(), k);
    const auto size = (*db.get("main", "b"))->accounted_size;  // get notes b at seq 2 too
    // The new budget fits two entries of b's size, so writing c forces one eviction; z and b both
    // carry seq 2 by then, and the tie goes against the smaller key, b.
    db.set_budget(2 * size, 1);
    ASSERT_TRUE(db.put("main", "c", bv));
    // In both runs the head commit after the put holds a single op, keyed b.
    auto evicted = (*db.commit(*db.head("main")))->ops;
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].key(), "b");
  }
}
