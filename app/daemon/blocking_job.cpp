#include "app/daemon/blocking_job.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/daemon/log.hpp"

namespace lorimet::daemon {

namespace {
constexpr std::string_view kThrew = "the job failed without saying why";
}  // namespace

void on_blocking_pool(const Services& services, std::function<Response()> job, JobFailed failed,
                      Respond respond, Response (*finish)(Response), Asking asking) {
  // The budget's patience runs from here, the request's arrival, and ends when its client goes.
  if (!asking.respond) asking.respond = respond;
  const bool taken = services.blocking && services.blocking([job = std::move(job), respond, failed,
                                                             answers = services.answers, finish,
                                                             asking = std::move(asking)] {
    Response r;
    std::optional<std::string> why;
    Turn turn;
    try {
      r = built_in_turn(answers, job, turn, asking);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = kThrew;
    }
    if (!why) {
      // A large answer waits here for its turn to be sent (unless it waited before it was
      // built), or is refused saying why.
      auto let = admitted(answers, std::move(r), true, std::move(turn), asking);
      if (let) return respond(std::move(*let));
      // The job itself did its work (and told the bus): only its answer is not sent.
      log_line(fmt::format("an answer was not sent: {}", let.error()));
      Response refused = json_error(503, std::move(let.error()));
      return respond(finish ? finish(std::move(refused)) : std::move(refused));
    }
    log_line(fmt::format("a request's job failed: {}; it is answered with its route's error", *why));
    respond(failed(*why));
  });
  // Refused before it ran: the client may send it again to the next daemon.
  if (!taken) respond(finish ? finish(not_run()) : not_run());
}

void on_blocking_pool(const Services& services, std::function<Response()> job,
                      std::string_view unfinished, Respond respond, Response (*finish)(Response)) {
  auto wrap = [finish](Response r) { return finish ? finish(std::move(r)) : r; };
  on_blocking_pool(
      services, [job = std::move(job), wrap] { return wrap(job()); },
      [unfinished, wrap](std::string_view why) {
        return wrap(json_error(500, fmt::format(fmt::runtime(unfinished), why)));
      },
      std::move(respond), finish);
}

}  // namespace lorimet::daemon
