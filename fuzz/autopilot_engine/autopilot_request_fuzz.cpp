// Feeds arbitrary bytes, read as JSON, to the autopilot engine as /autopilot request bodies, on
// one store with live sessions of two clients (one of them nameless) that keeps its state from
// one input to the next. Every request is answered with an object, or a 400 (a 404 for a
// `follow` naming no live session) with a message; a session's open fork is the branch it works
// on; nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "app/autopilot/session_state.hpp"
#include "app/autopilot_engine/engine.hpp"
#include "app/tools/session.hpp"
#include "support/json_read.hpp"

namespace {

using lorimet::tools::dispatch::Session;

struct World {
  lorimet::core::db::Db db = lorimet::core::db::Db::build("main");
  std::shared_ptr<lorimet::tools::Shared> shared = lorimet::tools::Shared::in_memory();
  std::shared_ptr<lorimet::events::Events> events = std::make_shared<lorimet::events::Events>();
  lorimet::events::Subscription sub = events->subscribe();
  std::vector<std::shared_ptr<Session>> sessions;

  World() {
    for (auto [writer, ns] : {std::pair{"claude-code", "shop"}, {"claude-code", "shop"},
                              {"codex-mcp-client", "shop"}, {"claude-code", "default"}, {"", "shop"}}) {
      auto s = Session::in_namespace(db, ns);
      s->shared = shared;
      s->events = events;
      s->set_writer(writer);
      shared->sessions.add(s);
      sessions.push_back(s);
    }
  }
};

std::unique_ptr<World> world;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh world once the store has gathered many forks, so each input stays cheap.
  if (!world || world->db.branches().size() > 64) world = std::make_unique<World>();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = lorimet::support::json_read::parse(text);
  if (!body) return 0;
  lorimet::autopilot_engine::Engine engine{world->db, world->shared, world->events};
  auto reply = engine.handle(*body);
  if (reply) {
    if (!reply->is_object()) std::abort();
  } else if ((reply.error().code != 400 && reply.error().code != 404) || reply.error().message.empty()) {
    std::abort();
  }
  for (const auto& s : world->sessions) {
    std::optional<lorimet::autopilot::OpenFork> open;
    {
      auto state = s->autopilot();
      open = state->open;
      state->notes.clear();
    }
    if (open && s->branch() != open->fork) std::abort();
  }
  while (world->sub.try_next().state == lorimet::events::Subscription::State::event) {
  }
  return 0;
}
