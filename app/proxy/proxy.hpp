#pragma once
// The stdio proxy behind `lorimet mcp`: answers its MCP client from the compiled-in tables
// (set-up, tool list, prompts) without any daemon, and sends only tool calls to the shared
// daemon of the data directory over one upstream session, opened on the first call.
//
// A copy of a `Proxy` shares the upstream slot, the client name, the hash cache, the kept
// claims, the git follower and the branch its session is on with the proxy it was made from;
// the namespace, session id and root are fixed at construction: every session it opens
// presents the same namespace and session id, so no reconnect changes them.
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/autopilot/follow/follower.hpp"
#include "app/mcp/server_session.hpp"
#include "app/proxy/local_steps.hpp"
#include "app/proxy/leases.hpp"
#include "app/proxy/upstream.hpp"
#include "app/upkeep/facts.hpp"
#include "support/process.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::proxy {

// Why a connector opened no session: the text, and whether it tells the whole story (a
// stopping daemon refused the session or a message unrun, and no other daemon took over in
// time), so that it is not told as a daemon that could not be started. A text alone converts.
struct NotConnected {
  NotConnected(std::string why, bool whole = false)  // NOLINT(google-explicit-constructor)
      : why(std::move(why)), whole(whole) {}
  std::string why;
  bool whole = false;
};

// Given the identity to present, makes sure a daemon serves and opens a session with it: the
// session, or why there is none. Blocks; called from a call's own thread. `refused`, when
// given, is the record of a daemon that refused a message unrun as it stopped: the session is
// opened with the daemon that takes over, never with that one.
using Connector = std::function<std::expected<std::unique_ptr<Upstream>, NotConnected>(
    const Hello&, const std::optional<persist::lock::Endpoint>& refused)>;

// The one upstream session of a proxy behind a reader-writer lock. A reader copies the
// pointer and lets go at once; a writer holds the lock across a whole connect, so at most one
// connect runs and readers arriving meanwhile wait for the session it makes. Nobody holds the
// lock while a request is on the wire: each use runs on its own copy of the pointer.
class UpstreamSlot {
 public:
  struct Held {
    std::shared_ptr<Upstream> session;  // empty until the first connect succeeds
    // A message on this session failed after it may have reached the daemon: nothing is
    // known about the session any more, so the next use connects anew first.
    bool doubtful = false;
  };
  // Why a use has no session: the text, and whether it is the whole story, not a failed start
  // (a daemon did answer with a new session and what failed came after, or the connector said
  // so).
  struct NoSession {
    std::string why;
    bool whole = false;
  };
  using Connected = std::expected<std::shared_ptr<Upstream>, NoSession>;
  using Work = std::function<Connected(Held& held)>;

  // What the slot holds, under the read lock; "the MCP proxy is stopping" once stop() was
  // called.
  [[nodiscard]] std::expected<Held, std::string> read();
  // Runs `work` under the write lock with what the slot holds, which it may change; its
  // result, or "the MCP proxy is stopping" once stop() was called (a session made after
  // that is stopped at once and kept only to be closed).
  [[nodiscard]] Connected write(const Work& work);
  // Marks `session` doubtful when the slot still holds it.
  void doubt(const std::shared_ptr<Upstream>& session);

  // The session held now, if any, without waiting for a writer.
  std::shared_ptr<Upstream> held() const;
  // Wakes and refuses every call waiting for the lock, refuses later ones, and ends the wait
  // of every message still on the wire on a session this slot held; nothing connects
  // afterwards.
  void stop();
  bool stopping() const;

 private:
  // Whether a use would wait now: a connect is in progress.
  bool connecting() const REQUIRES(mu_) { return writing_ && !stopping_; }

  mutable support::Mutex mu_;
  std::condition_variable cv_;
  bool writing_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  Held held_ GUARDED_BY(mu_);
  // Every session the slot has held: a replaced one may still serve calls in flight.
  std::vector<std::weak_ptr<Upstream>> made_ GUARDED_BY(mu_);
};

// Whether the proxy follows git on a call: the machine policy switches autopilot off (the
// follower is left as it is), the project file is absent, unusable or switches following off
// (a started follower is reset), or following is on.
enum class Following { Blocked, Off, On };

class Proxy {
 public:
  // Reads the working directory and its repository root; cannot fail.
  // `idle_timeout_seconds`: that of the daemons the connector starts (0: none), which bounds
  // the interval of lease renewals.
  static Proxy make(Connector connector, std::string namespace_,
                    std::uint64_t idle_timeout_seconds = 0);
  // The same with the root given (for tests and for a caller that knows it).
  static Proxy make_at(Connector connector, std::string namespace_, std::filesystem::path root,
                       std::uint64_t idle_timeout_seconds = 0);

  // The branch the client's session is to be on from the start (`lorimet mcp --branch`): the
  // first session made is checked out on it before any call runs there; when the daemon
  // refuses (no such branch), the session stays on the branch sessions start on and the next
  // tool result carries a notice that says so. Called before serving.
  void start_on(std::string branch) const;

  // Namespace, the client name when one was given, and the session id.
  Hello hello() const;

  // Replaces the client name with `name` trimmed of white space; a blank name changes nothing.
  void set_client(std::string_view name);
  std::optional<std::string> client() const;

  // One `tools/call` with the client's parameters, from the request to its answer: the
  // client-side steps before it, the forward through with_retry, the steps after it. A
  // `result` that is no tool result becomes a structured result of that value; a tool that
  // failed in the daemon stays a result with `isError` true.
  [[nodiscard]] mcp::Answer call_tool(const support::json::Value& params) const;

  // The live upstream session, connecting first through the connector when there is none
  // (or the one held is doubtful); the connector's text when that fails.
  UpstreamSlot::Connected current() const;
  // A new session through the connector in place of whatever the slot holds; the old one is
  // only dropped (calls in flight finish on it). On failure the slot keeps what it held. With
  // `refused`, the new session is with a daemon other than that one (see Connector).
  UpstreamSlot::Connected reconnect(
      const std::optional<persist::lock::Endpoint>& refused = std::nullopt) const;

  using Operation = std::function<std::expected<support::json::Value, UpstreamError>(
      const std::shared_ptr<Upstream>& session)>;
  // One `tools/call` through with_retry. The branch a result reports as `current_branch` is
  // remembered: a session opened anew is put back there.
  [[nodiscard]]
  std::expected<support::json::Value, mcp::jsonrpc::ErrorObject> forward(
      const support::json::Value& params) const;
  // One upstream operation with at most one reconnect: it runs again on a new session only
  // when the daemon surely did not act on it (nothing of it was sent, the session was
  // forgotten, the token was refused, a stopping daemon refused it unrun: then the new session
  // is with the daemon that takes over), or when it `reads` only and its connection ended
  // unanswered (the daemon died under it). Every failure becomes the MCP error for the client;
  // one that may have been carried out says so, and how to look.
  [[nodiscard]]
  std::expected<support::json::Value, mcp::jsonrpc::ErrorObject> with_retry(
      const Operation& operation, bool reads = false) const;

  // The client-side steps around a forwarded call, in the order call_tool runs them.
  // Git follow, before every call: follow_as(following()). Silent; never fails the call.
  void follow() const;
  // Whether following is on for this call (the machine policy, then the project file at the
  // root); Off without a follower, which reads nothing.
  Following following() const;
  // The git step once `following` was decided. When on: a follower not started yet starts from
  // the cursor the daemon saved for the worktree (from the reflog's end without one); then an
  // observation is posted to the daemon as a follow request. Posts go out in the order the
  // observations were made, one at a time; a failed post resets the follower and drops the
  // posts queued behind it, so the next call fetches the daemon's cursor and reads those lines
  // again. No request goes through with_retry: the forward that follows reconnects.
  void follow_as(Following following) const;
  // Before a `lorimet_put`: the hashes of its sources into the working request.
  void hash_sources(support::json::Value& request) const;
  // Before a `lorimet_task`: the acceptance run of a `done`; the message of a failure ends
  // the call with a structured error.
  [[nodiscard]]
  std::expected<void, std::string> prepare_acceptance(support::json::Value& request) const;
  // After a `lorimet_task` answered as a tool result: keeping the lease of a claim.
  void keep_claimed(const support::json::Value& request, const support::json::Value& result) const;
  // After every call answered as a tool result: the fact check and its report; the result
  // as it is, or rebuilt.
  mcp::Result check_facts(support::json::Value result) const;
  // Keeps renewing a claim's lease until a renewal is not confirmed (once per task key).
  void keep_alive(const Claim& claim) const;
  // When the client has quit: kills the acceptance runs in flight (their calls then fail
  // without forwarding the done) and ends lease keeping, joining its threads.
  void stop_local_work() const;

  const std::string& namespace_() const { return namespace_value_; }
  const std::string& session() const { return session_; }
  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<UpstreamSlot>& upstream() const { return upstream_; }
  const std::shared_ptr<upkeep::facts::Hasher>& hasher() const { return hasher_; }

 private:
  struct ClientName {
    mutable support::Mutex mu;
    std::optional<std::string> name GUARDED_BY(mu);
  };
  // The git follower (none without a repository at the root) and the turns of its posts. The
  // mutex is held while the follower reads git's files and builds a request, never across a
  // request to the daemon.
  struct Follow {
    support::Mutex mu;
    std::condition_variable turn;
    std::optional<autopilot::follow::Follower> follower GUARDED_BY(mu);
    std::uint64_t next GUARDED_BY(mu) = 0;  // the number the next observation to post gets
    // The one whose post may go; those below were posted or dropped.
    std::uint64_t serving GUARDED_BY(mu) = 0;
  };

  // Where the client's session is by the daemon's last word, and what the client has still to
  // be told about it.
  struct Place {
    support::Mutex mu;
    std::optional<std::string> branch GUARDED_BY(mu);  // the last `current_branch` answered
    // `branch` is the one given at start (start_on), which no session has been put on yet.
    bool given GUARDED_BY(mu) = false;
    std::vector<std::string> notices GUARDED_BY(mu);   // owed to the next tool result
  };

  Proxy() = default;

  // Runs the connector under the write lock and puts its session in `held`. A session made
  // when a branch other than the one new sessions start on was reported (or given at start) is
  // first checked out on that branch; when the daemon refuses (the branch is gone), the session stays where it
  // started and the client is owed a notice. When the checkout cannot be sent or answered, no
  // session is made: nothing may run on a branch the client did not choose.
  UpstreamSlot::Connected connect_into(UpstreamSlot::Held& held,
                                       const std::optional<persist::lock::Endpoint>& refused =
                                           std::nullopt) const;
  // That checkout on a session just made: nothing to do, done, or refused (the notice owed);
  // the text that says why when it could not be sent or answered.
  [[nodiscard]] std::expected<void, std::string> put_back(Upstream& session) const;
  // Remembers the `current_branch` of a tool result.
  void remember_branch(const support::json::Value& result) const;
  // The notices owed to the client, joined, taking them; none when nothing is owed.
  std::optional<std::string> owed_notice() const;
  // Adds the owed notice to a tool result with structured content (and its text block); a
  // result without one leaves it owed.
  void tell(support::json::Value& result) const;

  std::shared_ptr<UpstreamSlot> upstream_;
  std::shared_ptr<const Connector> connector_;
  std::string namespace_value_;
  std::shared_ptr<ClientName> client_;
  std::string session_;
  std::filesystem::path root_;
  std::shared_ptr<upkeep::facts::Hasher> hasher_;
  std::shared_ptr<Leases> kept_;                         // the kept claims
  std::shared_ptr<support::process::Stopper> runs_;      // acceptance runs in flight
  std::shared_ptr<Follow> follow_;
  std::shared_ptr<Place> place_;
};

// The proxy's MCP front: the server information for its namespace, `initialize`,
// `tools/list`, `prompts/list`, `prompts/get`, the empty resource and completion answers, and
// `tools/call` through the proxy; everything else is the protocol session's default.
class ProxyServer : public mcp::Server {
 public:
  explicit ProxyServer(Proxy proxy) : proxy_(std::move(proxy)) {}
  mcp::ServerInfo get_info() const override;
  std::optional<mcp::Answer> handle_request(const mcp::jsonrpc::Request& request,
                                            const mcp::RequestContext& context) override;
  const Proxy& proxy() const { return proxy_; }

 private:
  Proxy proxy_;
};

// The version the proxy answers to an `initialize` settled at `settled`: every known version
// older than mcp::kNewestVersion ("2026-07-28") is kept, anything else is mcp::kDefaultVersion
// ("2025-11-25").
std::string_view negotiated(std::string_view settled);

}  // namespace lorimet::proxy
