// Settling forks when the protected step has ended: merged back when it worked, discarded with a
// lesson on its parent when it failed, kept for a person when nothing judged it.
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/autopilot/forks.hpp"
#include "app/autopilot_engine/engine.hpp"
#include "app/autopilot_engine/internal.hpp"
#include "app/autopilot_engine/texts.hpp"
#include "app/guard/secrets.hpp"
#include "app/upkeep/lessons.hpp"
#include "core/merge.hpp"
#include "support/fill.hpp"
#include "support/json_lenient.hpp"
#include "support/unicode.hpp"

namespace lorimet::autopilot_engine {

using support::fill;

namespace json = support::json;
namespace lenient = support::json::lenient;
namespace unicode = support::unicode;
using lorimet::core::error::Error;
using tools::dispatch::Session;

namespace {

constexpr std::size_t kLessonCheckChars = 60;
constexpr std::size_t kLessonLastLineChars = 100;

json::Value settled_note(std::string_view fork, std::string_view result) {
  json::Value note = json::Value::object();
  note["kind"] = "settled";
  note["fork"] = fork;
  note["result"] = result;
  return note;
}

json::Value settle_result(std::string_view fork, std::string_view result) {
  json::Value out = json::Value::object();
  out["fork"] = fork;
  out["result"] = result;
  return out;
}

json::Value key_array(const std::vector<std::string>& keys) {
  json::Value out = json::Value::array();
  for (const std::string& key : keys) out.push_back(key);
  return out;
}

// The lesson parts taken from the verdict; `with_last_line` false leaves out the output line, the
// one part that quotes the step's own output.
std::string compose_lesson(const autopilot::OpenFork& fork, const json::Value& request, bool with_last_line) {
  std::string out = fill(texts::kLessonHead, fork.action, fork.rule);
  if (auto check = lenient::text_if(lenient::member(request, "check")))
    out += fill(texts::kLessonCheck, unicode::cut_scalars(autopilot::clip_action(*check), kLessonCheckChars));
  if (lenient::flag(lenient::member(request, "timed_out"))) {
    out += texts::kLessonTimedOut;
    if (auto seconds = optional_count(request, "timeout_seconds"))
      out += fill(texts::kLessonAfter, *seconds);
  } else if (const json::Value* code = json::find_member(request, "exit_code")) {
    if (code->is_number_integer() && !code->is_number_unsigned())
      out += fill(texts::kLessonExit, code->get<std::int64_t>());
    else if (code->is_number_unsigned() &&
             code->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      out += fill(texts::kLessonExit, code->get<std::uint64_t>());
  }
  if (with_last_line) {
    if (auto line = lenient::text_if(lenient::member(request, "last_line"))) {
      const std::string words = unicode::fold_white_space(*line);
      if (!words.empty())
        out += fill(texts::kLessonLastLine, unicode::cut_scalars(words, kLessonLastLineChars));
    }
  }
  return out;
}

// The lesson as it may be stored: tidied, and passed by the credential rules. A step's output
// line can hold a token; without it the lesson is tried again, and when even that is refused
// nothing is written.
std::expected<std::string, std::string> admissible_lesson(const autopilot::OpenFork& fork,
                                                          const json::Value& request,
                                                          std::string& shown) {
  std::optional<std::string> refusal;
  for (bool with_last_line : {true, false}) {
    auto tidied = upkeep::lessons::tidy(compose_lesson(fork, request, with_last_line));
    if (!tidied) return std::unexpected(std::move(tidied.error()));
    shown = *tidied;
    auto refused = guard::secrets::check("lesson", *tidied, guard::secrets::Allow{});
    if (!refused) return std::move(*tidied);
    refusal = refused->text();
  }
  return std::unexpected(std::move(*refusal));
}

// Moves every live session that works on `fork` to `target`.
void move_off(tools::Shared& shared, std::string_view fork, std::string_view target) {
  for (const SessionPtr& session : shared.sessions.live())
    if (session->branch() == fork) session->set_branch(std::string(target));
}

// Settles one open fork of `session` by `outcome` ("passed", "failed", anything else as
// "none"), reading the verdict members of `request`. Never fails: what went wrong is in the
// result, the session's note, the events and the journal.
json::Value settle_one(Engine& engine, Session& session, std::string_view ns,
                       const autopilot::OpenFork& open_fork, std::string_view outcome,
                       const json::Value& request) {
  lorimet::core::db::Db& db = engine.db;
  const std::string& fork = open_fork.fork;
  const std::string target = db.has_branch(open_fork.parent) ? open_fork.parent : db.default_branch();

  if (!db.has_branch(fork)) {
    json::Value note = settled_note(fork, "gone");
    note["note"] = fill(texts::kGone, fork);
    queue_note(session, std::move(note));
    if (session.branch() == fork) session.set_branch(target);
    return settle_result(fork, "gone");
  }
  const std::string route = fill(texts::kRoute, fork, target);

  if (outcome == "passed") {
    auto merged = db.merge(fork, target, lorimet::core::merge::MergePolicy::Fail);
    if (merged) {
      (void)db.discard(fork);  // merged already: a fork that stays is only a kept fork
      move_off(*engine.shared, fork, target);
      const auto check = lenient::text_if(lenient::member(request, "check"));
      const std::string label =
          check ? fill(texts::kCheckPassed, autopilot::clip_action(*check)) : std::string(texts::kExitZero);
      const std::string message = fill(texts::kMerged, open_fork.action, label, fork, target);
      event(engine, ns, "merge", route, label, true);
      journal(engine, ns, "merged", target, message);
      json::Value note = settled_note(fork, "merged");
      note["into"] = target;
      note["note"] = message;
      queue_note(session, std::move(note));
      json::Value out = settle_result(fork, "merged");
      out["into"] = target;
      return out;
    }
    if (const auto* conflict = merged.error().get_if<Error::MergeConflict>()) {
      const std::string message =
          fill(texts::kConflict, open_fork.action, fork, target, conflict_list(conflict->keys));
      event(engine, ns, "autopilot", route, fill(texts::kConflictEvent, fork, target), false);
      journal(engine, ns, "conflict", fork, message);
      json::Value note = settled_note(fork, "conflict");
      note["conflicts"] = key_array(conflict->keys);
      note["note"] = message;
      note["hint"] = fill(texts::kConflictHint, fork, target);
      queue_note(session, std::move(note));
      json::Value out = settle_result(fork, "conflict");
      out["conflicts"] = key_array(conflict->keys);
      return out;
    }
    const std::string error = merged.error().to_string();
    event(engine, ns, "merge", route, std::nullopt, false);
    json::Value note = settled_note(fork, "error");
    note["note"] = fill(texts::kMergeFailed, fork, target, error);
    queue_note(session, std::move(note));
    json::Value out = settle_result(fork, "error");
    out["error"] = error;
    return out;
  }

  if (outcome == "failed") {
    // The lesson first: recording it reads the fork's origin and its commits.
    std::string lesson;
    auto admitted = admissible_lesson(open_fork, request, lesson);
    std::optional<std::string> lesson_key;
    std::optional<std::string> unwritten;
    if (admitted) {
      auto recorded = upkeep::lessons::record(db, fork, *admitted, ns, texts::kWriter);
      if (recorded) {
        lesson_key = recorded->key;
        engine.shared->sidecar.count(ns, texts::kWriter, upkeep::sidecar::Counters{.lessons_recorded = 1});
        events::Event e = events::Event::about(texts::kWriter, ns);
        e.operation = "lesson";
        e.key = recorded->key;
        e.branch = recorded->branch;
        publish(engine, std::move(e));
      } else {
        unwritten = recorded.error().to_string();
      }
    } else {
      unwritten = std::move(admitted.error());
    }
    if (unwritten) event(engine, ns, "lesson", target, fill(texts::kLessonUnwritten, *unwritten), false);

    auto discarded = db.discard(fork);
    move_off(*engine.shared, fork, target);
    std::string message;
    if (!discarded)
      message = fill(texts::kDiscardFailed, open_fork.action, fork, discarded.error().to_string());
    else if (unwritten)
      message = fill(texts::kDiscardedNoLesson, open_fork.action, fork, target, *unwritten);
    else
      message = fill(texts::kDiscarded, open_fork.action, fork, target);
    event(engine, ns, "discard", fork, fill(texts::kRuleAction, open_fork.rule, open_fork.action),
          discarded.has_value());
    journal(engine, ns, "discarded", fork, message);

    const std::string_view result = discarded ? "discarded" : "error";
    json::Value note = settled_note(fork, result);
    note["lesson"] = lesson;
    note["lesson_key"] = lesson_key ? json::Value(*lesson_key) : json::Value(nullptr);
    note["note"] = message;
    queue_note(session, std::move(note));
    json::Value out = settle_result(fork, result);
    if (!discarded) out["error"] = discarded.error().to_string();
    out["lesson"] = lesson;
    return out;
  }

  const std::string message = fill(texts::kKept, fork, open_fork.action, target);
  event(engine, ns, "autopilot", fork, std::string(texts::kKeptEvent), true);
  journal(engine, ns, "kept", fork, message);
  json::Value note = settled_note(fork, "kept");
  note["parent"] = target;
  note["note"] = message;
  queue_note(session, std::move(note));
  return settle_result(fork, "kept");
}

}  // namespace

std::string lesson_line(const autopilot::OpenFork& fork, const json::Value& request) {
  return compose_lesson(fork, request, true);
}

std::string conflict_list(const std::vector<std::string>& keys, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < keys.size() && i < shown; ++i) {
    if (i > 0) out += texts::kKeySeparator;
    out += fill(texts::kQuotedKey, keys[i]);
  }
  return out;
}

Reply Engine::settle(const json::Value& body) {
  // The check command and the step's last line of output may hold a credential; the lesson, the
  // notes, the events and the journal are built from their withheld forms.
  const json::Value request = withheld(body, {"check", "last_line"});
  auto addressed = sessions_of(*shared, request);
  if (!addressed) return std::unexpected(std::move(addressed.error()));
  auto outcome = required_text(request, "outcome");
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome != "passed" && *outcome != "failed" && *outcome != "none")
    return std::unexpected(bad_request(std::string(texts::kBadOutcome)));
  const auto tool_use_id = optional_text(request, "tool_use_id");

  json::Value settled = json::Value::array();
  for (const SessionPtr& session : addressed->sessions) {
    auto step = session->autopilot_step();
    std::optional<autopilot::OpenFork> fork;
    {
      auto state = session->autopilot();
      fork = state->open;
      // A settle that names no tool use ends the client's turn, and with it the edit sweep of a
      // session that has nothing open: its edits never add up across turns.
      if (!fork && !tool_use_id) state->edited.clear();
    }
    if (!fork || (tool_use_id && fork->tool_use_id != tool_use_id)) continue;
    settled.push_back(settle_one(*this, *session, addressed->namespace_, *fork, *outcome, request));
    auto state = session->autopilot();
    // Only what was settled is cleared: a fork recorded meanwhile stays open.
    if (state->open == fork) {
      state->open.reset();
      state->edited.clear();
    }
  }
  json::Value reply = json::Value::object();
  reply["settled"] = std::move(settled);
  return reply;
}

}  // namespace lorimet::autopilot_engine
