#pragma once
// The project "shop" as two agents leave it: Claude Code (A) and Codex CLI (B) write on main,
// B picks up A's first handoff note, A's second note is carried only to A, the board holds done,
// claimed and open tasks and one claim whose holder (Gemini CLI) has left, facts are stale,
// fresh, unverified and in both sets, a lesson is served on two branches, the flag scan finds
// one flag of each kind, a maintenance target has fired, autopilot kept a fork and a memory
// branch lost its git branch. Routes are run through the switch and answered as text, so a
// case can compare them with a golden file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/brain/routes.hpp"
#include "app/upkeep/sidecar.hpp"
#include "tests/brain/value.hpp"
#include "tests/common/test_files.hpp"

namespace brain_test {

namespace json = lorimet::support::json;
using lorimet::brain::Context;
using lorimet::brain::Error;
using lorimet::brain::Query;

constexpr std::string_view kA = "claude-code";
constexpr std::string_view kB = "codex-mcp-client";
constexpr std::string_view kGone = "gemini-cli-mcp-client";

// The board's clock, stopped, so leases answer whole seconds that do not drift.
class StoppedClock final : public lorimet::board::Clock {
 public:
  lorimet::board::Time now() const override { return kNow; }
  std::string debug() const override { return "StoppedClock"; }
  static constexpr lorimet::board::Time kNow{std::chrono::seconds(1'800'000'000)};
};

struct Project {
  Context context{lorimet::core::db::Db::build("main"), std::make_shared<lorimet::events::Events>(),
                  lorimet::tools::Shared::in_memory(), 4321};

  Project() { context.shared->board.clock = std::make_shared<StoppedClock>(); }

  // Writes one entry on `branch` as `by` (no writer when empty); the sequence it made.
  std::uint64_t put(std::string_view key, std::string_view value, std::string_view by = {},
                    std::optional<std::string> sources = {}, std::string_view branch = "main",
                    lorimet::core::entry::Meta meta = {}) {
    lorimet::core::entry::Value v = value_of(value);
    v.meta = std::move(meta);
    if (!by.empty()) v.meta["lorimet.by"] = std::string(by);
    if (sources) v.meta["lorimet.sources"] = *sources;
    auto head = context.db.put(branch, key, v);
    EXPECT_TRUE(head.has_value()) << key;
    return head ? (*context.db.commit(*head))->seq : 0;
  }
  static lorimet::core::entry::Value value_of(std::string_view bytes) { return brain_test::value(bytes); }

  // A lease on the task held by `holder` for `seconds` more (past when negative).
  void lease(std::string_view key, std::string holder, int seconds) {
    context.shared->board.leases.with([&](auto& map) {
      map[std::string(key)] = lorimet::board::Lease{std::move(holder), "session",
                                                    StoppedClock::kNow + std::chrono::seconds(seconds), 600};
    });
  }
  void brief(std::string_view to, std::uint64_t seq, std::vector<std::string> keys,
             std::optional<std::string> handoff = {}, std::string branch = "main", std::string_view ns = "shop") {
    lorimet::upkeep::sidecar::Briefing b;
    b.seq = seq;
    b.branch = std::move(branch);
    b.to = std::string(to);
    b.bytes = 4 * keys.size() * 100 + 2;
    b.keys = std::move(keys);
    b.handoff = std::move(handoff);
    context.shared->sidecar.note_briefing(ns, std::move(b));
  }
  void report(std::vector<std::string> keys, std::string_view status) {
    std::vector<std::pair<std::string, std::string>> checks;
    for (auto& k : keys) checks.emplace_back(std::move(k), std::string(status));
    context.shared->sidecar.note_facts("shop", checks);
  }
  // A sidecar whose sets put `key` both among the stale and the fresh facts (only a document
  // read back can say both).
  void both(std::string_view key) {
    const auto dir = lorimet_test::fresh_test_dir("brain-sidecar");
    lorimet_test::spit(dir / "lorimet-sidecar.json",
                       fmt::format(R"({{"stale":{{"shop":["{0}"]}},"fresh":{{"shop":["{0}"]}}}})", key));
    auto opened = lorimet::upkeep::sidecar::Sidecar::open(dir);
    EXPECT_FALSE(opened.notice.has_value()) << *opened.notice;
    context.shared->sidecar = std::move(opened.sidecar);
  }
  std::uint64_t connect(std::string_view client, std::string_view ns = "shop") {
    return context.events->joined(client, ns);
  }
};

inline std::string text(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) out += static_cast<char>('a' + i % 26);
  return out;
}

// The fixture project. Sequences on main follow the order of the writes below (1 to 20).
inline Project shop() {
  Project p;
  p.both("shop:fact:cache");
  p.put("shop:decision:db", "Postgres for the main store", kA);
  p.put("shop:fact:db", "The pool holds 16 connections", kA, R"(["src/db.rs"])");
  p.put("shop:fact:db-pool", "The pool holds 32 connections", kB, R"(["src/db.rs"])");
  p.put("shop:fact:cache", "Entries expire after 300 s", kB, R"(["src/cache.rs"])");
  p.put("shop:fact:auth", "Tokens are checked in the middleware", kA, R"(["src/auth.rs","src/login.rs"])");
  p.put("shop:fact:long300", text(300), kA, R"(["docs/a.md"])");
  p.put("shop:fact:long301", text(301), kA, R"(["docs/b.md"])");
  p.put("shop:note:colour", "#3366ff", kB);
  p.put("shop:note:colours", "#3366ff", kB);
  p.put("shop:task:1", R"({"title":"Write the login form","status":"open"})", kA);
  p.put("shop:task:2", R"({"title":"Add login tests","status":"open","depends_on":["1"]})", kA);
  p.put("shop:task:3", R"({"title":"Document the API","status":"open"})", kA);
  p.put("shop:task:4", R"({"title":"Rotate the logs","status":"done","done_by":"codex-mcp-client"})", kB);
  p.put("shop:handoff:0001", R"({"summary":"Login form half done; tests next","next":["finish task 1","Add login tests"],"blockers":[],"questions":["Which provider?"]})", kA);
  const auto picked = p.put("shop:handoff:0002", R"({"summary":"Notes for myself","next":[],"blockers":["waiting on review"],"questions":[]})", kA);
  p.put("shop:task:1", R"({"title":"Write the login form","status":"done","done_by":"codex-mcp-client"})", kB);
  p.put("shop:lesson:00000001", R"({"lesson":"The staging migration fails when run twice; run it once","branch":"main"})", kB);
  p.put("shop:task:5", R"({"title":"Migrate the sessions","status":"claimed"})", kA);
  // A token of the real form (a run of one letter would be a placeholder, kept).
  p.put("shop:note:deploy", "deploy with GITHUB_TOKEN=ghp_Zq7Lm2Rt9Vx4Nc8Kp3Wd6Ys1Hb5Jf0Ga2QeT from the vault", kB);
  p.put("shop:fact:db", "The pool holds 20 connections", kA, R"(["src/db.rs"])");

  // A branch where B decided otherwise, and the forks autopilot and git left behind.
  EXPECT_TRUE(p.context.db.fork("main", "feature"));
  p.put("shop:decision:db", "SQLite for the main store", kB, {}, "feature");
  p.put("shop:fact:cache", "Entries expire after 60 s", kB, R"(["src/cache.rs"])", "feature");
  EXPECT_TRUE(p.context.db.del("feature", "shop:note:colours"));
  p.put("shop:note:feature-only", "only here", kB, {}, "feature");
  EXPECT_TRUE(p.context.db.fork("main", "autopilot/main/1"));
  EXPECT_TRUE(p.context.db.fork("main", "old-feature"));
  p.put("shop:note:old-feature", "never merged", kA, {}, "old-feature");
  p.context.shared->sidecar.set_orphans("shop", {"old-feature"});

  // The board and the clients: B holds task 2 and is here; Gemini CLI held task 5 and left.
  p.lease("shop:task:2", std::string(kB), 600);
  p.lease("shop:task:5", std::string(kGone), 300);
  p.connect(kA);
  p.connect(kB, "web");
  p.context.events->left(p.connect(kGone));

  // What the clients were told: A's first note reached A, then B; A's second reached only A;
  // the lesson went out on main and on feature.
  p.brief(kA, 14, {"shop:decision:db", "shop:handoff:0001"}, "shop:handoff:0001");
  p.brief(kB, picked, {"shop:fact:a", "shop:fact:b", "shop:x", "web:task:1"}, "shop:handoff:0001");
  p.brief(kA, 16, {"shop:handoff:0002", "shop:lesson:00000001"}, "shop:handoff:0002");
  p.brief(kB, 1, {"shop:lesson:00000001", "shop:lesson:00000001"}, {}, "feature");
  p.report({"shop:fact:db"}, "stale");
  p.report({"shop:fact:db-pool"}, "fresh");
  lorimet::upkeep::sidecar::Counters counters;
  counters.lessons_served = 3;
  counters.facts_stale = 2;
  counters.claim_conflicts = 1;
  counters.handoffs_picked_up = 4;
  counters.briefings = 9;
  p.context.shared->sidecar.count("shop", kA, counters);
  p.context.shared->sidecar.fire("shop", "stale_facts", [](std::uint64_t n) { return fmt::format("shop:task:maintain-stale_facts-{}", n); });
  return p;
}

// A route's answer as compact JSON text (the graph and the export's preview included), or its
// refusal.
inline std::expected<std::string, Error> run(const Context& c, std::string_view route, std::string_view query) {
  auto got = lorimet::brain::handle(c, route, Query::parse(query));
  if (!got) return std::unexpected(got.error());
  if (auto* t = std::get_if<lorimet::brain::JsonText>(&*got)) return t->text;
  if (auto* h = std::get_if<lorimet::brain::Html>(&*got)) return h->text;
  return json::compact(std::get<json::Value>(*got));
}

// A route's JSON answer read back; a refusal fails the test.
inline json::Value answer(const Context& c, std::string_view route, std::string_view query) {
  auto got = run(c, route, query);
  EXPECT_TRUE(got.has_value()) << route << "?" << query << ": " << (got ? "" : got.error().message);
  if (!got) return nullptr;
  return json::Value::parse(*got);
}

// Compares a value with tests/brain/golden/<name> (written pretty); LORIMET_UPDATE_GOLDEN
// rewrites the file instead.
inline void golden(const json::Value& v, std::string_view name) {
  const auto path = std::filesystem::path(LORIMET_SOURCE_DIR) / "tests/brain/golden" / name;
  const std::string text = json::pretty(v) + "\n";
  if (std::getenv("LORIMET_UPDATE_GOLDEN")) lorimet_test::spit(path, text);
  EXPECT_EQ(text, lorimet_test::slurp(path)) << path;
}

}  // namespace brain_test
