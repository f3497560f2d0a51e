#include "app/demo/script.hpp"

#include <fmt/format.h>

#include "app/demo/agent.hpp"
#include "app/demo/narration.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"

namespace lorimet::demo {

using support::json::Value;

namespace {

constexpr std::string_view kNamespace = "shop";
constexpr std::string_view kLoginChanged =
    "pub fn login(user: &str, otp: &str) -> Session {\n"
    "    // the entry point, now with a second factor\n"
    "}\n";

Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [key, value] : members) v[key] = value;
  return v;
}

Value texts(std::initializer_list<const char*> items) {
  Value v = Value::array();
  for (const char* item : items) v.push_back(item);
  return v;
}

Value task(const char* id, const char* title, std::initializer_list<const char*> depends_on) {
  Value t = object({{"id", id}, {"title", title}});
  if (depends_on.size() > 0) t["depends_on"] = texts(depends_on);
  return t;
}

Value task_action(const char* action, const char* id) {
  return object({{"action", action}, {"id", id}});
}

// Plays the steps in order; the first failure ends it, and so does a trigger.
class Player {
 public:
  Player(const Writer& out, const Options& options, const style::Style& style, const Stage& stage,
         Interrupt& interrupt)
      : out_(out), options_(options), style_(style), stage_(stage), interrupt_(interrupt) {}

  std::expected<void, std::string> play();

 private:
  using Step = std::expected<void, std::string>;

  bool stopped() const { return interrupt_.triggered(); }
  Step chapter(std::size_t index) { return narrate(out_, style_, index); }
  void wait(int ms) { pause(options_, interrupt_, std::chrono::milliseconds(ms)); }
  std::expected<demo::FakeAgent, std::string> connect(const std::string& display) {
    return demo::FakeAgent::connect(stage_.endpoint, display, kNamespace, stage_.repo);
  }
  Step call(demo::FakeAgent& agent, std::string_view tool, Value arguments) {
    if (stopped()) return {};
    Interrupt::Watch watch(interrupt_, agent.upstream());
    auto answer = agent.call(tool, std::move(arguments));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
  }

  const Writer& out_;
  const Options& options_;
  const style::Style& style_;
  const Stage& stage_;
  Interrupt& interrupt_;
};

#define LORIMET_STEP(expr)                                     \
  do {                                                         \
    if (stopped()) return {};                                  \
    if (auto step_ = (expr); !step_) return std::unexpected(std::move(step_.error())); \
  } while (0)

#define LORIMET_CONNECT(var, name)                             \
  if (stopped()) return {};                                    \
  auto var##_made = connect(name);                             \
  if (!var##_made) return std::unexpected(std::move(var##_made.error())); \
  demo::FakeAgent& var = *var##_made

std::expected<void, std::string> Player::play() {
  // Chapter 1.
  LORIMET_STEP(chapter(0));
  LORIMET_CONNECT(first, stage_.first);
  LORIMET_STEP(call(first, "lorimet_resume", Value::object()));
  wait(1600);

  // Chapter 2.
  LORIMET_STEP(chapter(1));
  LORIMET_STEP(call(first, "lorimet_put",
                    object({{"key", "shop:fact:auth-entry"},
                            {"value", "auth lives in src/auth, entry point login.rs"},
                            {"sources", texts({"src/auth/login.rs"})}})));
  wait(1200);
  LORIMET_STEP(call(
      first, "lorimet_put",
      object({{"key", "shop:decision:payments"},
              {"value", "hosted checkout: no card data on our servers; rests on fact:auth-entry"}})));
  wait(1600);

  // Chapter 3.
  LORIMET_STEP(chapter(2));
  Value tasks = Value::array();
  tasks.push_back(task("schema", "design the order schema", {}));
  tasks.push_back(task("pay", "decide payments", {}));
  tasks.push_back(task("checkout", "checkout page", {"schema"}));
  tasks.push_back(task("refunds", "refunds", {"pay", "checkout"}));
  tasks.push_back(task("tax", "EU tax", {"refunds"}));
  tasks.push_back(task("emails", "order emails", {"refunds"}));
  LORIMET_STEP(call(first, "lorimet_task", object({{"action", "plan"}, {"tasks", tasks}})));
  wait(800);
  LORIMET_STEP(call(first, "lorimet_task", task_action("claim", "schema")));
  wait(1400);
  LORIMET_STEP(call(first, "lorimet_task", task_action("done", "schema")));
  LORIMET_STEP(call(first, "lorimet_task", task_action("claim", "pay")));
  LORIMET_STEP(call(first, "lorimet_task", task_action("done", "pay")));
  wait(1600);

  // Chapter 4.
  LORIMET_STEP(chapter(3));
  LORIMET_STEP(call(first, "lorimet_fork", object({{"name", "try-refunds"}})));
  wait(700);
  LORIMET_STEP(call(first, "lorimet_put",
                    object({{"key", "shop:note:refund-cards"},
                            {"value", "store card numbers so refunds can be replayed"}})));
  wait(700);
  LORIMET_STEP(call(
      first, "lorimet_discard",
      object({{"name", "try-refunds"},
              {"lesson",
               "storing cards for refunds breaks decision:payments: no card data on our servers"}})));
  wait(1600);

  // Chapter 5.
  LORIMET_STEP(chapter(4));
  LORIMET_STEP(call(first, "lorimet_handoff",
                    object({{"summary", "checkout works, refunds next; blocked on a sandbox account"},
                            {"done", texts({"order schema", "payments decided"})},
                            {"next", texts({"refunds"})},
                            {"blockers", texts({"a sandbox account for the payment provider"})}})));
  wait(1000);
  if (stopped()) return {};
  demo::FakeAgent::disconnect(std::move(*first_made));
  wait(1200);

  // Chapter 6.
  LORIMET_STEP(chapter(5));
  LORIMET_CONNECT(second, stage_.second);
  wait(500);
  LORIMET_STEP(call(second, "lorimet_resume", Value::object()));
  wait(1800);
  LORIMET_STEP(call(second, "lorimet_task", task_action("claim", "checkout")));
  LORIMET_STEP(call(second, "lorimet_task", task_action("done", "checkout")));
  wait(600);
  LORIMET_STEP(call(second, "lorimet_task", task_action("claim", "refunds")));
  wait(1600);

  // Chapter 7.
  LORIMET_STEP(chapter(6));
  if (stopped()) return {};
  if (auto changed = support::fs::write_in_place(stage_.login, kLoginChanged); !changed)
    return std::unexpected(fmt::format("cannot change the demo's source file: {}", changed.error()));
  LORIMET_STEP(call(second, "lorimet_get", object({{"key", "shop:fact:auth-entry"}})));
  wait(1600);
  LORIMET_STEP(call(second, "lorimet_fork", object({{"name", "try-eu"}})));
  LORIMET_STEP(call(second, "lorimet_put",
                    object({{"key", "shop:decision:payments"},
                            {"value", "a European provider with its own checkout page"}})));
  LORIMET_STEP(call(second, "lorimet_checkout", object({{"name", "main"}})));
  wait(1800);

  // Chapter 8.
  LORIMET_STEP(chapter(7));
  LORIMET_CONNECT(again, stage_.first);
  wait(600);
  LORIMET_STEP(call(again, "lorimet_resume", Value::object()));
  wait(1600);
  if (stopped()) return {};
  demo::FakeAgent::disconnect(std::move(*again_made));
  demo::FakeAgent::disconnect(std::move(*second_made));

  // Chapter 9.
  LORIMET_STEP(chapter(8));
  return {};
}

#undef LORIMET_STEP
#undef LORIMET_CONNECT

}  // namespace

std::expected<void, std::string> play(const Writer& out, const Options& options,
                                      const style::Style& style, const Stage& stage,
                                      Interrupt& interrupt) {
  return Player(out, options, style, stage, interrupt).play();
}

}  // namespace lorimet::demo
