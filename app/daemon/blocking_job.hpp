#pragma once
// Runs a route's work on the daemon's blocking pool and answers with what it made. A job that
// throws, or one the pool no longer takes (the daemon is stopping), is answered 500 with the
// route's own "did not finish" text, its placeholder saying what happened.
#include <functional>
#include <string_view>

#include "app/daemon/http.hpp"
#include "app/daemon/serve.hpp"

namespace lorimet::serve {

// `unfinished` holds one placeholder; `finish`, when given, wraps every answer (the Brain's
// page headers).
void on_blocking_pool(const Services& services, std::function<Response()> job,
                      std::string_view unfinished, Respond respond,
                      Response (*finish)(Response) = nullptr);

}  // namespace lorimet::serve
