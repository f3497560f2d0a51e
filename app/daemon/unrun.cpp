#include "app/daemon/unrun.hpp"

#include <atomic>
#include <utility>

#include "core/db.hpp"

namespace lorimet::daemon {

namespace {

namespace db = lorimet::core::db;

// What one request's work did to the store so far.
struct Ledger {
  std::atomic<bool> touched{false};  // published a change, or had one refused and perhaps kept
};

// The request a thread works for, and the thread's count of changes when that work began.
struct Scope {
  std::shared_ptr<Ledger> ledger;
  db::WritesHere base;
  const Scope* outer = nullptr;
};

thread_local const Scope* t_scope = nullptr;

bool changed_since(const Scope& scope) { return db::writes_here() != scope.base; }

// The calling thread works for `ledger`'s request while this lives.
class Working {
 public:
  explicit Working(std::shared_ptr<Ledger> ledger)
      : scope_{std::move(ledger), db::writes_here(), t_scope} {
    t_scope = &scope_;
  }
  ~Working() {
    if (scope_.ledger && changed_since(scope_)) scope_.ledger->touched.store(true);
    t_scope = scope_.outer;
  }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;

 private:
  Scope scope_;
};

// The work done so far for the request, on this thread too (an answer given by the job that
// made it, before the job is over).
bool touched(const Ledger& ledger) {
  if (ledger.touched.load()) return true;
  for (const Scope* s = t_scope; s != nullptr; s = s->outer)
    if (s->ledger.get() == &ledger && changed_since(*s)) return true;
  return false;
}

}  // namespace

std::function<void()> carried(std::function<void()> job) {
  if (t_scope == nullptr || !t_scope->ledger) return job;
  return [ledger = t_scope->ledger, job = std::move(job)] {
    Working working(ledger);
    job();
  };
}

Handler unrun_once_the_store_refuses(Handler handler, std::shared_ptr<persist::Store> store,
                                     std::function<void()> lose) {
  return [handler = std::move(handler), store = std::move(store),
          lose = std::move(lose)](Request&& request, Respond respond) {
    if (store->refusing()) {
      lose();
      return respond(not_run());
    }
    auto ledger = std::make_shared<Ledger>();
    Respond answer([store, lose, ledger, respond](Response made) {
      if (!store->refusing()) return respond(std::move(made));
      lose();
      respond(store->log_removed() || !touched(*ledger) ? not_run() : std::move(made));
    });
    // A client that goes away is gone for the route too.
    respond.on_gone(answer.leaver());
    Working working(ledger);
    handler(std::move(request), answer);
  };
}

}  // namespace lorimet::daemon
