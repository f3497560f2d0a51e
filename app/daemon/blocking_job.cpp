#include "app/daemon/blocking_job.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "support/json.hpp"

namespace lorimet::serve {

namespace {
constexpr std::string_view kPoolClosed = "the daemon is stopping";
constexpr std::string_view kThrew = "the job failed";
}  // namespace

void on_blocking_pool(const Services& services, std::function<Response()> job,
                      std::string_view unfinished, Respond respond, Response (*finish)(Response)) {
  auto fail = [unfinished, finish](std::string_view why) {
    Response r = json_response(500, support::json::Value{
                                        {"error", fmt::format(fmt::runtime(unfinished), why)}});
    return finish ? finish(std::move(r)) : r;
  };
  const bool taken = services.blocking([job = std::move(job), respond, fail, finish] {
    Response r;
    try {
      r = job();
    } catch (const std::exception& e) {
      return respond(fail(e.what()));
    } catch (...) {
      return respond(fail(kThrew));
    }
    respond(finish ? finish(std::move(r)) : std::move(r));
  });
  if (!taken) respond(fail(kPoolClosed));
}

}  // namespace lorimet::serve
