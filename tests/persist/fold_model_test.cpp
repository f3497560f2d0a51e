// Folding against the whole history: random histories of puts, deletes, forks (at the head and
// at past sequences), merges under every policy, discards, and chains of 1 to 20 commits made
// again after a fold dropped what they held (the same changes on the same parents from a past
// sequence: the same commits), with work on top or not and merged at once or later, run on a
// durable store with a small retention in a child process, which folds when told, stops cleanly
// (folding when a fold is due, as the daemon does) or is killed outright between steps and while
// it folds. Beside it, the same history on a database that never folds. After every step every
// branch's head and map are the same on both; every merge gives the same kind, base, changed
// keys and conflicts; every read at a sequence gives the same commit. The store may refuse only
// a merge whose base's map a fold dropped, and a read or fork at a sequence whose commit it no
// longer holds; it counts both. After every fold, every answer its snapshot keeps for the next
// process (which its first fold after a restart starts from) is the whole history's.
#include <signal.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <tuple>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/snapshot.hpp"
#include "app/persist/store.hpp"
#include "core/db.hpp"
#include "tests/common/child_process.hpp"
#include "tests/common/sanitized.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

namespace persist = lorimet::persist;
namespace fs = std::filesystem;
using lorimet::core::db::Db;
using lorimet::core::id::CommitId;
using lorimet::core::merge::MergePolicy;
using lorimet_test::val;
using namespace std::chrono_literals;

namespace fold_model {
namespace {

// What the two sides are compared by, as one line of text each.
std::string shown_error(const lorimet::core::error::Error& e) { return "error " + e.to_string(); }

template <class T>
std::string shown(const lorimet::core::error::Result<T>& r) {
  if (!r) return shown_error(r.error());
  if constexpr (std::is_same_v<T, CommitId>) {
    return "ok " + r->to_hex();
  } else if constexpr (std::is_same_v<T, lorimet::core::merge::MergeOutcome>) {
    return fmt::format("ok {} {} [{}] [{}] {}", lorimet::core::merge::to_text(r->kind), r->head.to_hex(),
                       fmt::join(r->changed, ","), fmt::join(r->conflicts, ","), r->base.to_hex());
  } else {
    return "ok";
  }
}

std::string map_of(const lorimet::core::commit::EntryMap& entries) {
  std::string out;
  for (auto it = entries.begin(); it != entries.end(); ++it)
    out += fmt::format("{}={};", it.key(), it.value()->value.view());
  return out;
}

// Every branch: its name, head and map, one a line.
std::string state_of(Db& db) {
  std::string out;
  for (const auto& b : db.branches()) {
    auto c = db.commit(b.head);
    out += fmt::format("{} {} {}\n", b.name, b.head.to_hex(), c ? map_of((*c)->entries) : "?");
  }
  return out;
}

MergePolicy policy_named(const std::string& name) { return *MergePolicy::parse(name); }

// One step, as a line of words, run on a database: what both sides are asked.
std::string run_step(Db& db, const std::string& line) {
  std::istringstream in(line);
  std::string op, a, b, c;
  in >> op >> a >> b >> c;
  if (op == "put") return shown(db.put(a, b, val(c)));
  if (op == "del") return shown(db.del(a, b));
  if (op == "fork") return shown(db.fork(a, b));
  if (op == "fork_at") return shown(db.fork_at(a, std::stoull(b), c));
  if (op == "merge") return shown(db.merge(a, b, policy_named(c)));
  if (op == "discard") return shown(db.discard(a));
  if (op == "at") {
    auto v = db.at(a, std::stoull(b));
    if (!v) return shown_error(v.error());
    return "ok " + v->id().to_hex() + " " + map_of(v->entries());
  }
  if (op == "held") return db.commit(*CommitId::from_hex(a)) ? "yes" : "no";
  return "unknown step " + line;
}

// Every answer the snapshot in `dir` keeps for the next fold (what a restart starts from) against
// the search of the whole history for the heads it names: nothing when they agree (or there
// are none), else the first that differs.
std::string answers_differ(const fs::path& dir, const Db& db) {
  auto snap = lorimet::persist::snapshot::read(dir);
  if (!snap) return "the snapshot cannot be read: " + snap.error().message();
  if (!*snap) return "";
  if ((*snap)->answers_unusable) return "the answers were set aside: " + *(*snap)->answers_unusable;
  if (!(*snap)->answers) return "";
  const auto& branches = (*snap)->folded_branches;
  std::size_t n = 0;
  for (std::size_t i = 1; i < branches.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j, ++n) {
      const auto& kept = (*(*snap)->answers)[n];
      auto bases = db.merge_bases(branches[j].name, branches[i].head, branches[j].head);
      const std::string want = bases ? fmt::format("{}", fmt::join(*bases, " ")) : "refused";
      const std::string got = !kept ? "none" : kept->known ? fmt::format("{}", fmt::join(kept->bases, " ")) : "refused";
      if (got != want) return fmt::format("{} and {}: kept {}, searched {}", branches[i].name, branches[j].name, got, want);
    }
  }
  return "";
}

std::uint64_t retention_of_round(int round) {
  const std::uint64_t choices[] = {3, 4, 6, 10, 30};
  return choices[round % 5];
}

}  // namespace

// Child: the store in LORIMET_TEST_MODEL_DIR with retention LORIMET_TEST_MODEL_RETENTION,
// under `always`. It answers each line of its stdin with one line: a step's result, "state"
// with every branch and "end", "fold" with the fold's outcome; at "stop" it folds and exits
// as the daemon does when it stops.
TEST(FoldModelChild, Run) {
  const char* dir = std::getenv("LORIMET_TEST_MODEL_DIR");
  if (!dir) GTEST_SKIP() << "only run as a child";
  const std::uint64_t retention = std::stoull(std::getenv("LORIMET_TEST_MODEL_RETENTION"));
  auto o = persist::Store::open(dir, {persist::wal::FsyncPolicy::Always, retention});
  if (!o) {
    lorimet_test::say("cannot open: " + o.error().message());
    return;
  }
  lorimet_test::say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "state") {
      std::istringstream lines(state_of(o->db));
      for (std::string l; std::getline(lines, l);) lorimet_test::say(l);
      lorimet_test::say("end");
    } else if (line == "fold" || line == "stop") {
      auto f = o->store->fold(o->db);
      const std::string differ = f ? answers_differ(dir, o->db) : "";
      if (!f) {
        lorimet_test::say("fold failed: " + f.error());
      } else if (!differ.empty()) {
        lorimet_test::say("answers differ: " + differ);
      } else {
        lorimet_test::say(line == "fold" ? "folded" : "stopped");
      }
      if (line == "stop") return;
    } else {
      lorimet_test::say(run_step(o->db, line));
    }
  }
}

TEST(FoldModelTest, MatchesTheWholeHistoryThroughFoldsRestartsAndKills) {
  ::signal(SIGPIPE, SIG_IGN);  // a step written to a child just killed
  const int kRounds = std::getenv("LORIMET_TEST_MODEL_ROUNDS") ? std::atoi(std::getenv("LORIMET_TEST_MODEL_ROUNDS"))
                      : LORIMET_TEST_SANITIZED                   ? 6
                                                                 : 20;
  const int kSteps = std::getenv("LORIMET_TEST_MODEL_STEPS") ? std::atoi(std::getenv("LORIMET_TEST_MODEL_STEPS"))
                     : LORIMET_TEST_SANITIZED                  ? 90
                                                               : 160;
  const MergePolicy policies[] = {MergePolicy::Fail, MergePolicy::Ours, MergePolicy::Theirs};
  int merges = 0, merges_refused = 0, remade = 0, remade_after_drop = 0, kills = 0, restarts = 0,
      reads = 0, reads_refused = 0, folds = 0, chains = 0, longest = 0, folds_restarted = 0;
  // LORIMET_TEST_MODEL_FIRST, _ROUNDS and _STEPS run other rounds (a longer search); by default
  // the first ones and those longer searches once found a fault with.
  const int first_round = std::getenv("LORIMET_TEST_MODEL_FIRST") ? std::atoi(std::getenv("LORIMET_TEST_MODEL_FIRST")) : 0;
  std::vector<int> rounds;
  for (int r = first_round; r < first_round + kRounds; ++r) rounds.push_back(r);
  if (!std::getenv("LORIMET_TEST_MODEL_FIRST")) rounds.insert(rounds.end(), {216, 3226});
  for (const int round : rounds) {
    std::mt19937_64 rng(94000 + round);
    const std::uint64_t retention = retention_of_round(round);
    const fs::path dir = lorimet_test::fresh_test_dir("fold-model", false);
    fs::create_directories(dir);
    std::optional<lorimet_test::Child> child;
    auto start = [&] {
      child.reset();
      child.emplace("FoldModelChild.Run", std::vector<std::pair<std::string, std::string>>{
                                              {"LORIMET_TEST_MODEL_DIR", dir.string()},
                                              {"LORIMET_TEST_MODEL_RETENTION", std::to_string(retention)}});
      ASSERT_TRUE(child->started());
      std::optional<std::string> line;
      do line = child->read_line(60s);
      while (line && *line != "ready" && !line->starts_with("cannot open"));
      ASSERT_EQ(line, "ready");
    };
    auto ask = [&](const std::string& step) -> std::string {
      if (!child->write_line(step)) return "(no child)";
      return child->read_line(60s).value_or("(no answer)");
    };
    start();
    if (HasFatalFailure()) return;
    // A fold since the last restart starts from the answers the snapshot kept.
    bool restarted = false;

    Db whole = Db::build("main");
    std::vector<std::string> names{"main"};
    int next = 0;
    // Every third round merges seldom, so that branches grow long lines of lone changes, for
    // long chains to be made again.
    const bool quiet = round % 3 == 1;
    // Steps planned to follow one another (a chain made again, work on top of it, a merge),
    // each with the commit it makes again when it does; folds, stops and kills may come between.
    std::deque<std::pair<std::string, std::optional<CommitId>>> planned;
    for (int step = 0; step < kSteps; ++step) {
      const std::string branch = names[rng() % names.size()];
      const std::string other = names[rng() % names.size()];
      const std::uint64_t head = (*whole.commit(*whole.head(branch)))->seq;
      std::uint64_t roll = rng() % 100;
      std::string line;
      std::optional<CommitId> remade_id;  // the commit a step makes again
      if (!planned.empty()) {
        if (roll >= 10) {
          std::tie(line, remade_id) = std::move(planned.front());
          planned.pop_front();
        } else {
          roll = 60 + roll;  // a fold, a stop or a kill
        }
      }
      if (!line.empty()) {
      } else if (roll < 6 && names.size() < 6) {
        line = fmt::format("fork {} b{}", branch, next++);
      } else if (roll < 11 && names.size() < 6) {
        line = fmt::format("fork_at {} {} b{}", branch, head - rng() % (head + 1), next++);
      } else if (roll < 22 && names.size() < 6 && head > 0) {
        // The same changes again on the same parents: a chain of 1 to 20 commits after a past
        // sequence on the branch's first-parent line, as long as they are lone puts and
        // deletes; often from a commit held above one whose contents a fold dropped, so that
        // the chain runs through folded history, up to and past the commits a fold kept.
        const std::uint64_t want = 1 + rng() % 20;
        // A lone put or delete (of a value the steps write), which a step can make again.
        auto redo_of = [&](std::uint64_t s, const std::string& name) -> std::optional<std::pair<std::string, CommitId>> {
          auto made = whole.at(branch, s);
          if (!made || made->commit().ops.size() != 1 || made->commit().parents.size() != 1) return std::nullopt;
          const auto& op = made->commit().ops.front();
          if (const auto* put = op.put()) {
            if (val(put->value.value.str()).meta != put->value.meta) return std::nullopt;
            return std::pair{fmt::format("put {} {} {}", name, put->key, put->value.value.str()), made->id()};
          }
          if (op.kind() == lorimet::core::entry::Op::Kind::Delete)
            return std::pair{fmt::format("del {} {}", name, op.key()), made->id()};
          return std::nullopt;
        };
        auto run_above = [&](std::uint64_t s) {
          std::uint64_t n = 0;
          while (s + n + 1 <= head && n < want && redo_of(s + n + 1, "x")) ++n;
          return n;
        };
        // Preferably where a fold dropped what the chain's first commit held, and as long as
        // asked for.
        std::uint64_t at = head - 1 - rng() % head, best = 0;
        for (int tries = 0; tries < 8; ++tries) {
          const std::uint64_t s = head - 1 - rng() % head;
          const bool folded = ask("held " + whole.at(branch, s + 1)->id().to_hex()) == "no" &&
                              ask("held " + whole.at(branch, s)->id().to_hex()) == "yes";
          const std::uint64_t score = (folded ? 100 : 0) + run_above(s);
          if (score > best) {
            best = score;
            at = s;
          }
        }
        const std::string name = fmt::format("b{}", next++);
        std::vector<std::pair<std::string, CommitId>> chain;
        for (std::uint64_t s = at + 1; s <= head && chain.size() < want; ++s) {
          auto redo = redo_of(s, name);
          if (!redo) break;
          chain.push_back(std::move(*redo));
        }
        if (chain.empty()) continue;
        const std::string fork = fmt::format("fork_at {} {} {}", branch, at, name);
        const std::string a = ask(fork), w = run_step(whole, fork);
        if (a != w) {
          // Refused only where the commit to fork at is no longer held.
          ASSERT_TRUE(a.starts_with("error branch `")) << fork << "\n" << a << "\n" << w;
          ASSERT_EQ(ask("held " + whole.at(branch, at)->id().to_hex()), "no") << fork << ": " << a;
          ++reads_refused;
          ASSERT_TRUE(whole.discard(name));
          continue;
        }
        names.push_back(name);
        ++chains;
        remade += static_cast<int>(chain.size());
        for (const auto& [redo, id] : chain) {
          if (ask("held " + id.to_hex()) == "no") ++remade_after_drop;
          planned.emplace_back(redo, id);
        }
        longest = std::max(longest, static_cast<int>(chain.size()));
        if (rng() % 2) planned.emplace_back(fmt::format("put {} k{} top{}", name, rng() % 4, step), std::nullopt);
        // Often merged then, one way or the other, with the branch whose history held it.
        if (rng() % 3) {
          const bool into = rng() % 2;
          planned.emplace_back(fmt::format("merge {} {} {}", into ? name : branch, into ? branch : name,
                                           policies[rng() % 3].text()),
                               std::nullopt);
        }
        continue;
      } else if (roll < 42 && !(quiet && rng() % 6)) {
        const MergePolicy policy = policies[rng() % 3];
        line = fmt::format("merge {} {} {}", other, branch, policy.text());
      } else if (roll < 45) {
        if (branch == "main") continue;
        line = fmt::format("discard {}", branch);
      } else if (roll < 53) {
        line = fmt::format("at {} {}", branch, head - rng() % std::min<std::uint64_t>(head + 1, 2 * retention));
      } else if (roll < 60) {
        line = fmt::format("del {} k{}", branch, rng() % 4);
      } else if (roll < 64) {
        ++folds;
        folds_restarted += restarted ? 1 : 0;
        restarted = false;
        ASSERT_EQ(ask("fold"), "folded") << "round " << round << " step " << step;
        continue;
      } else if (roll < 67) {
        ++restarts;
        ASSERT_EQ(ask("stop"), "stopped");
        child->wait();
        start();
        if (HasFatalFailure()) return;
        restarted = true;
      } else if (roll < 70) {
        // Killed between steps, or while it folds.
        ++kills;
        if (rng() % 2) child->write_line("fold");
        child->kill();
        child->wait();
        start();
        if (HasFatalFailure()) return;
        restarted = true;
      } else {
        line = fmt::format("put {} k{} {}", branch, rng() % 4, rng() % 3);
      }
      SCOPED_TRACE(fmt::format("round {} (retention {}) step {}: {}", round, retention, step, line));
      if (!line.empty()) {
        // What the step needs, read before the whole history takes it: the merge's bases or
        // the commit read (or forked) at.
        std::vector<CommitId> needed;
        {
          std::istringstream in(line);
          std::string op, x, y;
          in >> op >> x >> y;
          if (op == "merge" && whole.has_branch(x) && whole.has_branch(y)) {
            auto bases = whole.merge_bases(y, *whole.head(x), *whole.head(y));
            ASSERT_TRUE(bases) << bases.error();
            needed = *bases;
          } else if ((op == "at" || op == "fork_at") && whole.has_branch(x)) {
            if (auto v = whole.at(x, std::stoull(y))) needed.push_back(v->id());
          }
        }
        const std::string a = ask(line);
        if (line.starts_with("merge")) ++merges;
        if (line.starts_with("at")) ++reads;
        if (a.starts_with("error branch `") &&
            (line.starts_with("merge") || line.starts_with("at") || line.starts_with("fork_at"))) {
          // A refusal: only where a commit the step needs is gone. The whole history is left
          // as the store is.
          ++(line.starts_with("merge") ? merges_refused : reads_refused);
          bool gone = false;
          for (const CommitId& id : needed) gone = gone || ask("held " + id.to_hex()) == "no";
          ASSERT_TRUE(gone) << "refused, though every commit it needs is held: " << a
                            << "\nwhole: " << run_step(whole, line)
                            << "\nneeded: " << fmt::format("{}", fmt::join(needed, " "));
          continue;
        }
        const std::string w = run_step(whole, line);
        ASSERT_EQ(a, w);
        if (remade_id) {
          ASSERT_EQ(w, "ok " + remade_id->to_hex());
        }
        if (line.starts_with("fork") && w.starts_with("ok")) {
          std::istringstream in(line);
          std::string op, x, y, z;
          in >> op >> x >> y >> z;
          names.push_back(op == "fork" ? y : z);
        }
        if (line.starts_with("discard") && w == "ok") std::erase(names, branch);
      }
      ASSERT_TRUE(child->write_line("state"));
      std::string state;
      for (std::optional<std::string> l; (l = child->read_line(60s)) && *l != "end";) state += *l + "\n";
      ASSERT_EQ(state, state_of(whole));
      // A live branch's fork point stays held, whatever folds and restarts came between.
      for (const std::string& name : names)
        ASSERT_EQ(ask("held " + (*whole.branch_handle(name))->forked_at.to_hex()), "yes") << name << "'s fork point";
    }
    ASSERT_EQ(ask("stop"), "stopped");
    child->wait();
    child.reset();
    fs::remove_all(dir);
  }
  RecordProperty("merges", merges);
  RecordProperty("merges_refused", merges_refused);
  RecordProperty("remade", remade);
  RecordProperty("reads_refused", reads_refused);
  std::cout << fmt::format(
      "{} merges ({} refused: a base whose map a fold dropped), {} reads at a sequence ({} refused, "
      "with forks at one: outside the window), {} chains made again ({} commits, {} after a fold dropped "
      "what they held, the longest {}), {} folds ({} the first after a restart), {} restarts, {} kills\n",
      merges, merges_refused, reads, reads_refused, chains, remade, remade_after_drop, longest, folds,
      folds_restarted, restarts, kills);
  // The default rounds make chains into folded history often; a sanitized run takes fewer.
  // A fold keeps the maps the merges of its live heads build on, so a refused merge is rare.
  if (!std::getenv("LORIMET_TEST_MODEL_ROUNDS") && !std::getenv("LORIMET_TEST_MODEL_STEPS")) {
    EXPECT_GT(remade_after_drop, LORIMET_TEST_SANITIZED ? 0 : 10);
    EXPECT_GT(folds_restarted, 0);
    EXPECT_GE(longest, LORIMET_TEST_SANITIZED ? 4 : 12);
    EXPECT_LE(merges_refused * 50, merges);
  }
}

}  // namespace fold_model
