#include "app/daemon/brain_route.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "app/daemon/blocking_job.hpp"
#include "app/guard/policy.hpp"

namespace lorimet::daemon {

namespace json = support::json;

namespace {

Response from_brain(brain::Response r) {
  Response out;
  out.status = r.status;
  out.headers = std::move(r.headers);
  out.body = std::move(r.body);
  return out;
}

Response answer(std::expected<brain::Answer, brain::Error> got) {
  if (!got) {
    const unsigned status = got.error().status;
    // A status HTTP cannot carry is the handler's fault, not the client's.
    return json_error(status >= 100 && status <= 999 ? status : 500, std::move(got.error().message));
  }
  if (auto* html = std::get_if<brain::Html>(&*got))
    return from_brain(brain::html_response(std::move(html->text)));
  if (auto* written = std::get_if<brain::JsonText>(&*got)) {
    Response r = json_response(200, nullptr);
    r.body = std::move(written->text);
    return r;
  }
  return json_response(200, std::get<json::Value>(*got));
}

bool brain_path(std::string_view path) { return path == "/brain" || path.starts_with("/brain/"); }

// How much nicer than the daemon the Brain's work runs.
constexpr int kBrainNiceness = 10;

// Runs `work` on a thread of its own, niced by kBrainNiceness and under the idle scheduling
// policy, and waits for it; what it throws is thrown here. A graph build keeps a core busy for
// hundreds of milliseconds. Niceness alone does not stop the kernel from letting the build's
// time slice run out before a tool call's thread (or an I/O thread) that wakes on that core
// gets it; under the idle policy the build gives its core up the moment a normal thread wakes
// there, and the kernel counts that core as free when it places one. The niceness is what is
// left where the system refuses the policy. Both are the thread's own, and a thread cannot undo
// them without privilege, so the pool's thread stays as it was and waits, still counted in the
// Brain's share. When no thread can be started the work runs here, at the daemon's priority.
Response at_lower_priority(const std::function<Response()>& work) {
  std::optional<Response> made;
  std::exception_ptr failed;
  try {
    std::thread([&] {
      errno = 0;
      const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      // Both are hints: refused, the work runs the same at the usual priority.
      if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), now + kBrainNiceness);
      const sched_param none{};
      (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
      try {
        made = work();
      } catch (...) {
        failed = std::current_exception();
      }
    }).join();
  } catch (const std::system_error&) {
    return work();
  }
  if (failed) std::rethrow_exception(failed);
  return std::move(*made);
}

}  // namespace

Response with_page_headers(Response answer) {
  for (const auto& [name, value] : brain::kPageHeaders) answer.set(name, std::string(value));
  return answer;
}

std::optional<Response> brain_static_asset(std::string_view path, std::string_view method) {
  auto page = brain::static_asset(path, method);
  if (!page) return std::nullopt;
  return from_brain(std::move(*page));
}

std::optional<Response> brain_switched_off(std::string_view path) {
  if (!brain_path(path) || guard::policy::allows(guard::policy::Feature::Brain)) return std::nullopt;
  return with_page_headers(text(403, guard::policy::refusal(guard::policy::Feature::Brain) + "\n"));
}

Handler brain_route(const Services& services, BrainHandler handler) {
  auto share = std::make_shared<PoolShare>(PoolShare::for_busy_jobs(services.blocking_threads, services.usable_cores));
  return [services, handler = std::move(handler), share](Request&& request, Respond respond) {
    // The name before the method: a POST to an unknown name is a 404.
    std::string_view route = request.path();
    route.remove_prefix(std::min(route.size(), std::string_view("/brain/").size()));
    if (std::ranges::find(brain::kDataRoutes, route) == brain::kDataRoutes.end())
      return respond(with_page_headers(text(404, std::string(brain_texts::kNoRoute))));
    if (request.method != "GET")
      return respond(with_page_headers(text(405, std::string(brain_texts::kGetOnly))));
    share->enter([services, handler, respond, route = std::string(route),
                  query = brain::Query::parse(request.query())](PoolShare::Place place) {
      on_blocking_pool(
          services,
          [handler, route, query, place = std::move(place),
           context = brain::Context{services.db, services.events, services.shared, services.port}]() {
            return at_lower_priority([&] { return answer(handler(context, route, query)); });
          },
          brain_texts::kUnfinished, respond, with_page_headers);
    });
  };
}

}  // namespace lorimet::daemon
