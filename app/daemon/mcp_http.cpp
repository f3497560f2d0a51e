#include "app/daemon/mcp_http.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/daemon/client/daemon.hpp"
#include "app/mcp/jsonrpc.hpp"
#include "app/mcp/server.hpp"
#include "app/mcp/server_session.hpp"
#include "app/persist/lock.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::daemon {

namespace {

using Steady = std::chrono::steady_clock;

std::string lower(std::string_view v) {
  std::string s(v);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The media type of a Content-Type or Accept item, without parameters, in lower case.
std::string media_type(std::string_view item) {
  return lower(trim_ows(item.substr(0, item.find(';'))));
}

// q=0 (0, 0.0, 0.000) refuses a media range.
bool refused_by_q(std::string_view item) {
  auto semi = item.find(';');
  while (semi != std::string_view::npos) {
    item.remove_prefix(semi + 1);
    semi = item.find(';');
    auto param = lower(trim_ows(item.substr(0, semi)));
    if (!param.starts_with("q=")) continue;
    std::string_view q = std::string_view(param).substr(2);
    return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

struct Takes {
  bool json = false;
  bool events = false;
};

Takes accepted(const Request& request) {
  Takes t;
  for (auto header : request.all("accept")) {
    while (!header.empty()) {
      const auto comma = header.find(',');
      const auto item = header.substr(0, comma);
      header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
      if (refused_by_q(item)) continue;
      const auto type = media_type(item);
      if (type == "*/*") t.json = t.events = true;
      if (type == "application/json" || type == "application/*") t.json = true;
      if (type == "text/event-stream" || type == "text/*") t.events = true;
    }
  }
  return t;
}

bool json_body(const Request& request) {
  const auto types = request.all("content-type");
  return types.size() == 1 && media_type(types[0]) == "application/json";
}

Response plain(unsigned status, std::string_view message) {
  return text(status, std::string(message));
}

Response accepted_empty() {
  Response r;
  r.status = 202;
  return r;
}

// One `message` event holding the answer. The event line goes around the text in place: a
// tool result leaves room for it, so a large answer is not copied to be sent.
Response event_answer(std::string json) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  json.insert(0, "event: message\ndata: ");
  json += "\n\n";
  r.body = std::move(json);
  return r;
}

// A JSON-RPC message already written as JSON text.
Response json_answer(unsigned status, std::string json) {
  auto r = text(status, std::move(json));
  r.set("content-type", "application/json");
  return r;
}

// 32 hex digits: half of a token's 32 random bytes.
std::optional<std::string> new_session_id() {
  auto token = persist::lock::new_token();
  if (!token) return std::nullopt;
  return token->substr(0, 32);
}

constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

}  // namespace

// One MCP session: its protocol state, its clock, and its one stream.
struct Live {
  explicit Live(std::string id_, std::shared_ptr<mcp::ServerSession> protocol_, std::int64_t now)
      : id(std::move(id_)), last(now), protocol(std::move(protocol_)) {}

  const std::string id;
  std::atomic<std::int64_t> last;  // milliseconds on the service's clock of the last request
  std::atomic<int> busy{0};        // requests being answered (they hold the session up)

  support::Mutex mutex;
  std::shared_ptr<mcp::ServerSession> protocol GUARDED_BY(mutex);  // released when the session ends
  bool ended GUARDED_BY(mutex) = false;
  bool streaming GUARDED_BY(mutex) = false;
  std::uint64_t beats GUARDED_BY(mutex) = 0;  // heartbeats so far
  std::function<void()> waker GUARDED_BY(mutex);

  std::shared_ptr<mcp::ServerSession> server() {
    support::Lock lock(mutex);
    return protocol;
  }

  // Marks the session ended, wakes its stream and lets go of the server object (the tool
  // session's "disconnected" follows once no request still holds it).
  void end() {
    std::function<void()> wake;
    std::shared_ptr<mcp::ServerSession> gone;
    {
      support::Lock lock(mutex);
      ended = true;
      wake = waker;
      gone = std::move(protocol);
    }
    if (wake) wake();
  }

  void beat() {
    std::function<void()> wake;
    {
      support::Lock lock(mutex);
      if (!streaming) return;
      ++beats;
      wake = waker;
    }
    if (wake) wake();
  }
};

namespace {

// The stream a GET opens: keep-alive comments until the session ends or the daemon stops.
class SessionStream final : public BodyStream {
 public:
  SessionStream(std::shared_ptr<Live> live, StopSignal stop) : live_(std::move(live)), stop_(std::move(stop)) {}

  ~SessionStream() override {
    if (stop_hook_) stop_.forget(stop_hook_);
    support::Lock lock(live_->mutex);
    live_->streaming = false;
    live_->waker = nullptr;
  }

  Pull pull(std::string& out) override {
    if (stop_.fired()) return Pull::end;
    support::Lock lock(live_->mutex);
    if (live_->ended) return Pull::end;
    if (!primed_ || sent_ < live_->beats) {
      primed_ = true;
      sent_ = live_->beats;
      out = kKeepAlive;
      return Pull::piece;
    }
    return Pull::wait;
  }

  void set_waker(std::function<void()> waker) override {
    {
      support::Lock lock(live_->mutex);
      live_->waker = waker;
    }
    stop_hook_ = stop_.on_fire(std::move(waker));
  }

 private:
  std::shared_ptr<Live> live_;
  StopSignal stop_;
  std::uint64_t stop_hook_ = 0;
  bool primed_ = false;  // the first comment goes out at once, so the client sees the stream
  std::uint64_t sent_ = 0;
};

}  // namespace

struct McpService::Core : std::enable_shared_from_this<McpService::Core> {
  SessionFactory factory;
  std::function<bool(std::function<void()>)> blocking;
  StopSignal stop;
  McpOptions options;
  Steady::time_point start = Steady::now();

  mutable support::Mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Live>> table GUARDED_BY(mutex);

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
  }

  bool expired(const Live& live, std::int64_t at) const {
    return live.busy.load() == 0 && at - live.last.load() >= options.keep_alive.count();
  }

  // The live session of that id, touched; nothing when unknown or expired (then removed).
  std::shared_ptr<Live> find(const std::string& id) {
    std::shared_ptr<Live> gone;
    {
      support::Lock lock(mutex);
      auto it = table.find(id);
      if (it == table.end()) return nullptr;
      const auto at = now();
      if (!expired(*it->second, at)) {
        it->second->last.store(at);
        return it->second;
      }
      gone = std::move(it->second);
      table.erase(it);
    }
    gone->end();
    return nullptr;
  }

  // Enters a new session, ending the one idle longest when the table is full.
  void insert(std::shared_ptr<Live> live) {
    std::shared_ptr<Live> evicted;
    {
      support::Lock lock(mutex);
      if (table.size() >= std::max<std::size_t>(1, options.max_sessions)) {
        auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
          return a.second->last.load() < b.second->last.load();
        });
        evicted = std::move(oldest->second);
        table.erase(oldest);
      }
      table.emplace(live->id, std::move(live));
    }
    if (evicted) evicted->end();
  }

  std::shared_ptr<Live> remove(const std::string& id) {
    std::shared_ptr<Live> live;
    {
      support::Lock lock(mutex);
      auto it = table.find(id);
      if (it == table.end()) return nullptr;
      live = std::move(it->second);
      table.erase(it);
    }
    live->end();
    return live;
  }

  // Ends the expired sessions, or all of them; wakes the open streams for a heartbeat.
  void sweep(bool all, bool heartbeat) {
    std::vector<std::shared_ptr<Live>> ended, beating;
    {
      support::Lock lock(mutex);
      const auto at = now();
      for (auto it = table.begin(); it != table.end();) {
        if (all || expired(*it->second, at)) {
          ended.push_back(std::move(it->second));
          it = table.erase(it);
        } else {
          if (heartbeat) beating.push_back(it->second);
          ++it;
        }
      }
    }
    for (auto& live : ended) live->end();
    for (auto& live : beating) live->beat();
  }

  void post(Request&& request, const Respond& respond);

  // An answer to `message` (a request), admitted by the answer budget: a large one waits its
  // turn; one refused is answered with its error instead, in the same form (`event`: an event
  // stream's message, else plain JSON). `here`: made on the I/O thread, which never waits.
  // `turn`: what the call's build took before it made the answer (built_in_turn, serve.hpp). A
  // listing refused for its size, or an answer over what a client reads, is -32603 saying so.
  Response admitted_answer(const mcp::jsonrpc::Message& message, std::string answer, bool event,
                           bool here, Turn turn, const Asking& asking) const {
    auto made = [event](std::string json) {
      return event ? event_answer(std::move(json)) : json_answer(200, std::move(json));
    };
    // In the words a client's own refusal uses, with nothing before them.
    auto refused = [&](std::string why) {
      return made(mcp::jsonrpc::encode_error(
          std::get<mcp::jsonrpc::Request>(message).id,
          mcp::jsonrpc::ErrorObject{mcp::jsonrpc::code::internal_error, std::move(why), std::nullopt}));
    };
    if (turn.too_large) return refused(asking.too_large);
    auto let = admitted(options.answers, made(std::move(answer)), !here, std::move(turn), asking);
    if (let) return std::move(*let);
    return refused(std::move(let.error()));
  }

  // What the answer budget knows of a call from `respond`'s client, which arrived now: a tool's
  // result carries what it lists twice (its text and its structured content).
  static Asking asking_of(const Respond& respond) {
    Asking a;
    a.respond = respond;
    a.copies = 2;
    a.too_large = client::Daemon::too_large_for_tool();
    return a;
  }
};

struct McpService::Reaper {
  support::Mutex mutex;
  std::condition_variable cv;
  bool quit GUARDED_BY(mutex) = false;
  std::thread thread;
};

McpService::McpService(SessionFactory factory, std::function<bool(std::function<void()>)> blocking,
                       StopSignal stop, McpOptions options)
    : core_(std::make_shared<Core>()), reaper_(std::make_unique<Reaper>()) {
  core_->factory = std::move(factory);
  core_->blocking = std::move(blocking);
  core_->stop = std::move(stop);
  core_->options = options;
  reaper_->thread = std::thread([this] { reap(); });
}

McpService::~McpService() {
  {
    support::Lock lock(reaper_->mutex);
    reaper_->quit = true;
  }
  reaper_->cv.notify_all();
  reaper_->thread.join();
  core_->sweep(true, false);
}

void McpService::reap() {
  // Often enough that an expired session is removed soon after its time, and streams get their
  // heartbeat roughly on time.
  const auto tick = core_->options.reap_every.count() > 0
                        ? core_->options.reap_every
                        : std::clamp(core_->options.keep_alive / 4, std::chrono::milliseconds(50),
                                     std::chrono::milliseconds(1000));
  auto next_beat = Steady::now() + core_->options.heartbeat;
  support::Lock lock(reaper_->mutex);
  while (!reaper_->quit) {
    reaper_->cv.wait_for(lock.held(), tick, [this]() REQUIRES(reaper_->mutex) { return reaper_->quit; });
    if (reaper_->quit) break;
    lock.unlock();
    const bool beat = Steady::now() >= next_beat;
    if (beat) next_beat = Steady::now() + core_->options.heartbeat;
    core_->sweep(false, beat);
    lock.lock();
  }
}

std::size_t McpService::sessions() const {
  support::Lock lock(core_->mutex);
  return core_->table.size();
}

void McpService::Core::post(Request&& request, const Respond& respond) {
  if (const auto takes = accepted(request); !takes.json || !takes.events)
    return respond(plain(406, mcp_texts::kAcceptPost));
  if (!json_body(request)) return respond(plain(415, mcp_texts::kContentType));
  if (request.body.size() > options.max_body)
    return respond(text(413, too_large(options.max_body) + "\n"));

  auto message = mcp::jsonrpc::decode(request.body);
  if (!message) {
    const auto& refusal = message.error();
    if (!refusal.answer) return respond(accepted_empty());
    return respond(json_answer(
        400, mcp::jsonrpc::encode_error(refusal.answer->id, refusal.answer->error)));
  }
  const bool is_request = std::holds_alternative<mcp::jsonrpc::Request>(*message);

  const auto ids = request.all("mcp-session-id");
  if (ids.size() > 1) return respond(plain(400, mcp_texts::kSessionHeader));

  if (!ids.empty()) {
    auto live = find(std::string(ids[0]));
    auto protocol = live ? live->server() : nullptr;
    if (!protocol) return respond(plain(404, mcp_texts::kNoSession));
    if (!is_request) {
      // Notifications and the peer's answers only touch the session's own state.
      protocol->receive(*message);
      return respond(accepted_empty());
    }
    const bool here = options.at_once && options.at_once(std::get<mcp::jsonrpc::Request>(*message));
    live->busy.fetch_add(1);
    auto answer_it = [self = shared_from_this(), live, protocol, message = std::move(*message),
                      respond, here, asking = asking_of(respond)]() mutable {
      // On the I/O thread nothing waits: no turns there.
      Turn turn;
      auto answer = here ? protocol->receive(message)
                         : built_in_turn(self->options.answers, [&] { return protocol->receive(message); }, turn,
                                         asking);
      live->last.store(self->now());
      live->busy.fetch_sub(1);
      respond(answer ? self->admitted_answer(message, std::move(*answer), true, here, std::move(turn), asking)
                     : accepted_empty());
    };
    if (here) return answer_it();
    const bool queued = blocking(std::move(answer_it));
    // A job the pool refused never ran: the count goes back, and the client may send it again.
    if (!queued) {
      live->busy.fetch_sub(1);
      respond(not_run());
    }
    return;
  }

  if (!is_request) return respond(accepted_empty());
  const auto& call = std::get<mcp::jsonrpc::Request>(*message);
  if (call.method == "initialize") {
    const bool queued = blocking([self = shared_from_this(), message = std::move(*message), respond]() mutable {
      auto protocol = std::make_shared<mcp::ServerSession>(self->factory());
      auto answer = protocol->receive(message);
      if (!answer) return respond(accepted_empty());
      if (!protocol->initialized()) return respond(event_answer(std::move(*answer)));
      auto id = new_session_id();
      if (!id)
        return respond(json_answer(500, mcp::jsonrpc::encode_error(
                                            std::get<mcp::jsonrpc::Request>(message).id,
                                            mcp::jsonrpc::internal_error("no session id could be made"))));
      self->insert(std::make_shared<Live>(*id, std::move(protocol), self->now()));
      auto r = event_answer(std::move(*answer));
      r.headers.emplace_back("mcp-session-id", *id);
      respond(std::move(r));
    });
    if (!queued) respond(not_run());
    return;
  }
  // Outside a session: a fresh server object, nothing kept, a plain JSON answer.
  const bool queued = blocking([self = shared_from_this(), message = std::move(*message), respond,
                                asking = asking_of(respond)]() mutable {
    auto server = self->factory();
    Turn turn;
    auto answer = built_in_turn(
        self->options.answers, [&] { return mcp::ServerSession::stateless(*server, message); }, turn, asking);
    respond(answer ? self->admitted_answer(message, std::move(*answer), false, false, std::move(turn), asking)
                   : accepted_empty());
  });
  if (!queued) respond(not_run());
}

void McpService::handle(Request&& request, Respond respond) {
  auto& core = *core_;
  const std::string& method = request.method;
  if (method != "POST" && method != "GET" && method != "DELETE") {
    auto r = plain(405, mcp_texts::kMethod);
    r.set("allow", "GET, POST, DELETE");
    return respond(std::move(r));
  }
  for (auto version : request.all("mcp-protocol-version")) {
    const auto v = trim_ows(version);
    if (std::find(mcp::kProtocolVersions.begin(), mcp::kProtocolVersions.end(), v) ==
        mcp::kProtocolVersions.end())
      return respond(plain(400, fmt::format(mcp_texts::kVersion, v)));
  }
  // The pool's jobs hold the core, not the service: the service may go while they finish.
  if (method == "POST") return core.post(std::move(request), respond);

  if (method == "GET" && !accepted(request).events) return respond(plain(406, mcp_texts::kAcceptGet));
  const auto ids = request.all("mcp-session-id");
  if (ids.empty()) return respond(plain(400, mcp_texts::kSessionRequired));
  if (ids.size() > 1) return respond(plain(400, mcp_texts::kSessionHeader));
  const std::string id(ids[0]);

  if (method == "DELETE") {
    if (!core.find(id) || !core.remove(id)) return respond(plain(404, mcp_texts::kNoSession));
    Response r;
    r.status = 200;
    return respond(std::move(r));
  }

  auto live = core.find(id);
  if (!live) return respond(plain(404, mcp_texts::kNoSession));
  {
    support::Lock lock(live->mutex);
    if (live->ended) return respond(plain(404, mcp_texts::kNoSession));
    if (live->streaming) return respond(plain(409, mcp_texts::kStreamOpen));
    live->streaming = true;
  }
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  r.stream = std::make_shared<SessionStream>(std::move(live), core.stop);
  respond(std::move(r));
}

Handler mcp_route(const Services& services) {
  McpOptions options;
  // Capped where a longer time makes no difference, so the clock arithmetic cannot overflow.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 50;
  options.keep_alive = std::chrono::milliseconds(
      std::min(kLongest, seconds_to_ms(std::max<std::uint64_t>(1, services.session_timeout))));
  options.at_once = mcp::answers_at_once;
  options.answers = services.answers;
  auto service = std::make_shared<McpService>(session_factory(services), services.blocking, services.stop,
                                              options);
  return [service](Request&& request, Respond respond) { service->handle(std::move(request), std::move(respond)); };
}

}  // namespace lorimet::daemon
