/*
 * Implements the parts of a request and a response that every route shares, the answer builders,
 * and the one-time answer behind Respond. Header lookups scan the list in order and compare names
 * without regard to case. Every copy of a Respond shares one detail::Reply. The first give marks
 * it done, runs the on_answer hook and then delivers. A client that leaves first (through leaver)
 * runs the on_gone callbacks instead. When the last copy is destroyed with no answer given, the
 * Reply's destructor gives a 500.
 */
#include "app/daemon/http.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "support/thread_safety.hpp"

namespace lorimet::daemon {

namespace json = support::json;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII A to Z are lowered; bytes outside ASCII must match exactly.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view Request::path() const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  // For example, a target of "?a=1" has an empty path and reads "/"; "/x?a=1" reads "/x".
  return t.empty() ? std::string_view("/") : t;
}

std::string_view Request::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::vector<std::string_view> Request::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.emplace_back(v);
  return out;
}

// Only the first header with a matching name is replaced; any later duplicates stay as they are.
Response& Response::set(std::string_view name, std::string value) {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) {
      v = std::move(value);
      return *this;
    }
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string too_large(std::uint64_t limit) {
  return fmt::format("the request body is larger than {} bytes", limit);
}

std::optional<std::string> unreadable_body(const Request& request) {
  if (request.body_fault) return request.body_fault;
  // A server given a limit larger than kRouteBodyLimit may read a body whole that a route must
  // still refuse.
  if (request.body.size() > kRouteBodyLimit) return too_large(kRouteBodyLimit);
  return std::nullopt;
}

std::string_view trim_ows(std::string_view v) {
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return v;
}

Response text(unsigned status, std::string message) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(message);
  return r;
}

Response json_response(unsigned status, const json::Value& value) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = json::compact(value);
  return r;
}

Response not_run() {
  Response r = text(503, std::string(kNotRunText));
  r.set(kNotRun, "stopping");
  return r;
}

Response json_error(unsigned status, std::string message) {
  return json_response(status, json::Value{{"error", std::move(message)}});
}

namespace detail {

struct Reply {
  explicit Reply(std::function<void(Response)> to) : deliver(std::move(to)) {}

  support::Mutex mutex;
  bool done GUARDED_BY(mutex) = false;
  std::function<void(Response)> deliver GUARDED_BY(mutex);
  std::function<void()> after GUARDED_BY(mutex);
  std::atomic<bool> gone{false};
  std::vector<std::function<void()>> on_gone GUARDED_BY(mutex);

  void leave() {
    std::vector<std::function<void()>> run;
    {
      support::Lock lk(mutex);
      // The exchange under the lock lets the callbacks run at most once, and never after an
      // answer.
      if (done || gone.exchange(true)) return;
      run = std::move(on_gone);
    }
    for (auto& f : run) f();
  }

  void give(Response response) {
    std::function<void(Response)> d;
    std::function<void()> a;
    {
      support::Lock lk(mutex);
      // A second answer is dropped, so the first call wins.
      if (done) return;
      done = true;
      d = std::move(deliver);
      a = std::move(after);
      // Once answered, the departure callbacks can never run.
      on_gone.clear();
    }
    // Both run outside the lock, so they may call back into this Respond without taking the mutex
    // twice.
    if (a) a();
    if (d) d(std::move(response));
  }

  ~Reply() {
    // Nobody answered: the handler dropped the request (a job that never ran, say).
    give(json_error(500, "the request did not finish: it was dropped"));
  }
};

}  // namespace detail

Respond::Respond(std::function<void(Response)> deliver)
    : reply_(std::make_shared<detail::Reply>(std::move(deliver))) {}

void Respond::operator()(Response response) const { reply_->give(std::move(response)); }

bool Respond::gone() const { return reply_->gone.load(); }

void Respond::on_gone(std::function<void()> then) const {
  {
    support::Lock lk(reply_->mutex);
    // Once answered, `then` is dropped; if the client has already gone, it runs below, outside the
    // lock.
    if (reply_->done) return;
    if (!reply_->gone.load()) {
      reply_->on_gone.push_back(std::move(then));
      return;
    }
  }
  then();
}

std::function<void()> Respond::leaver() const {
  return [weak = std::weak_ptr<detail::Reply>(reply_)] {
    // If the Reply has already been destroyed (answered 500 or otherwise), this call does nothing.
    if (auto reply = weak.lock()) reply->leave();
  };
}

void Respond::on_answer(std::function<void()> after) const {
  {
    support::Lock lk(reply_->mutex);
    if (!reply_->done) {
      // A later call replaces an earlier hook, so only one is kept.
      reply_->after = std::move(after);
      return;
    }
  }
  after();
}

}  // namespace lorimet::daemon
