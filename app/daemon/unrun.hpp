#pragma once
// Requests left unrun by a store that takes no more writes. Once the store refuses (its log
// removed, its directory removed or replaced, its log broken by a failed write that could not be
// undone), the daemon stops, and every answer it still owes is not_run() (503, for its client to
// send the request to the next daemon) unless something of the request may have taken effect
// where that daemon reads: one of its changes was published, or the log refused one without
// keeping it out (it may come back at the next open). A log removed takes everything this daemon
// ever wrote with it, so then every answer is not_run(). The daemon hears of it first (`lose`):
// it withdraws its endpoint before the first such answer goes out, so a client that looks again
// does not find it.
//
// A request's work runs on the thread that hands it to its route and on the blocking pool:
// carried() takes the request the calling thread works for along with a job, so that what the
// job changes counts to that request.
#include <functional>
#include <memory>

#include "app/daemon/http.hpp"
#include "app/persist/store.hpp"

namespace lorimet::daemon {

// `job`, to be run (on another thread) as part of the request the calling thread works for now,
// if any.
std::function<void()> carried(std::function<void()> job);

// The route `handler`, answering as above. `lose` is called before every answer the store's
// refusal decides (any thread, perhaps many times); it must have withdrawn the endpoint when it
// returns.
Handler unrun_once_the_store_refuses(Handler handler, std::shared_ptr<persist::Store> store,
                                     std::function<void()> lose);

}  // namespace lorimet::daemon
