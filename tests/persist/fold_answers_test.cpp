// What a fold searches for the merges of every two live branches, across stops and restarts: a
// stop with nothing due searches nothing; the answers a fold found go into its snapshot under a
// checksum of their own that ties them to it, and a process that opens it starts from them, so
// that its first fold searches only the pairs whose heads moved since; answers that do not match
// are set aside (and worked out again), never used; snapshots of the builds before open as
// they did. Every answer a snapshot holds is the one a search of the whole history finds.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/folder.hpp"
#include "app/persist/snapshot.hpp"
#include "app/persist/store.hpp"
#include "core/merge.hpp"
#include "support/blake3.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

namespace persist = lorimet::persist;
namespace snapshot = lorimet::persist::snapshot;
namespace fs = std::filesystem;
using lorimet::core::db::Db;
using lorimet::core::merge::MergePolicy;
using lorimet_test::le32;
using lorimet_test::le64;
using lorimet_test::slurp;
using lorimet_test::spit;
using lorimet_test::val;

namespace fold_answers {
namespace {

constexpr std::uint64_t kRetention = 4;
constexpr int kBranches = 16;                                    // beside main
constexpr std::uint64_t kPairs = (kBranches + 1) * kBranches / 2;  // of every live branch

persist::Opened open_store(const fs::path& dir, std::uint64_t retention = kRetention) {
  auto r = persist::Store::open(dir, {persist::wal::FsyncPolicy::Never, retention});
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// `kBranches` branches forked from main at points spread over its line, each with more commits
// of its own than its window holds, and main moved on past the last (no head is the base of two
// branches).
void grow(Db& db) {
  for (int i = 0; i < kBranches; ++i) {
    for (int j = 0; j < 3; ++j) ASSERT_TRUE(db.put("main", "m", val(fmt::format("main {}/{}", i, j))));
    ASSERT_TRUE(db.fork("main", fmt::format("b{}", i)));
    for (int j = 0; j < 6; ++j) ASSERT_TRUE(db.put(fmt::format("b{}", i), "k", val(fmt::format("{}/{}", i, j))));
  }
  ASSERT_TRUE(db.put("main", "m", val("main at last")));
}

std::uint64_t le_at(std::string_view bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The first 8 bytes of the BLAKE3 digest of `bytes`, as a snapshot stores a checksum.
std::string sum_of(std::string_view bytes) {
  const auto d = lorimet::support::blake3(bytes);
  return std::string(reinterpret_cast<const char*>(d.data()), 8);
}

// A version 7 snapshot's parts: what its own checksum covers, that checksum, and the answers
// (their checksum cut off).
struct Parts {
  std::string body, sum, answers;
  static Parts of(const std::string& file) {
    const std::size_t at = le_at(file, 32);
    return {file.substr(0, at), file.substr(at, 8), file.substr(at + 8, file.size() - at - 16)};
  }
  // The file, the answers sealed under their checksum anew.
  std::string sealed() const { return body + sum + answers + sum_of(sum + answers); }
  // Where the word of the first answer is, in `answers`.
  std::size_t first_word() const { return 12 + 32 * static_cast<std::size_t>(le_at(answers + std::string(4, '\0'), 8) & 0xFFFFFFFF); }
};

// The same file in the layout of earlier builds: version 6 (no answers, and the checksum at the
// end), version 5 (no branch's source either) or version 4 (no checksums of the graph either).
std::string earlier(const std::string& file, std::uint32_t version) {
  const Parts p = Parts::of(file);
  std::string body = p.body.substr(0, 8) + le32(version) + p.body.substr(12, 20) + p.body.substr(40);
  auto u32_at = [&](std::size_t at) { return static_cast<std::size_t>(le_at(body + std::string(4, '\0'), at) & 0xFFFFFFFF); };
  const std::size_t sums_at = 36 + 4 * u32_at(32);
  if (version <= 5) {
    std::size_t at = sums_at + 4 + 8 * u32_at(sums_at);
    const std::size_t branches = u32_at(at);
    at += 4;
    for (std::size_t i = 0; i < branches; ++i) {
      at += 4 + u32_at(at) + 64 + 8;
      body.erase(at, body[at] == 1 ? 1 + 4 + u32_at(at + 1) : 1);
    }
  }
  if (version == 4) body.erase(sums_at, 4 + 8 * u32_at(sums_at));
  return body + sum_of(body);
}

// Every answer the snapshot in `dir` holds is the one the whole history's search finds for the
// heads it names.
void expect_answers_true(const fs::path& dir, const Db& db) {
  auto snap = snapshot::read(dir);
  ASSERT_TRUE(snap && *snap) << (snap ? "no snapshot" : snap.error().message());
  ASSERT_TRUE((*snap)->answers) << (*snap)->answers_unusable.value_or("");
  const auto& branches = (*snap)->folded_branches;
  const auto& answers = *(*snap)->answers;
  ASSERT_EQ(answers.size(), branches.size() * (branches.size() - 1) / 2);
  std::size_t n = 0;
  for (std::size_t i = 1; i < branches.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j, ++n) {
      ASSERT_TRUE(answers[n]) << branches[i].name << "/" << branches[j].name;
      auto bases = db.merge_bases(branches[j].name, branches[i].head, branches[j].head);
      ASSERT_TRUE(bases) << bases.error();
      EXPECT_TRUE(answers[n]->known);
      EXPECT_EQ(answers[n]->bases, *bases) << branches[i].name << "/" << branches[j].name;
    }
  }
}

// Heads, and one read on each branch: what must come out of a snapshot whatever its answers.
std::string state_of(const Db& db) {
  std::string out;
  for (const auto& b : db.branches()) {
    auto v = db.get(b.name, "k");
    out += fmt::format("{} {} {}\n", b.name, b.head.to_hex(), v && *v ? std::string((*v)->value.view()) : "-");
  }
  return out;
}

// The stop of a daemon (Folder::finish) folds only when a fold is due: with nothing due it
// searches no pair of branches and writes nothing; with one due it searches only what the
// answers kept cannot settle.
TEST(FoldAnswersTest, AStopSearchesOnlyWhenAFoldIsDue) {
  struct Case {
    const char* name;
    std::uint64_t retention;
    bool fold_first;
    std::function<void(Db&)> then;
    bool due;
  };
  const std::vector<Case> cases = {
      {"never folded, every line shorter than the retention", 1000, false, [](Db&) {}, false},
      {"folded, nothing written since", kRetention, true, [](Db&) {}, false},
      {"folded, then only reads", kRetention, true,
       [](Db& db) {
         for (const auto& b : db.branches()) ASSERT_TRUE(db.get(b.name, "k"));
         ASSERT_TRUE(db.log("main"));
       },
       false},
      {"folded, then lines of puts", kRetention, true,
       [](Db& db) {
         for (int i = 0; i < kBranches; i += 3) ASSERT_TRUE(db.put(fmt::format("b{}", i), "k", val("later")));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = lorimet_test::fresh_test_dir("fold-answers-stop");
    auto o = open_store(dir, c.retention);
    grow(o.db);
    if (c.fold_first) {
      auto f = o.store->fold(o.db);
      ASSERT_TRUE(f) << f.error();
      ASSERT_GT(f->snapshot_bytes, 0u);
      EXPECT_EQ(o.db.fold_searches(), kPairs);
    }
    c.then(o.db);
    const std::uint64_t before = o.db.fold_searches();
    const std::string file = slurp(dir / "lorimet.snapshot");
    {
      persist::Folder folder(o.db, o.store, [](const std::string& text) { ADD_FAILURE() << text; });
      folder.finish();
    }
    EXPECT_EQ(o.db.fold_searches(), before);
    if (c.due) {
      EXPECT_NE(slurp(dir / "lorimet.snapshot"), file);
      expect_answers_true(dir, o.db);
    } else {
      EXPECT_EQ(slurp(dir / "lorimet.snapshot"), file);
    }
    fs::remove_all(dir);
  }
}

// The answers of a fold outlive its process: after a restart the first fold searches only the
// pairs whose heads the log moved otherwise since (a merge, a branch made), none for heads
// moved along lines of commits, however many branches there are; and what it keeps is the whole
// history's answer, restart after restart.
TEST(FoldAnswersTest, TheFirstFoldAfterARestartSearchesOnlyWhatMoved) {
  const fs::path dir = lorimet_test::fresh_test_dir("fold-answers-restart");
  {
    auto o = open_store(dir);
    grow(o.db);
    ASSERT_TRUE(o.store->fold(o.db));
    EXPECT_EQ(o.db.fold_searches(), kPairs);
  }
  expect_answers_true(dir, open_store(dir).db);
  // Between a fold and the next process: what the log moves, and the most the first fold after
  // the restart may search (one branch moved otherwise: one pair for each other branch).
  struct Round {
    const char* name;
    std::function<void(Db&)> moves;
    std::uint64_t most;
  };
  const std::vector<Round> rounds = {
      {"lines of puts on every branch",
       [](Db& db) {
         for (const auto& b : db.branches()) ASSERT_TRUE(db.put(b.name, "k", val("line " + b.name)));
       },
       0},
      {"a merge",
       [](Db& db) {
         ASSERT_TRUE(db.merge("b3", "b9", MergePolicy::Theirs));
         ASSERT_TRUE(db.put("main", "m", val("after the merge")));
       },
       kBranches},
      {"a branch made and written to",
       [](Db& db) {
         ASSERT_TRUE(db.fork("b5", "made"));
         ASSERT_TRUE(db.put("made", "k", val("made")));
         for (int i = 0; i < 6; ++i) ASSERT_TRUE(db.put("main", "m", val(fmt::format("main then {}", i))));
       },
       kBranches + 1},
      {"a branch discarded",
       [](Db& db) {
         ASSERT_TRUE(db.discard("b7"));
         ASSERT_TRUE(db.put("b8", "k", val("after the discard")));
       },
       0},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    {
      auto o = open_store(dir);
      r.moves(o.db);
    }
    auto o = open_store(dir);
    EXPECT_FALSE(o.answers_set_aside) << *o.answers_set_aside;
    auto f = o.store->fold(o.db);
    ASSERT_TRUE(f) << f.error();
    ASSERT_GT(f->snapshot_bytes, 0u);  // what the next round starts from
    EXPECT_LE(o.db.fold_searches(), r.most);
    expect_answers_true(dir, o.db);
  }
  fs::remove_all(dir);
}

// Damage to the answers, or answers that are not this snapshot's, sets them aside, with why,
// and the store opens as it would with them: the first fold then searches every pair again,
// and writes answers that are true. Damage to what the snapshot's own checksum covers refuses
// the open as before. Snapshots of the builds before (no answers) open with no notice, and
// their first fold searches every pair.
TEST(FoldAnswersTest, DamagedAnswersAreSetAsideNeverUsed) {
  const fs::path origin = lorimet_test::fresh_test_dir("fold-answers-origin");
  std::string earlier_file, file, whole;
  {
    auto o = open_store(origin);
    grow(o.db);
    ASSERT_TRUE(o.store->fold(o.db));
    earlier_file = slurp(origin / "lorimet.snapshot");
    ASSERT_TRUE(o.db.put("main", "k", val("after the first fold")));
    ASSERT_TRUE(o.db.put("b2", "k", val("after the first fold")));
    ASSERT_TRUE(o.store->fold(o.db));
    file = slurp(origin / "lorimet.snapshot");
    whole = state_of(o.db);
  }
  const Parts parts = Parts::of(file);
  const std::string mismatch = "they do not match their checksum; the file is incomplete or damaged";
  const std::size_t word = parts.first_word();
  auto flipped = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x10);
    return s;
  };
  auto answers_made = [&](const std::function<void(std::string&)>& change) {
    Parts p = parts;
    change(p.answers);
    return p.sealed();
  };
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> set_aside;  // nothing: the answers are used
    bool refused = false;
  };
  const std::size_t at = parts.body.size();
  const std::vector<Case> cases = {
      {"whole", file, std::nullopt},
      {"a bit flipped in the answers", flipped(file, at + 8 + word + 2), mismatch},
      {"a bit flipped in a base's id", flipped(file, at + 8 + 12 + 5), mismatch},
      {"a bit flipped in their checksum", flipped(file, file.size() - 3), mismatch},
      {"cut inside the answers", file.substr(0, at + 8 + word + 6), mismatch},
      {"cut inside their checksum", file.substr(0, file.size() - 5), mismatch},
      {"cut right after the snapshot's checksum", file.substr(0, at + 8), "the file ends before their checksum"},
      {"cut just past it", file.substr(0, at + 8 + 3), "the file ends before their checksum"},
      {"those of an earlier snapshot of the store",
       parts.body + parts.sum + Parts::of(earlier_file).answers + earlier_file.substr(earlier_file.size() - 8), mismatch},
      {"sealed anew, for another count of pairs",
       answers_made([](std::string& a) { a.replace(0, 8, le64(kPairs - 1)); }),
       fmt::format("they are for {} pairs of branches, and the snapshot has {} branches", kPairs - 1, kBranches + 1)},
      {"sealed anew, naming a base past the table",
       answers_made([&](std::string& a) {
         const std::uint32_t count = static_cast<std::uint32_t>(le_at(a + std::string(4, '\0'), 8));
         a.replace(word + 4, 4, le32(count));
       }),
       fmt::format("the answer at offset {} names base {} of a table of {}", at + 8 + word,
                   le_at(parts.answers + std::string(4, '\0'), 8) & 0xFFFFFFFF,
                   le_at(parts.answers + std::string(4, '\0'), 8) & 0xFFFFFFFF)},
      {"sealed anew, with unknown flags",
       answers_made([&](std::string& a) { a.replace(word, 4, le32((1u << 31) | 1u)); }),
       fmt::format("unknown answer flags at offset {}", at + 8 + word)},
      {"sealed anew, with more bases than bytes",
       answers_made([&](std::string& a) { a.replace(word, 4, le32((1u << 30) - 1)); }),
       fmt::format("the answer at offset {} names 1073741823 bases, which the file cannot hold", at + 8 + word)},
      {"sealed anew, with bytes left over", answers_made([](std::string& a) { a += le32(0); }),
       "4 byte(s) are left over after them"},
      {"a bit flipped before the snapshot's checksum", flipped(file, at - 40), std::nullopt, true},
      {"the snapshot's checksum said to be elsewhere", flipped(file, 32), std::nullopt, true},
      {"a bit flipped in the snapshot's checksum", flipped(file, at + 1), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = lorimet_test::fresh_test_dir("fold-answers-damaged");
    for (const char* name : {"lorimet.graph", "lorimet.wal"}) fs::copy_file(origin / name, dir / name);
    spit(dir / "lorimet.snapshot", c.file);
    auto r = persist::Store::open(dir, {persist::wal::FsyncPolicy::Never, kRetention});
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "the snapshot at " + (dir / "lorimet.snapshot").string() +
                                         " could not be read: the checksum does not match; the file is "
                                         "incomplete or damaged");
      fs::remove_all(dir);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->answers_set_aside, c.set_aside);
    EXPECT_EQ(state_of(r->db), whole);
    ASSERT_TRUE(r->db.put("main", "k", val("due")));
    ASSERT_TRUE(r->store->fold(r->db));
    // Set aside: every pair is searched again. Used: main moved along its line, nothing is.
    EXPECT_EQ(r->db.fold_searches(), c.set_aside ? kPairs : 0);
    expect_answers_true(dir, r->db);
    fs::remove_all(dir);
  }

  for (const std::uint32_t version : {6u, 5u, 4u}) {
    SCOPED_TRACE(fmt::format("version {}", version));
    const fs::path dir = lorimet_test::fresh_test_dir("fold-answers-earlier");
    for (const char* name : {"lorimet.graph", "lorimet.wal"}) fs::copy_file(origin / name, dir / name);
    spit(dir / "lorimet.snapshot", earlier(file, version));
    {
      auto snap = snapshot::read(dir);
      ASSERT_TRUE(snap && *snap) << (snap ? "none" : snap.error().message());
      EXPECT_EQ((*snap)->version, version);
      EXPECT_FALSE((*snap)->answers);
    }
    {
      auto o = open_store(dir);
      EXPECT_FALSE(o.answers_set_aside);
      EXPECT_EQ(state_of(o.db), whole);
      ASSERT_TRUE(o.db.put("main", "k", val("due")));
      ASSERT_TRUE(o.store->fold(o.db));
      EXPECT_EQ(o.db.fold_searches(), kPairs);
      expect_answers_true(dir, o.db);
    }
    // Its first fold wrote answers: the next process starts from them.
    auto o = open_store(dir);
    ASSERT_TRUE(o.db.put("main", "k", val("due again")));
    ASSERT_TRUE(o.store->fold(o.db));
    EXPECT_EQ(o.db.fold_searches(), 0u);
    fs::remove_all(dir);
  }
  fs::remove_all(origin);
}

}  // namespace
}  // namespace fold_answers
