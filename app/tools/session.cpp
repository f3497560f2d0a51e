// The session record: construction, accessors, setters, the joined and left announcements,
// the namespace argument and session ids.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>

#include <fmt/format.h>

#include "app/guard/secrets.hpp"
#include "app/persist/namespace.hpp"
#include "app/tools/session.hpp"
#include "support/unicode.hpp"

namespace lorimet::tools::dispatch {

namespace {

constexpr std::size_t kWriterChars = 128;
constexpr std::size_t kSessionIdChars = 64;

// Trimmed and cut to `chars` characters (never inside one); nullopt when blank.
std::optional<std::string> tidy(std::string_view text, std::size_t chars) {
  std::string trimmed = support::unicode::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(support::unicode::cut_scalars(trimmed, chars));
}

std::atomic<bool> entropy_fails{false};
std::atomic<std::uint64_t> fallback_counter{1};

}  // namespace

Session::Session(lorimet::core::db::Db store)
    : db(std::move(store)),
      shared(tools::Shared::in_memory()),
      handlers(builtin_handlers()),
      branch_(db.default_branch()),
      namespace_value_("default"),
      session_id_(new_session_id()) {}

std::shared_ptr<Session> Session::create(lorimet::core::db::Db db) {
  return std::make_shared<Session>(std::move(db));
}

std::shared_ptr<Session> Session::in_namespace(lorimet::core::db::Db db, std::string_view ns) {
  auto s = create(std::move(db));
  s->set_namespace(std::string(ns));
  return s;
}

Session::~Session() {
  support::Lock lock(joined_mutex_);
  if (events && joined_) events->left(*joined_);
}

void Session::set_branch(std::string branch) {
  support::Lock lock(branch_mutex_);
  branch_ = std::move(branch);
}

void Session::set_namespace(std::string ns) {
  support::Lock lock(namespace_mutex_);
  namespace_value_ = std::move(ns);
}

void Session::set_writer(std::string_view name) {
  // The writer name is kept with every write and shown to people: a name that looks like a
  // credential is recorded as an unnamed client. Judged whole and as kept, since the cut can
  // leave a prefix that a rule matches on its own.
  auto tidied = tidy(guard::secrets::client_name(name), kWriterChars);
  if (!tidied) return;
  tidied = guard::secrets::client_name(*tidied);
  support::Lock lock(writer_mutex_);
  writer_ = std::move(*tidied);
}

void Session::set_session_id(std::string_view id) {
  auto tidied = tidy(id, kSessionIdChars);
  if (!tidied) return;
  support::Lock lock(session_id_mutex_);
  session_id_ = std::move(*tidied);
}

std::string Session::branch() const {
  support::Lock lock(branch_mutex_);
  return branch_;
}

std::string Session::namespace_() const {
  support::Lock lock(namespace_mutex_);
  return namespace_value_;
}

std::optional<std::string> Session::writer() const {
  support::Lock lock(writer_mutex_);
  return writer_;
}

std::string Session::client() const {
  auto w = writer();
  return w ? std::move(*w) : std::string(kUnknownClient);
}

std::pair<std::string, std::string> Session::who() const {
  std::string name = client();
  support::Lock lock(session_id_mutex_);
  return {std::move(name), session_id_};
}

// The lock is taken inside the returned access and held by it, which the analysis cannot follow
// out of this function.
Locked<autopilot::SessionState> Session::autopilot() NO_THREAD_SAFETY_ANALYSIS {
  return {autopilot_mutex_, autopilot_};
}

std::unique_lock<std::mutex> Session::autopilot_step() {
  return std::unique_lock(autopilot_step_mutex_);
}

void Session::count(const upkeep::sidecar::Counters& step) { count(namespace_(), step); }

void Session::count(std::string_view project, const upkeep::sidecar::Counters& step) {
  const std::string name = client();
  shared->sidecar.count(project, name, step);
}

void Session::announce() {
  if (!events) return;
  support::Lock lock(joined_mutex_);
  if (joined_) return;
  const std::string name = client();
  const std::string ns = namespace_();
  joined_ = events->joined(name, ns);
}

Result<std::string> Session::namespace_arg(const Args& args) const {
  auto given_ns = opt_str(args, "namespace");
  if (!given_ns) return std::unexpected(given_ns.error());
  if (!*given_ns) return namespace_();
  const std::string ns(**given_ns);
  if (auto refused = persist::namespace_::refusal(ns))
    return std::unexpected(ToolError::message(std::move(*refused)));
  return ns;
}

std::string new_session_id() {
  std::array<unsigned char, 16> bytes{};
  if (!entropy_fails.load(std::memory_order_relaxed) &&
      ::getentropy(bytes.data(), bytes.size()) == 0) {
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
  }
  const std::uint64_t n = fallback_counter.fetch_add(1);
  return fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(::getpid()), n);
}

namespace for_tests {
void fail_entropy(bool fail) { entropy_fails.store(fail); }
}  // namespace for_tests

}  // namespace lorimet::tools::dispatch
