#include "app/demo/demo.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/brain/address.hpp"
#include "app/brain/opener.hpp"
#include "app/launch/resolve.hpp"
#include "app/daemon/client/lifecycle.hpp"
#include "app/demo/agent.hpp"
#include "app/guard/policy.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/owned_fd.hpp"
#include "support/reaper.hpp"

namespace lorimet::demo {

namespace fs = std::filesystem;
using support::json::Value;
using namespace std::chrono_literals;

// ---- Interrupt --------------------------------------------------------------------------------

void Interrupt::trigger() {
  support::Lock lock(mu_);
  triggered_ = true;
  for (proxy::Upstream* session : sessions_) session->stop();
  cv_.notify_all();
}

bool Interrupt::triggered() const {
  support::Lock lock(mu_);
  return triggered_;
}

bool Interrupt::sleep(std::chrono::milliseconds ms) {
  support::Lock lock(mu_);
  return cv_.wait_for(lock.held(), ms, [this]() REQUIRES(mu_) { return triggered_; });
}

void Interrupt::wait() {
  support::Lock lock(mu_);
  cv_.wait(lock.held(), [this]() REQUIRES(mu_) { return triggered_; });
}

Interrupt::Watch::Watch(Interrupt& interrupt, proxy::Upstream& session)
    : interrupt_(interrupt), session_(session) {
  support::Lock lock(interrupt_.mu_);
  interrupt_.sessions_.insert(&session_);
  // A trigger that came just before: the call about to start must not wait for its answer.
  if (interrupt_.triggered_) session_.stop();
}

Interrupt::Watch::~Watch() {
  support::Lock lock(interrupt_.mu_);
  interrupt_.sessions_.erase(&session_);
}

// ---- Narration --------------------------------------------------------------------------------

const Chapter kChapterTable[kChapters] = {
    {"Agents are nodes too",
     "The first client connects and the engine serves its first briefing: empty, because nothing "
     "is stored yet."},
    {"A decision, and the fact it rests on",
     "The agent stores a fact tied to a file, then a decision that cites it. The edge runs from "
     "the file to the fact, and the pulse from the agent."},
    {"Coordination without an orchestrator",
     "It writes a plan and claims the first ready task. The plan is data in the store; the engine "
     "knows what is ready, what is blocked, and who holds what."},
    {"A dead end becomes a lesson",
     "The agent forks, tries storing cards for refunds, and the attempt breaks the no-card-data "
     "rule. The fork is discarded; one line survives, wired to the decision it violated."},
    {"The handoff",
     "Before stopping, the agent leaves a note: where things stand, what is next, what is "
     "blocking. It waits for someone to pick it up."},
    {"Another client picks it up",
     "The second client connects. The engine builds a briefing from the handoff, the decision, "
     "the fact and the lesson, and it claims the next task. Nobody pasted anything."},
    {"The engine notices",
     "A source file changed: the fact is stale, and the amber pulse runs from the file back to "
     "what depended on it. Then two branches disagree on one decision, and the engine flags it. "
     "It fixes nothing; it points."},
    {"A second session of the same client",
     "The next day, a fresh session of the first client resumes. Its briefing is only what "
     "changed since it last looked."},
    {"Every node is a door",
     "Drag the timeline to see the graph as it was. Search memory the way agents do. Click any "
     "node for its value, its sources, its history and what it is connected to. None of it "
     "changes anything."},
};

std::expected<void, std::string> narrate(const Writer& out, const style::Style& style,
                                         std::size_t index) {
  const Chapter& chapter = kChapterTable[index];
  std::string label = fmt::format("{}/{}", index + 1, kChapters);
  std::string title(chapter.title);
  if (style.color) {
    label = fmt::format("\x1b[38;2;28;114;147m{}\x1b[0m", label);
    title = fmt::format("\x1b[1;38;2;158;179;194m{}\x1b[0m", title);
  }
  return out(fmt::format("\n{} {}\n{}\n", label, title, chapter.text));
}

void pause(const Options& options, Interrupt& interrupt, std::chrono::milliseconds ms) {
  if (options.fast) return;
  (void)interrupt.sleep(ms);
}

// ---- The script -------------------------------------------------------------------------------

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

// ---- The command ------------------------------------------------------------------------------

std::expected<std::pair<std::string, std::string>, std::string> agent_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    std::string_view piece =
        text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    const auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (names.size() < 2) return std::unexpected("--agents needs two names, separated by a comma");
  return std::pair{std::move(names[0]), std::move(names[1])};
}

namespace {

constexpr std::string_view kLoginSeeded =
    "pub fn login(user: &str) -> Session {\n"
    "    // the entry point\n"
    "}\n";

// Where a signal handler leaves its byte for the watcher thread; -1 while none is installed.
std::atomic<int> g_wake_fd{-1};

extern "C" void on_signal(int) {
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char byte = 's';
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// SIGINT, SIGTERM and SIGHUP trigger the interrupt for as long as this lives; then the
// dispositions that were in place come back and the watcher thread is joined. When the
// handlers cannot be installed the interrupt is triggered at once.
class SignalWatch {
 public:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

  explicit SignalWatch(Interrupt& interrupt) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      interrupt.trigger();
      return;
    }
    read_.reset(ends[0]);
    write_.reset(ends[1]);
    ::fcntl(write_.get(), F_SETFL, ::fcntl(write_.get(), F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([fd = read_.get(), &interrupt] {
      for (;;) {
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 'q') return;
        interrupt.trigger();
      }
    });
    g_wake_fd.store(write_.get());
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_handler = on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      installed_[i] = ::sigaction(kSignals[i], &action, &previous_[i]) == 0;
      if (!installed_[i]) interrupt.trigger();
    }
  }

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  ~SignalWatch() {
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
    g_wake_fd.store(-1);
    if (thread_.joinable()) {
      const char quit = 'q';
      while (::write(write_.get(), &quit, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
  }

 private:
  // The pipe the signal handler writes to and the watcher thread reads from.
  support::OwnedFd read_;
  support::OwnedFd write_;
  std::array<struct sigaction, 3> previous_{};
  std::array<bool, 3> installed_{};
  std::thread thread_;
};

std::expected<fs::path, std::string> make_temp_dir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(fmt::format("cannot make a temporary directory: {}",
                                             support::os_error_text(ec.value())));
  std::string name = (base / fmt::format("{}XXXXXX", kDirPrefix)).native();
  if (::mkdtemp(name.data()) == nullptr)
    return std::unexpected(
        fmt::format("cannot make a temporary directory: {}", support::os_error_text(errno)));
  return fs::path(name);
}

// Ends a process and waits until it is gone (reaped, when it is a child handed to the reaper).
void end_process(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return;
  support::reaper::Watch process(pid);
  ::kill(pid, SIGKILL);
  (void)process.wait_gone(support::reaper::Clock::now() + 10s);
}

// This process's children whose arguments hold `--data-dir {store}`: daemons started for the
// store, whether they serve yet or not.
std::vector<pid_t> children_serving(const fs::path& store) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = support::fs::read_file(entry.path() / "stat");
    if (!stat) continue;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // After the name: the state, then the parent's id.
    unsigned long parent = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %lu", &state, &parent) != 2) continue;
    if (parent != static_cast<unsigned long>(::getpid())) continue;
    auto cmdline = support::fs::read_file(entry.path() / "cmdline");
    if (!cmdline) continue;
    std::vector<std::string_view> args;
    for (std::size_t from = 0; from < cmdline->size();) {
      const std::size_t end = std::min(cmdline->find('\0', from), cmdline->size());
      args.emplace_back(std::string_view(*cmdline).substr(from, end - from));
      from = end + 1;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--data-dir" && args[i + 1] == store.native()) {
        found.push_back(static_cast<pid_t>(std::stoul(name)));
        break;
      }
  }
  return found;
}

// Stops the daemon of `store`, whatever state a start left it in: asked to stop; then ended
// when it still holds the store, or when it is a child of ours that has not taken the store yet
// (a start that failed after spawning may come up late, over a removed directory that it would
// make again, and with no idle stop it would run on).
void stop_daemon(const fs::path& store) {
  (void)daemon::client::stop(store);
  if (const auto held = persist::lock::holder(store)) {
    std::uint32_t pid = held->pid;
    if (pid == 0 && held->endpoint) pid = held->endpoint->pid;
    end_process(static_cast<pid_t>(pid));
  }
  for (pid_t child : children_serving(store)) end_process(child);
}

class Demo {
 public:
  Demo(const Writer& out, const Options& options, const style::Style& style, fs::path dir,
       Interrupt& interrupt)
      : out_(out), options_(options), style_(style), dir_(std::move(dir)), interrupt_(interrupt) {}

  // Everything between the directory and the ending: success also when interrupted.
  std::expected<void, std::string> stage_and_play(std::pair<std::string, std::string> names);
  // The ending of every way out.
  std::expected<void, std::string> finish(std::expected<void, std::string> outcome);

 private:
  fs::path store() const { return dir_ / kStoreFolder; }
  std::expected<void, std::string> line(std::string_view text) {
    return out_(fmt::format("{}\n", text));
  }
  // Removes the daemon and the directory; the removal's error.
  std::optional<std::string> clean_up() {
    if (daemon_tried_) stop_daemon(store());
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) return support::os_error_text(ec.value());
    return std::nullopt;
  }

  const Writer& out_;
  const Options& options_;
  const style::Style& style_;
  fs::path dir_;
  Interrupt& interrupt_;
  bool daemon_tried_ = false;
};

std::expected<void, std::string> Demo::stage_and_play(std::pair<std::string, std::string> names) {
  const fs::path repo = dir_ / "repo";
  const fs::path login = repo / "src" / "auth" / "login.rs";
  {
    std::error_code ec;
    fs::create_directories(login.parent_path(), ec);
    if (!ec) fs::create_directory(store(), ec);
    if (ec)
      return std::unexpected(fmt::format("cannot set up the demo's directory: {}",
                                         support::os_error_text(ec.value())));
  }
  if (auto seeded = support::fs::write_in_place(login, kLoginSeeded); !seeded)
    return std::unexpected(fmt::format("cannot write the demo's source file: {}", seeded.error()));
  if (auto w = line(style_.dim(fmt::format("a throwaway store in {}; your own memory is not touched",
                                           style::path(dir_))));
      !w)
    return w;
  if (interrupt_.triggered()) return {};

  // No idle stop: the page stays open on this daemon, and page requests are not activity.
  // The daemon watches this process instead: whatever ends it, even a kill that leaves no
  // ending to run, the daemon notices within a quarter of a second, stops and removes the
  // directory.
  daemon_tried_ = true;
  auto endpoint = daemon::client::ensure(store(), launch::resolve(), 0,
                                         {"--demo-pid", std::to_string(::getpid())});
  if (interrupt_.triggered()) return {};
  if (!endpoint) return std::unexpected(endpoint.error().text());
  const std::optional<std::string> address = brain::url(*endpoint);
  if (!address) return std::unexpected("the daemon published no read token");
  if (auto w = line(*address); !w) return w;
  if (options_.no_open) {
    if (auto w = line(style_.dim("open that address in a browser, then watch it here")); !w)
      return w;
  } else if (auto opened = brain::open_in_browser(*address); !opened) {
    return opened;
  }
  const Stage stage{*endpoint, repo, login, std::move(names.first), std::move(names.second)};
  return play(out_, options_, style_, stage, interrupt_);
}

std::expected<void, std::string> Demo::finish(std::expected<void, std::string> outcome) {
  const bool interrupted = interrupt_.triggered();
  if (!outcome && !interrupted) {
    (void)clean_up();
    return outcome;
  }
  // The ending never waits on a line being written: a failed write is reported at the end.
  std::optional<std::string> write_error;
  const auto say = [&](std::string_view text) {
    if (write_error) return;
    if (auto w = line(text); !w) write_error = std::move(w.error());
  };
  if (!interrupted && !options_.exit) {
    say("");
    say(style_.dim("the page stays open on this store; press Ctrl+C to finish and remove it"));
    if (!write_error) interrupt_.wait();
  }
  say("");
  say(style_.dim("stopping the demo's daemon and removing its store"));
  const std::optional<std::string> removal = clean_up();
  if (write_error) return std::unexpected(std::move(*write_error));
  if (removal)
    return std::unexpected(fmt::format("the demo's directory could not be removed: {}", *removal));
  say(style_.dim("done; nothing was kept"));
  if (write_error) return std::unexpected(std::move(*write_error));
  return {};
}

}  // namespace

std::expected<void, std::string> run(const Writer& out, const Options& options,
                                     const style::Style& style) {
  if (!guard::policy::allows(guard::policy::Feature::Brain))
    return std::unexpected(guard::policy::refusal(guard::policy::Feature::Brain));
  std::pair<std::string, std::string> names;
  if (options.agents) {
    auto given = agent_names(*options.agents);
    if (!given) return std::unexpected(std::move(given.error()));
    names = std::move(*given);
  } else {
    names = demo::default_pair();
  }
  Interrupt interrupt;
  // From here on, SIGINT, SIGTERM and SIGHUP end the demo through its ending; the watch is
  // undone (dispositions restored, thread joined) when this function returns.
  SignalWatch signals(interrupt);
  auto dir = make_temp_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  Demo demo(out, options, style, std::move(*dir), interrupt);
  std::expected<void, std::string> outcome;
  try {
    outcome = demo.stage_and_play(std::move(names));
  } catch (...) {
    (void)demo.finish(std::unexpected(std::string("interrupted by an internal error")));
    throw;
  }
  return demo.finish(std::move(outcome));
}

}  // namespace lorimet::demo
