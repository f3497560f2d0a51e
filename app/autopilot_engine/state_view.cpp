// The state view: what autopilot has in flight or left behind for one namespace.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/autopilot/forks.hpp"
#include "app/autopilot_engine/engine.hpp"
#include "app/autopilot_engine/internal.hpp"
#include "app/autopilot_engine/texts.hpp"
#include "app/registry/display.hpp"

namespace lorimet::autopilot_engine {

namespace json = support::json;

namespace {

// A missing branch becomes null rather than being left out, so every journal entry carries the
// same five members.
json::Value journal_json(const JournalEntry& entry) {
  json::Value out = json::Value::object();
  out["order"] = entry.order;
  out["time"] = entry.time;
  out["kind"] = entry.kind;
  out["branch"] = entry.branch ? json::Value(*entry.branch) : json::Value(nullptr);
  out["detail"] = entry.detail;
  return out;
}

// Only these ASCII bytes pass, so any byte of a multi-byte UTF-8 name fails the test and the whole
// name gets quoted.
bool plain_shell_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '/';
}

}  // namespace

std::string shell_word(std::string_view text) {
  // The empty name fails this test as well, so it comes out as two quotes and still stands as one
  // shell argument.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain_shell_char))
    return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Inside single quotes nothing is special except the quote itself, so the word closes, emits
    // an escaped quote and reopens: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> branch_names(std::vector<lorimet::core::view::BranchInfo> rows) {
  std::vector<std::string> names;
  names.reserve(rows.size());
  // The rows arrive by value, so their names are moved out instead of copied.
  for (auto& row : rows) names.push_back(std::move(row.name));
  return names;
}

json::Value orphan_view(std::string_view branch, bool merged) {
  const std::string word = shell_word(branch);
  const std::string discard = fmt::format(fmt::runtime(texts::kOrphanDiscard), word);
  json::Value out = json::Value::object();
  out["branch"] = branch;
  // A merged branch has nothing left to merge, so the merge list stays empty and the discard needs
  // no lesson.
  if (merged) {
    out["why"] = texts::kMergedOrphanWhy;
    out["merge_then_discard"] = json::Value::array();
    out["discard"] = discard;
  } else {
    out["why"] = texts::kOrphanWhy;
    out["merge_then_discard"] = json::Value::array(
        {fmt::format(fmt::runtime(texts::kOrphanMerge), word, texts::kOrphanTarget), discard});
    out["discard"] = fmt::format(fmt::runtime(texts::kOrphanDiscardLesson), word);
  }
  out["merged"] = merged;
  return out;
}

bool merged_into_main(const lorimet::core::db::Db& db, std::string_view branch) {
  const auto head = db.head(branch);
  const auto main = db.head(texts::kOrphanTarget);
  if (!head || !main) return false;
  if (*head == *main) return true;
  // The branch's head is an ancestor of main's exactly when it is their only lowest common
  // ancestor: the search then costs what main made since it took the branch in.
  const auto bases = db.merge_bases(texts::kOrphanTarget, *head, *main);
  return bases && bases->size() == 1 && bases->front() == *head;
}

json::Value state_view(const lorimet::core::db::Db& db, tools::Shared& shared, std::string_view ns) {
  json::Value open = json::Value::array();
  for (const SessionPtr& session : shared.sessions.live()) {
    // Only sessions in this namespace count, and only those with a fork open.
    if (session->namespace_() != ns) continue;
    auto state = session->autopilot();
    if (!state->open) continue;
    json::Value entry = state->open->to_json();
    const auto writer = session->writer();
    // The client shows as a display name, or null when the session has no writer.
    entry["client"] = writer ? json::Value(registry::display_for_writer(*writer)) : json::Value(nullptr);
    open.push_back(std::move(entry));
  }

  std::vector<std::string> names = branch_names(db.branches());
  // The names are sorted and deduplicated so that binary_search and lower_bound below can run on
  // them.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  json::Value orphans = json::Value::array();
  // Orphans that the sidecar lists but the store no longer has are dropped. merged_into_main is
  // asked only about those that remain.
  for (const std::string& orphan : shared.sidecar.orphans(ns))
    if (std::binary_search(names.begin(), names.end(), orphan))
      orphans.push_back(orphan_view(orphan, merged_into_main(db, orphan)));

  json::Value kept = json::Value::array();
  // The walk starts at the first name not less than kForkPrefix. It stops at the first name for
  // which is_fork_branch is false, or at the end.
  for (auto it = std::lower_bound(names.begin(), names.end(), autopilot::kForkPrefix);
       it != names.end() && autopilot::is_fork_branch(*it); ++it)
    kept.push_back(*it);

  json::Value journal = json::Value::array();
  for (const JournalEntry& entry : shared.sidecar.journal_entries(ns))
    journal.push_back(journal_json(entry));

  json::Value out = json::Value::object();
  out["namespace"] = ns;
  out["open"] = std::move(open);
  out["kept_forks"] = std::move(kept);
  out["orphans"] = std::move(orphans);
  out["journal"] = std::move(journal);
  return out;
}

Reply Engine::status(const json::Value& request) {
  // An absent namespace falls back to "default". An empty string is kept, since optional_text
  // accepts it.
  const std::string ns = optional_text(request, "namespace").value_or("default");
  // When a repo is given, the orphan list is refreshed from this request's git listing before the
  // view reads it.
  if (auto repo = optional_text(request, "repo")) note_orphans(*this, ns, *repo, request);
  return state_view(db, *shared, ns);
}

}  // namespace lorimet::autopilot_engine
