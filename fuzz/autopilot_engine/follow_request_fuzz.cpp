// Feeds arbitrary bytes, read as JSON, to the autopilot engine as `follow` requests (the action
// is set whatever the input says), on one store whose live sessions have known ids and keep
// their state from one input to the next. Every request is answered with {"notes": [...]} (the
// same notes queued on the session) or a 400 or 404 with a message; every session works on a
// branch memory has; nothing throws.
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
  std::vector<std::shared_ptr<Session>> sessions;

  World() {
    for (const char* branch : {"topic", "autopilot/main/1"}) (void)db.fork("main", branch);
    for (const char* branch : {"topic", "main"}) {
      lorimet::core::entry::Value v;
      v.value = lorimet::core::entry::Bytes(branch[0] == 't' ? "t" : "m");
      (void)db.put(branch, "k", std::move(v));
    }
    for (const char* id : {"s1", "s2"}) {
      auto s = Session::in_namespace(db, "shop");
      s->shared = shared;
      s->set_writer("claude-code");
      s->set_session_id(id);
      shared->sessions.add(s);
      sessions.push_back(s);
    }
    sessions[1]->set_branch("autopilot/main/1");
    sessions[1]->autopilot()->open = lorimet::autopilot::OpenFork{
        .fork = "autopilot/main/1", .parent = "main", .rule = "rm", .action = "rm -rf x", .tool_use_id = std::nullopt};
  }
};

std::unique_ptr<World> world;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!world || world->db.branches().size() > 64) world = std::make_unique<World>();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = lorimet::support::json_read::parse(text);
  if (!body || !body->is_object()) return 0;
  (*body)["action"] = "follow";
  for (const auto& s : world->sessions) s->autopilot()->notes.clear();

  lorimet::autopilot_engine::Engine engine{world->db, world->shared, nullptr};
  auto reply = engine.handle(*body);
  if (reply) {
    const auto notes = reply->find("notes");
    if (!reply->is_object() || reply->size() != 1 || notes == reply->end() || !notes->is_array())
      std::abort();
    for (const auto& note : *notes)
      if (!note.is_object() || !note["kind"].is_string() || !note["note"].is_string()) std::abort();
    std::size_t queued = 0;
    for (const auto& s : world->sessions) queued += s->autopilot()->notes.size();
    if (queued != notes->size()) std::abort();
  } else if ((reply.error().code != 400 && reply.error().code != 404) || reply.error().message.empty()) {
    std::abort();
  }
  for (const auto& s : world->sessions)
    if (!world->db.has_branch(s->branch())) std::abort();
  return 0;
}
