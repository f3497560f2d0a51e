#pragma once
// Test fixture for the autopilot engine: a store whose journal can refuse or hold chosen records,
// the shared state with its session directory, an event bus with a subscription, and short ways
// to add named sessions, post request bodies and read what the engine left behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/autopilot_engine/engine.hpp"
#include "app/autopilot_engine/internal.hpp"
#include "core/journal.hpp"
#include "support/json.hpp"
#include "tests/common/published.hpp"
#include "tests/common/tool_session.hpp"
#include "tests/core/values.hpp"

namespace lorimet_test {

using lorimet::core::journal::Record;

// The branch a journal record changes.
inline std::string branch_of(const Record& r) {
  if (auto* c = r.get_if<Record::Commit>()) return c->branch;
  if (auto* f = r.get_if<Record::Fork>()) return f->name;
  if (auto* d = r.get_if<Record::Discard>()) return d->name;
  return r.get_if<Record::Move>()->name;
}

// A journal that keeps nothing, refuses the records `refusal` gives a text for, and holds the
// records `hold` picks until the rule is lifted.
class GateJournal : public lorimet::core::journal::Journal {
 public:
  using Refusal = std::function<std::optional<std::string>(const Record&)>;
  using Hold = std::function<bool(const Record&)>;

  std::expected<void, std::string> append(const Record& r) override {
    std::unique_lock lock(mu_);
    if (hold_ && hold_(r)) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_ || !hold_(r); });
    }
    if (refusal_)
      if (auto text = refusal_(r)) return std::unexpected(*text);
    return {};
  }

  void refuse(Refusal refusal) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(refusal);
  }
  void hold(Hold hold) {
    std::lock_guard lock(mu_);
    hold_ = std::move(hold);
    cv_.notify_all();
  }
  // Holds the creation of the branch `name`.
  void hold_fork(std::string name) {
    hold([name](const Record& r) {
      auto* f = r.get_if<Record::Fork>();
      return f && f->name == name;
    });
  }
  // Waits until `n` records have been held in all.
  void wait_held(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Refusal refusal_;
  Hold hold_;
  int held_ = 0;
};

// Public: table rows prepare the store through it.
class EngineTest : public ::testing::Test {
 public:
  using Value = lorimet::support::json::Value;
  using Session = lorimet::tools::dispatch::Session;
  using SessionPtr = std::shared_ptr<Session>;
  using Engine = lorimet::autopilot_engine::Engine;

  EngineTest() { db.set_journal(gate); }

  lorimet::core::db::Db db = lorimet::core::db::Db::build("main");
  std::shared_ptr<GateJournal> gate = std::make_shared<GateJournal>();
  std::shared_ptr<lorimet::tools::Shared> shared = lorimet::tools::Shared::in_memory();
  std::shared_ptr<lorimet::events::Events> events = std::make_shared<lorimet::events::Events>();
  lorimet::events::Subscription sub = events->subscribe();
  std::vector<SessionPtr> sessions;  // kept alive by the test

  Engine engine() { return Engine{db, shared, events}; }
  // The state view of `ns`, as the Brain and the status action read it.
  Value state_view(std::string_view ns) { return lorimet::autopilot_engine::state_view(db, *shared, ns); }

  // A live session of the daemon: its client's name (none: it never named itself), namespace
  // and branch.
  SessionPtr session(std::optional<std::string> writer = "claude-code", std::string ns = "shop",
                     std::string branch = "main") {
    auto s = Session::in_namespace(db, ns);
    s->shared = shared;
    s->events = events;
    if (writer) s->set_writer(*writer);
    s->set_branch(std::move(branch));
    shared->sessions.add(s);
    sessions.push_back(s);
    return s;
  }

  lorimet::autopilot_engine::Reply post(std::string_view body) { return engine().handle(json(body)); }
  // The reply of a request that must succeed, as compact JSON.
  std::string ok(std::string_view body) {
    auto r = post(body);
    EXPECT_TRUE(r.has_value()) << body << ": " << (r ? "" : r.error().message);
    return r ? lorimet::support::json::compact(*r) : "";
  }

  // The notes queued on a session, taken as a tool call takes them.
  std::vector<Value> notes(Session& s) {
    auto state = s.autopilot();
    return std::exchange(state->notes, {});
  }
  std::vector<std::string> note_kinds(Session& s) {
    std::vector<std::string> kinds;
    for (const Value& n : notes(s)) kinds.push_back(n["kind"].get<std::string>());
    return kinds;
  }
  std::optional<lorimet::autopilot::OpenFork> open_fork(Session& s) { return s.autopilot()->open; }

  std::vector<lorimet::events::Event> published() { return lorimet_test::published(sub); }
  std::vector<lorimet::upkeep::sidecar::JournalEntry> journal(std::string_view ns = "shop") {
    return shared->sidecar.journal_entries(ns);
  }

  void put(std::string_view branch, std::string_view key, std::string_view value) {
    ASSERT_TRUE(db.put(branch, key, val(std::string(value))))
        << branch << " " << key;
  }
  std::string get(std::string_view branch, std::string_view key) {
    auto e = db.get(branch, key);
    if (!e) return "<" + e.error().to_string() + ">";
    return *e ? (*e)->value.str() : "<absent>";
  }
  void fork(std::string_view from, std::string_view name) { ASSERT_TRUE(db.fork(from, name)) << name; }
};

}  // namespace lorimet_test
