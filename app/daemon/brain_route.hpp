#pragma once
// The Brain's data routes, /brain/<route>: the read-only data of the browser view, open to
// the read token as well as the daemon's. The route name is checked first (404), then the
// method (GET only, 405); the query is read and the Brain's handler runs on the blocking pool,
// in the Brain's share of it. Every answer, the refusals included, carries the Brain's page
// headers.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/brain/answer.hpp"
#include "app/brain/routes.hpp"
#include "app/daemon/http.hpp"
#include "app/daemon/pool_share.hpp"
#include "app/daemon/serve.hpp"

namespace lorimet::daemon {

namespace brain_texts {
inline constexpr std::string_view kNoRoute = "no such route\n";
inline constexpr std::string_view kGetOnly = "the Brain only answers GET: nothing here changes memory\n";
// Placeholder: why the job failed.
inline constexpr std::string_view kUnfinished = "the route did not finish: {}";
}  // namespace brain_texts

using BrainHandler = std::function<std::expected<brain::Answer, brain::Error>(
    const brain::Context& context, std::string_view route, const brain::Query& query)>;

// The route for /brain/<name>. At most PoolShare::for_busy_jobs of its jobs run at once (half
// the blocking pool's threads and a quarter of the usable cores at most, at least one); the
// rest wait their turn outside the pool. Each runs its handler on a thread of its own, niced and
// under the idle scheduling policy, so tool calls and I/O take the cores first. A
// handler's status outside 100 to 999 is answered 500, as is a handler that throws or a job
// the pool no longer takes.
Handler brain_route(const Services& services, BrainHandler handler);

// The daemon's answer with the Brain's four page headers set.
Response with_page_headers(Response answer);

// The Brain's three documents in the daemon's terms (the guard asks before any token check).
std::optional<Response> brain_static_asset(std::string_view path, std::string_view method);

// The refusal of every Brain path (/brain and all under /brain/) while the machine policy
// switches the Brain off: 403, the policy's sentence and a line feed, plain text, page headers.
// Nothing for other paths, or while the Brain is allowed.
std::optional<Response> brain_switched_off(std::string_view path);

}  // namespace lorimet::daemon
