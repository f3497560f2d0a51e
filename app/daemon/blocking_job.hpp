#pragma once
// Runs a route's work on the daemon's blocking pool and answers with what it made. A job that
// throws is answered by the route's own failure, given a text saying what happened; one the
// pool no longer takes (the daemon is stopping) is answered not_run(): it never ran. A large
// answer is admitted by the services' answer budget before it goes: it waits its turn, or is
// answered 503 {"error": the budget's refusal} (the job's work stands, only its answer is not
// sent).
#include <functional>
#include <string_view>

#include "app/daemon/http.hpp"
#include "app/daemon/serve.hpp"

namespace lorimet::daemon {

// The answer when the job did not finish; `why` is what the exception said, or why it never ran.
using JobFailed = std::function<Response(std::string_view why)>;

// `failed` runs on the pool when the job throws; `finish`, when given, wraps the not_run()
// answer of a job the pool did not take. `asking`: what the answer budget knows of the request
// (serve.hpp), its client `respond`'s when it names none; an answer whose client went away is
// dropped unsent.
void on_blocking_pool(const Services& services, std::function<Response()> job, JobFailed failed,
                      Respond respond, Response (*finish)(Response) = nullptr, Asking asking = {});

// The common form: a failure is answered 500 with {"error": the route's "did not finish" text},
// `unfinished` holding one placeholder for why; `finish`, when given, wraps every answer (the
// Brain's page headers).
void on_blocking_pool(const Services& services, std::function<Response()> job,
                      std::string_view unfinished, Respond respond,
                      Response (*finish)(Response) = nullptr);

}  // namespace lorimet::daemon
