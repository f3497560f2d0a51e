// A damaged history graph is refused, never answered: a store folded into its graph, then the
// graph damaged as a faulty disk, a restored backup or a copy would damage it (a bit flipped in
// each field of each record, records cut, batches swapped or reversed, the graph of another
// store or of a diverged copy of this one). Every open is refused naming the graph's file, or
// every read answers as the intact store does or is refused naming it. A graph kept by a
// snapshot of the build before (no checksums) opens and is upgraded by the next fold; a step of
// a walk that goes round in it ends in an error. An open refused for an older snapshot put back
// leaves every file as it was.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/graph.hpp"
#include "app/persist/snapshot.hpp"
#include "app/persist/store.hpp"
#include "support/blake3.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

namespace persist = lorimet::persist;
namespace graph = lorimet::persist::graph;
namespace fs = std::filesystem;
using lorimet::core::db::Db;
using lorimet::core::id::CommitId;
using lorimet::core::merge::MergePolicy;
using lorimet_test::slurp;
using lorimet_test::spit;
using lorimet_test::val;

namespace {

constexpr std::uint64_t kRetention = 3;
const char* const kFiles[] = {"lorimet.graph", "lorimet.snapshot", "lorimet.wal"};

std::expected<persist::Opened, std::string> open(const fs::path& dir) {
  auto o = persist::Store::open(dir, {persist::wal::FsyncPolicy::Never, kRetention});
  if (!o) return std::unexpected(o.error().message());
  return std::move(*o);
}

void fold(persist::Opened& o) {
  auto f = o.store->fold(o.db);
  ASSERT_TRUE(f) << f.error();
}

// A history of several folds: a branch forked early and left alive, one merged back, and
// `salt` in every value, so that two stores of different salts have graphs of the same shape
// and other ids. The ids of main's commits are kept in `made`.
void write_history(persist::Opened& o, const std::string& salt, int rounds, std::vector<CommitId>& made) {
  for (int i = 0; i < rounds; ++i) {
    auto c = o.db.put("main", fmt::format("k{}", i % 5), val(fmt::format("{}-{}", salt, i)));
    ASSERT_TRUE(c) << c.error();
    made.push_back(*c);
    if (i == 2) { ASSERT_TRUE(o.db.fork_at("main", 1, "old")); }
    if (i == 3) { ASSERT_TRUE(o.db.put("old", "o", val(salt))); }
    if (i == 9) { ASSERT_TRUE(o.db.fork("main", "side")); }
    if (i >= 10 && i < 14) { ASSERT_TRUE(o.db.put("side", fmt::format("s{}", i), val(salt))); }
    if (i == 16) { ASSERT_TRUE(o.db.merge("side", "main", MergePolicy::Theirs)); }
    if (i % 6 == 5) fold(o);
  }
  fold(o);
}

// What the store answers, each read as a line: the bases of merges between the live branches,
// `at` on every sequence of each, and a diff from each of main's commits to its head.
std::vector<std::string> answers(const Db& db, const std::vector<CommitId>& made) {
  std::vector<std::string> out;
  auto shown = [&](const auto& r, auto&& what) {
    out.push_back(r ? what(*r) : "error: " + r.error().to_string());
  };
  const auto main = db.head("main");
  for (const char* b : {"old", "side"}) {
    const auto h = db.head(b);
    if (!main || !h) {
      out.push_back("no head");
      continue;
    }
    shown(db.merge_bases("main", *h, *main), [](const std::vector<CommitId>& v) {
      std::string s;
      for (const auto& id : v) s += id.to_hex() + " ";
      return s;
    });
  }
  for (const char* b : {"main", "old", "side"})
    for (std::uint64_t seq = 0; seq < 32; ++seq)
      shown(db.at(b, seq), [](const lorimet::core::view::ReadView& v) { return v.id().to_hex(); });
  for (const CommitId& id : made)
    shown(db.diff(id.to_hex(), "main"), [](const std::vector<lorimet::core::view::Change>& v) {
      return std::to_string(v.size());
    });
  return out;
}

// The store in `dir` opened with `graph_bytes` as its graph (and its own snapshot and log, as
// `from` holds them): refused naming the graph's file, or answers as `intact` does, or is
// refused naming it. False with a message otherwise.
::testing::AssertionResult refused_or_exact(const fs::path& from, const fs::path& dir, const std::string& graph_bytes,
                                            const std::vector<std::string>& intact, const std::vector<CommitId>& made) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* f : {"lorimet.snapshot", "lorimet.wal"}) fs::copy_file(from / f, dir / f);
  spit(dir / graph::kFileName, graph_bytes);
  const std::string path = (dir / graph::kFileName).string();
  auto o = open(dir);
  if (!o) {
    if (o.error().find(path) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the open was refused without naming the graph: " << o.error();
  }
  const auto got = answers(o->db, made);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == intact[i] || (got[i].starts_with("error: ") && got[i].find(path) != std::string::npos)) continue;
    return ::testing::AssertionFailure() << "read " << i << " answered " << got[i] << ", the intact store " << intact[i];
  }
  return ::testing::AssertionSuccess();
}

std::uint32_t read32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

std::vector<graph::Number> ends_of(const fs::path& dir) {
  auto snap = persist::snapshot::read(dir);
  if (!snap || !*snap) return {};
  return (*snap)->graph_ends;
}

// A snapshot's bytes without the answers kept for the next fold (its checksum at its end again),
// and so of version 6 (unsealed).
void drop_answers(std::string& bytes) {
  ASSERT_EQ(bytes.substr(8, 4), lorimet_test::le32(7));
  const std::size_t checksum_at = read32(bytes, 32);
  bytes.resize(checksum_at + 8);
  bytes.erase(32, 8);
  bytes.replace(8, 4, lorimet_test::le32(6));
}

// A snapshot's bytes without the branch each branch was forked from, and so of version 5
// (unsealed).
void drop_sources(std::string& bytes) {
  ASSERT_EQ(bytes.substr(8, 4), lorimet_test::le32(6));
  std::size_t at = 36 + 4 * read32(bytes, 32);
  at += 4 + 8 * read32(bytes, at);
  const std::uint32_t branches = read32(bytes, at);
  at += 4;
  for (std::uint32_t i = 0; i < branches; ++i) {
    at += 4 + read32(bytes, at) + 64 + 8;
    bytes.erase(at, bytes[at] == 1 ? 1 + 4 + read32(bytes, at + 1) : 1);
  }
  bytes.replace(8, 4, lorimet_test::le32(5));
}

// The snapshot in `dir` as an earlier build wrote it: version 4, without the answers kept for
// the next fold, the branches' sources or the graph's checksums.
void strip_checksums(const fs::path& dir) {
  std::string bytes = slurp(dir / "lorimet.snapshot");
  drop_answers(bytes);
  drop_sources(bytes);
  ASSERT_EQ(bytes.substr(8, 4), lorimet_test::le32(5));
  const std::size_t batches = read32(bytes, 32);
  const std::size_t at = 36 + 4 * batches;
  const std::size_t sums = read32(bytes, at);
  bytes.erase(at, 4 + 8 * sums);
  bytes.replace(8, 4, lorimet_test::le32(4));
  bytes.resize(bytes.size() - 8);
  const auto digest = lorimet::support::blake3(bytes);
  bytes.append(reinterpret_cast<const char*>(digest.data()), 8);
  spit(dir / "lorimet.snapshot", bytes);
}

void put32(std::string& bytes, std::size_t at, std::uint32_t v) { bytes.replace(at, 4, lorimet_test::le32(v)); }

// A copy of the store in `from` (its lock file left behind) at `to`, in place of what is there.
void copy_store(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
  fs::remove(to / "lorimet.lock");
}

}  // namespace

TEST(GraphDamage, EveryDamageIsRefusedNamingTheGraphOrAnsweredExactly) {
  const fs::path root = lorimet_test::fresh_test_dir("graph-damage");
  const fs::path dir = root / "store", copy = root / "diverged", other = root / "other", work = root / "work";
  std::vector<CommitId> made, made_there, made_other;
  std::vector<std::string> intact;
  {
    auto o = open(dir);
    ASSERT_TRUE(o) << o.error();
    write_history(*o, "a", 24, made);
  }
  // A copy of the store taken now goes its own way: more commits, more folds.
  copy_store(dir, copy);
  {
    auto o = open(copy);
    ASSERT_TRUE(o) << o.error();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(o->db.put("main", "c", val(std::to_string(i))));
    fold(*o);
  }
  {
    auto o = open(dir);
    ASSERT_TRUE(o) << o.error();
    for (int i = 0; i < 8; ++i) made.push_back(*o->db.put("main", "d", val(std::to_string(i))));
    fold(*o);
  }
  {
    auto o = open(other);
    ASSERT_TRUE(o) << o.error();
    write_history(*o, "b", 40, made_other);
  }
  {
    auto o = open(dir);
    ASSERT_TRUE(o) << o.error();
    intact = answers(o->db, made);
  }
  ASSERT_GT(intact.size(), 100u);
  const std::string bytes = slurp(dir / graph::kFileName);
  const std::vector<graph::Number> ends = ends_of(dir);
  ASSERT_GE(ends.size(), 3u);
  const graph::Number count = ends.back();
  ASSERT_EQ(bytes.size(), graph::kHeaderBytes + count * graph::kNodeBytes);

  struct Field {
    const char* name;
    std::size_t at;
  };
  const Field fields[] = {{"id", 5}, {"first parent", 32}, {"second parent", 36}, {"jump", 40},
                          {"low", 44}, {"generation", 48}, {"seq", 52}};
  for (graph::Number n = 0; n < count; ++n) {
    for (const Field& f : fields) {
      for (int bit : {1, 7}) {
        SCOPED_TRACE(fmt::format("node {}, {}, bit {}", n, f.name, bit));
        std::string damaged = bytes;
        damaged[graph::kHeaderBytes + n * graph::kNodeBytes + f.at] ^= static_cast<char>(1 << bit);
        ASSERT_TRUE(refused_or_exact(dir, work, damaged, intact, made));
      }
    }
  }
  auto batch = [&](std::size_t b) {
    const graph::Number from = b == 0 ? 0 : ends[b - 1];
    return bytes.substr(graph::kHeaderBytes + from * graph::kNodeBytes, (ends[b] - from) * graph::kNodeBytes);
  };
  std::string swapped = bytes.substr(0, graph::kHeaderBytes) + batch(1) + batch(0);
  std::string reversed = bytes.substr(0, graph::kHeaderBytes);
  for (std::size_t b = 0; b < ends.size(); ++b) {
    if (b >= 2) swapped += batch(b);
    reversed += batch(ends.size() - 1 - b);
  }
  struct Case {
    const char* name;
    std::string graph;
  };
  const Case cases[] = {
      {"a record cut", bytes.substr(0, bytes.size() - graph::kNodeBytes)},
      {"a record cut short", bytes.substr(0, bytes.size() - 20)},
      {"the first two batches swapped", swapped},
      {"the batches reversed", reversed},
      {"another store's graph", slurp(other / graph::kFileName)},
      {"a diverged copy's graph", slurp(copy / graph::kFileName)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(refused_or_exact(dir, work, c.graph, intact, made));
  }
  // Those two are refused at the open: their last stretch is not this store's.
  for (const fs::path& from : {other, copy}) {
    SCOPED_TRACE(from.string());
    fs::copy_file(from / graph::kFileName, work / graph::kFileName, fs::copy_options::overwrite_existing);
    auto o = open(work);
    ASSERT_FALSE(o);
    EXPECT_NE(o.error().find("do not match their checksum in the snapshot"), std::string::npos) << o.error();
  }
  fs::remove_all(root);
}

// A snapshot of the build before names no checksums: the graph opens and answers as it did,
// and the next fold works out the checksums, so that damage is refused from then on.
TEST(GraphDamage, AGraphWithoutChecksumsOpensAndTheNextFoldNamesThem) {
  const fs::path root = lorimet_test::fresh_test_dir("graph-upgrade");
  const fs::path dir = root / "store";
  std::vector<CommitId> made;
  std::vector<std::string> intact;
  {
    auto o = open(dir);
    ASSERT_TRUE(o) << o.error();
    write_history(*o, "a", 24, made);
    intact = answers(o->db, made);
  }
  strip_checksums(dir);
  const std::string graph_before = slurp(dir / graph::kFileName);
  {
    auto o = open(dir);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(answers(o->db, made), intact);
    for (int i = 0; i < 4; ++i) made.push_back(*o->db.put("main", "after", val(std::to_string(i))));
    fold(*o);
    intact = answers(o->db, made);
  }
  EXPECT_EQ(slurp(dir / "lorimet.snapshot").substr(8, 4), lorimet_test::le32(7));
  // The nodes it had stay as they were; the fold's own follow them.
  EXPECT_EQ(slurp(dir / graph::kFileName).substr(0, graph_before.size()), graph_before);
  auto o = open(dir);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(answers(o->db, made), intact);
  fs::remove_all(root);
}

// Without checksums to catch it, a number that sends a walk up the graph instead of down (a
// flipped bit could) ends the walk with an error naming the graph: `at` and the base search
// never go round.
TEST(GraphDamage, AWalkThatWouldGoRoundEndsInAnError) {
  const fs::path root = lorimet_test::fresh_test_dir("graph-cycle");
  const fs::path dir = root / "store", work = root / "work";
  std::vector<CommitId> made;
  {
    auto o = open(dir);
    ASSERT_TRUE(o) << o.error();
    write_history(*o, "a", 24, made);
  }
  strip_checksums(dir);
  const std::string bytes = slurp(dir / graph::kFileName);
  const graph::Number count = ends_of(dir).back();
  // The nodes of main's line between its fork point and its window, and its highest node.
  std::vector<graph::Number> line;
  graph::Number high = lorimet::core::graph::kNone;
  {
    auto g = graph::GraphFile::open(dir, ends_of(dir));
    ASSERT_TRUE(g) << g.error().message();
    std::uint32_t high_gen = 0;
    for (graph::Number n = 0; n < count; ++n) {
      auto node = (*g)->node(n);
      ASSERT_TRUE(node) << node.error();
      if (node->parents.size() != 1 || std::find(made.begin(), made.end(), node->id) == made.end()) continue;
      if (node->seq >= 2 && node->seq <= 20) line.push_back(n);
      if (node->generation > high_gen) {
        high = n;
        high_gen = node->generation;
      }
    }
  }
  ASSERT_GE(line.size(), 10u);
  const std::string path = (work / graph::kFileName).string();
  // Their jumps, then their first parents (and jumps), name the highest node.
  for (bool parents : {false, true}) {
    SCOPED_TRACE(parents ? "first parents" : "jumps");
    copy_store(dir, work);
    std::string damaged = bytes;
    for (graph::Number n : line) {
      put32(damaged, graph::kHeaderBytes + n * graph::kNodeBytes + 40, high);
      if (parents) put32(damaged, graph::kHeaderBytes + n * graph::kNodeBytes + 32, high);
    }
    spit(work / graph::kFileName, damaged);
    auto o = open(work);
    ASSERT_TRUE(o) << o.error();
    // Main's commit at seq 1 is held (the fork point of `old`): the walk to it crosses them.
    auto at = o->db.at("main", 1);
    ASSERT_FALSE(at);
    EXPECT_NE(at.error().to_string().find(path), std::string::npos) << at.error().to_string();
    auto bases = o->db.merge_bases("main", *o->db.head("old"), *o->db.head("main"));
    ASSERT_FALSE(bases);
    EXPECT_NE(bases.error().to_string().find(path), std::string::npos) << bases.error().to_string();
  }
  fs::remove_all(root);
}

// A backup of the snapshot put back by hand (older than the log): the open is refused, and it
// changes no byte of any file, so that putting the store's own snapshot back opens it whole.
TEST(GraphDamage, AnOpenRefusedForAnOlderSnapshotLeavesEveryFileAsItWas) {
  const fs::path root = lorimet_test::fresh_test_dir("graph-older-snapshot");
  const fs::path dir = root / "store";
  std::vector<CommitId> made;
  std::string older, own;
  std::vector<std::string> intact;
  {
    auto o = open(dir);
    ASSERT_TRUE(o) << o.error();
    write_history(*o, "a", 12, made);
    older = slurp(dir / "lorimet.snapshot");
    for (int i = 0; i < 12; ++i) made.push_back(*o->db.put("main", "later", val(std::to_string(i))));
    fold(*o);
    for (int i = 0; i < 12; ++i) made.push_back(*o->db.put("main", "later", val(std::to_string(i + 12))));
    fold(*o);
    intact = answers(o->db, made);
  }
  own = slurp(dir / "lorimet.snapshot");
  spit(dir / "lorimet.snapshot", older);
  std::vector<std::string> before;
  for (const char* f : kFiles) before.push_back(slurp(dir / f));
  auto refused = open(dir);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("and the snapshot continues generation"), std::string::npos) << refused.error();
  for (std::size_t i = 0; i < std::size(kFiles); ++i) EXPECT_EQ(slurp(dir / kFiles[i]), before[i]) << kFiles[i];
  spit(dir / "lorimet.snapshot", own);
  auto o = open(dir);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(answers(o->db, made), intact);
  fs::remove_all(root);
}

// A graph kept by a snapshot of the build before has no checksums to catch damage. Before the
// first fold seals it under checksums, what can be seen without them is looked for: damage of
// each kind (the id of a commit the snapshot holds or of a parent of one, a generation or a
// sequence that no longer lies above what the node names, a parent naming the node itself,
// batches moved, another store's graph) makes every fold refuse naming the graph, changing
// neither the graph nor the snapshot, while the store takes writes and opens again as before.
TEST(GraphDamage, AGraphWithoutChecksumsIsNeverSealedOverDamageThatShows) {
  const fs::path root = lorimet_test::fresh_test_dir("graph-unsealed");
  const fs::path dir = root / "store", other = root / "other", work = root / "work";
  std::vector<CommitId> made, made_other;
  {
    auto o = open(dir);
    ASSERT_TRUE(o) << o.error();
    write_history(*o, "a", 24, made);
  }
  {
    auto o = open(other);
    ASSERT_TRUE(o) << o.error();
    write_history(*o, "b", 24, made_other);
  }
  strip_checksums(dir);
  strip_checksums(other);
  const std::string bytes = slurp(dir / graph::kFileName);
  const std::vector<graph::Number> ends = ends_of(dir);
  const graph::Number count = ends.back();
  auto record = [](graph::Number n, std::size_t field) { return graph::kHeaderBytes + n * graph::kNodeBytes + field; };

  // The nodes of the commits the snapshot holds, and of their parents.
  std::vector<graph::Number> held, parents, lined;
  {
    auto snap = persist::snapshot::read(dir);
    ASSERT_TRUE(snap && *snap);
    for (const auto& c : (*snap)->commits)
      if (c.number != lorimet::core::graph::kNone) held.push_back(c.number);
    auto g = graph::GraphFile::open(dir, ends);
    ASSERT_TRUE(g) << g.error().message();
    for (graph::Number n = 0; n < count;) {
      auto node = (*g)->node(n);
      ASSERT_TRUE(node) << node.error();
      if (!node->parents.empty()) lined.push_back(n);
      if (std::find(held.begin(), held.end(), n) != held.end())
        for (graph::Number p : node->parents) parents.push_back(p);
      n += (*g)->span_of(*node);
    }
  }
  ASSERT_GE(held.size(), 4u);
  ASSERT_GE(parents.size(), 4u);
  ASSERT_GE(lined.size(), 10u);

  struct Case {
    std::string name;
    std::string graph;
  };
  std::vector<Case> cases;
  auto changed = [&](std::string name, auto&& change) {
    std::string g = bytes;
    change(g);
    cases.push_back({std::move(name), std::move(g)});
  };
  for (graph::Number n : held)
    changed(fmt::format("the id of node {}, of a commit held", n), [&](std::string& g) { g[record(n, 31)] ^= 1; });
  for (graph::Number n : parents)
    changed(fmt::format("the id of node {}, a parent of a commit held", n), [&](std::string& g) { g[record(n, 17)] ^= 4; });
  for (graph::Number n : lined) {
    changed(fmt::format("the generation of node {} at 0", n), [&](std::string& g) { put32(g, record(n, 48), 0); });
    changed(fmt::format("the sequence of node {} at 0", n), [&](std::string& g) { put32(g, record(n, 52), 0); });
    changed(fmt::format("node {} its own first parent", n), [&](std::string& g) { put32(g, record(n, 32), n); });
  }
  auto batch = [&](std::size_t b) {
    const graph::Number from = b == 0 ? 0 : ends[b - 1];
    return bytes.substr(record(from, 0), (ends[b] - from) * graph::kNodeBytes);
  };
  std::string reversed = bytes.substr(0, graph::kHeaderBytes);
  for (std::size_t b = ends.size(); b-- > 0;) reversed += batch(b);
  cases.push_back({"the batches reversed", reversed});
  cases.push_back({"another store's graph", slurp(other / graph::kFileName)});

  const std::string path = (work / graph::kFileName).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copy_store(dir, work);
    spit(work / graph::kFileName, c.graph);
    const std::string snapshot = slurp(work / "lorimet.snapshot");
    {
      auto o = open(work);
      if (!o) {  // what the open reads of it shows the damage
        EXPECT_NE(o.error().find(path), std::string::npos) << o.error();
        continue;
      }
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(o->db.put("main", "k", val(fmt::format("{}-{}", round, i))));
        auto f = o->store->fold(o->db);
        ASSERT_FALSE(f) << "sealed";
        EXPECT_NE(f.error().find(path), std::string::npos) << f.error();
      }
      EXPECT_EQ(slurp(work / graph::kFileName), c.graph);
      EXPECT_EQ(slurp(work / "lorimet.snapshot"), snapshot);
    }
    auto o = open(work);
    ASSERT_TRUE(o) << o.error();
    auto got = o->db.get("main", "k");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->value.str(), "1-5");
  }
  fs::remove_all(root);
}
