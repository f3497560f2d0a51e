// The history graph's file: batches written, found by id and read back after a reopen, nodes of
// many parents, what a crash leaves past the snapshot cut off, files that are not of their kind
// refused; and readers that search and read while folds write.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/graph.hpp"
#include "app/persist/store.hpp"
#include "support/blake3.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

namespace graph = lorimet::persist::graph;
namespace core_graph = lorimet::core::graph;
namespace fs = std::filesystem;
using lorimet::core::id::CommitId;
using lorimet_test::val;

namespace {

CommitId id_of(int n) {
  auto d = lorimet::support::blake3(std::to_string(n));
  CommitId::Bytes b;
  std::copy(d.begin(), d.end(), b.begin());
  return CommitId(b);
}

graph::Node node(int n, std::initializer_list<graph::Number> parents) {
  graph::Node out;
  out.id = id_of(n);
  for (graph::Number p : parents) out.parents.push_back(p);
  out.generation = static_cast<std::uint32_t>(n);
  out.seq = static_cast<std::uint32_t>(n);
  out.jump = parents.size() ? *parents.begin() : core_graph::kNone;
  return out;
}

// A batch in the order of ids, as a fold gives it.
std::vector<graph::Node> batch(std::vector<graph::Node> nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return nodes;
}

}  // namespace

TEST(GraphFile, BatchesAreFoundAndReadBackAfterAReopen) {
  const fs::path dir = lorimet_test::fresh_test_dir("graph-file");
  std::vector<graph::Number> ends;
  {
    auto g = graph::GraphFile::open(dir, {});
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_FALSE(fs::exists(dir / graph::kFileName)) << "made only by the first persist";
    ASSERT_TRUE((*g)->append(batch({node(1, {}), node(2, {}), node(3, {})})));
    // A node of many parents takes records of its own for them.
    graph::Node many = node(4, {0, 1, 2, 0, 1, 2, 0});
    ASSERT_TRUE((*g)->append(batch({many, node(5, {0})})));
    EXPECT_EQ((*g)->size(), 3u + (*g)->span_of(many) + 1u);
    ASSERT_TRUE((*g)->persist());
    ends = (*g)->ends();
    EXPECT_EQ(ends.size(), 2u);
  }
  EXPECT_EQ(fs::file_size(dir / graph::kFileName), graph::kHeaderBytes + ends.back() * graph::kNodeBytes);
  auto g = graph::GraphFile::open(dir, ends);
  ASSERT_TRUE(g) << g.error().message();
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    auto found = (*g)->find(id_of(n));
    ASSERT_TRUE(found && *found);
    auto read = (*g)->node(**found);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, id_of(n));
    EXPECT_EQ(read->generation, static_cast<std::uint32_t>(n));
    if (n == 4) {
      EXPECT_EQ(read->parents.to_vector(), (std::vector<graph::Number>{0, 1, 2, 0, 1, 2, 0}));
    }
  }
  EXPECT_FALSE(*(*g)->find(id_of(6)));
  fs::remove_all(dir);
}

// A fold writes its batch, then its snapshot: a crash between them leaves records the old
// snapshot does not name. The open reads over them and changes nothing (it may yet be refused);
// the next persist cuts them off and gives their numbers out again.
TEST(GraphFile, WhatNoSnapshotNamesIsCutOff) {
  const fs::path dir = lorimet_test::fresh_test_dir("graph-file-cut");
  std::vector<graph::Number> named;
  std::vector<std::uint64_t> sums;
  {
    auto g = graph::GraphFile::open(dir, {});
    ASSERT_TRUE((*g)->append(batch({node(1, {}), node(2, {0})})));
    ASSERT_TRUE((*g)->persist());
    named = (*g)->ends();
    sums = (*g)->sums();
    ASSERT_TRUE((*g)->append(batch({node(3, {1})})));
    ASSERT_TRUE((*g)->persist());
  }
  const std::string before = lorimet_test::slurp(dir / graph::kFileName);
  auto g = graph::GraphFile::open(dir, named, sums);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ((*g)->size(), 2u);
  EXPECT_EQ(lorimet_test::slurp(dir / graph::kFileName), before);
  EXPECT_FALSE(*(*g)->find(id_of(3)));
  ASSERT_TRUE((*g)->append(batch({node(4, {1})})));
  ASSERT_TRUE((*g)->persist());
  EXPECT_EQ(**(*g)->find(id_of(4)), 2u);
  EXPECT_EQ(fs::file_size(dir / graph::kFileName), graph::kHeaderBytes + 3 * graph::kNodeBytes);
  fs::remove_all(dir);
}

TEST(GraphFile, FilesThatCannotBeTheGraphAreRefused) {
  const fs::path dir = lorimet_test::fresh_test_dir("graph-file-bad");
  const std::string path = (dir / graph::kFileName).string();
  auto write = [&](const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  };
  std::string header(graph::kMagic);
  header += std::string("\x01\0\0\0\x38\0\0\0", 8) + std::string(16, '\0');
  struct Case {
    const char* name;
    std::string bytes;  // nothing: no file
    std::string message;
  };
  const Case cases[] = {
      {"missing", "", "the history graph at " + path + " could not be read: the file is missing, and the snapshot names 2 of its nodes"},
      {"other magic", "LORIGRPX" + header.substr(8) + std::string(112, '\0'), path + " is not a Lorimet history graph (wrong magic bytes)"},
      {"version 2", std::string(graph::kMagic) + std::string("\x02\0\0\0\x38\0\0\0", 8) + std::string(16, '\0'),
       path + " is a Lorimet history graph of format version 2; this build reads version 1"},
      {"other records", std::string(graph::kMagic) + std::string("\x01\0\0\0\x34\0\0\0", 8) + std::string(16, '\0'),
       "the history graph at " + path + " could not be read: its records take 52 bytes, not 56"},
      {"short", header + std::string(graph::kNodeBytes, '\0'),
       "the history graph at " + path + " could not be read: it holds 1 nodes, and the snapshot names 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (!c.bytes.empty()) write(c.bytes);
    auto g = graph::GraphFile::open(dir, {2});
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.message);
  }
  // While no snapshot names a node, whatever is under the name is nobody's.
  write("not a graph");
  auto g = graph::GraphFile::open(dir, {});
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE((*g)->append(batch({node(1, {})})));
  ASSERT_TRUE((*g)->persist());
  EXPECT_TRUE(graph::GraphFile::open(dir, (*g)->ends()));
  fs::remove_all(dir);
}

// Writers and folds on one thread each, merge base searches and reads at old sequences on
// another: the searches walk what the graph holds while folds append to it and write it.
TEST(GraphFile, SearchesRunWhileFoldsWrite) {
  const fs::path dir = lorimet_test::fresh_test_dir("graph-file-threads");
  auto o = lorimet::persist::Store::open(dir, {lorimet::persist::wal::FsyncPolicy::Never, 5});
  ASSERT_TRUE(o) << o.error().message();
  auto& db = o->db;
  ASSERT_TRUE(db.put("main", "k", val("0")));
  ASSERT_TRUE(db.fork("main", "early"));
  ASSERT_TRUE(db.put("early", "e", val("1")));
  std::atomic<bool> stop{false};
  std::thread folds([&] {
    while (!stop.load()) ASSERT_TRUE(o->store->fold(db));
  });
  std::thread reads([&] {
    while (!stop.load()) {
      auto bases = db.merge_bases("main", *db.head("early"), *db.head("main"));
      ASSERT_TRUE(bases) << bases.error();
      ASSERT_EQ(bases->size(), 1u);
      (void)db.at("main", 1);
    }
  });
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(db.put("main", "k", val(std::to_string(i))));
    if (i % 50 == 0) {
      ASSERT_TRUE(db.fork("main", "side"));
      ASSERT_TRUE(db.put("side", "s", val(std::to_string(i))));
      ASSERT_TRUE(db.put("main", "m", val(std::to_string(i))));
      ASSERT_TRUE(db.merge("side", "main", lorimet::core::merge::MergePolicy::Theirs));
      ASSERT_TRUE(db.discard("side"));
    }
  }
  stop = true;
  folds.join();
  reads.join();
  ASSERT_TRUE(o->store->fold(db));
  EXPECT_GT(fs::file_size(dir / graph::kFileName), 600 * graph::kNodeBytes);
  fs::remove_all(dir);
}
