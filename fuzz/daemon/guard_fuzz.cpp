// Feeds arbitrary requests to the request guard: the first line is the method, the second the
// target, every further line a header "name:value". Whatever comes in, the guard answers exactly
// once, leaves no request counted as in flight, and opens a route other than a view path only
// for one well-formed Authorization header carrying the daemon token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/daemon/guard.hpp"
#include "fuzz/daemon/input_lines.hpp"

using namespace lorimet::daemon;

namespace {

const std::string kToken = std::string(63, '0') + "1";
const std::string kRead = std::string(63, '0') + "2";

const Guard& guard() {
  static const Guard g = [] {
    Routes r;
    auto ok = [](Request&&, Respond respond) { respond(text(200, "routed\n")); };
    r.static_asset = [](std::string_view path, std::string_view) -> std::optional<Response> {
      if (path == "/brain/app.js") return text(200, "page\n");
      return std::nullopt;
    };
    r.brain = r.cli = r.report = r.autopilot = r.mcp = ok;
    return Guard{kToken, kRead, 8123, std::make_shared<Clock>(), StopSignal(),
                 std::make_shared<lorimet::events::Events>(), std::make_shared<Routes>(r), StopSignal()};
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in] { return lorimet_fuzz::next_line(in); };
  Request req;
  req.method = line();
  req.target = line();
  while (!in.empty()) {
    auto h = line();
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(h.substr(0, colon), h.substr(colon + 1));
  }
  const auto auth = req.all("authorization");
  // The scheme's name in any case, the token exactly.
  const bool daemon_token = auth.size() == 1 && auth[0].size() == 7 + kToken.size() &&
                            iequals(auth[0].substr(0, 7), "Bearer ") && auth[0].substr(7) == kToken;
  const bool view = is_view_path(req.path());
  int answers = 0;
  unsigned status = 0;
  std::string body;
  guard().call(std::move(req), Respond([&](Response r) {
                 ++answers;
                 status = r.status;
                 body = r.body;
               }));
  if (answers != 1) std::abort();
  if (guard().clock->busy() != 0) std::abort();
  if (status == 200 && body == "routed\n" && !view && !daemon_token) std::abort();
  return 0;
}
