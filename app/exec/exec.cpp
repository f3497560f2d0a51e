/*
 * Holds the executor's shared helpers and its entry point. Formatters turn commits, entries and
 * lenient JSON into short ids, joined key lists and aligned key/value lines. Context::tool is how
 * command code reaches a memory tool in process. It stamps the branch into the arguments, builds a
 * session from the context and maps tool failures onto ExecError. target derives an event's target
 * and branch text from a command. execute_in visits the command and hands each data command to its
 * commands::run overload.
 */
#include "app/exec/exec.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "app/board/board.hpp"
#include "app/exec/commands.hpp"
#include "app/tools/session.hpp"
#include "support/json_lenient.hpp"
#include "support/unicode.hpp"

namespace lorimet::exec {

namespace lj = support::json::lenient;

Outcome Outcome::line(std::string text, Value json) {
  Outcome o;
  o.lines.push_back(std::move(text));
  o.json = std::move(json);
  return o;
}

std::string ExecError::text() const {
  if (const auto* m = std::get_if<Message>(&v)) return m->text;
  return std::get<Store>(v).to_string();
}

// A hex text shorter than 12 digits comes back whole, since substr stops at the end.
std::string short_id(const lorimet::core::id::CommitId& id) { return id.to_hex().substr(0, 12); }

std::string value_text(const lorimet::core::entry::Entry& e) {
  return support::unicode::lossy_utf8(e.value.view());
}

std::string join_keys(const Value& value) {
  std::vector<std::string_view> keys;
  for (const Value& v : lj::list(value))
    if (auto t = lj::text_if(v)) keys.push_back(*t);
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Separators count only the text elements kept. For a, b, c: i=1 adds ", " because 2 != 3, and
    // i=2 adds " and ", giving "a, b and c". Two keys give "a and b", one key gives "a", and none
    // gives an empty string.
    if (i > 0) out += i + 1 == keys.size() ? " and " : ", ";
    out += keys[i];
  }
  return out;
}

std::optional<std::string> writer_of(const lorimet::core::commit::Commit& commit) {
  // Ops are scanned in order, and deletes and puts without the writer key are passed over. The
  // first matching put wins.
  for (const auto& op : commit.ops)
    if (const auto* put = std::get_if<lorimet::core::entry::Op::Put>(&op.v))
      if (auto it = put->value.meta.find(lorimet::core::entry::kWriterMetaKey);
          it != put->value.meta.end())
        return it->second;
  return std::nullopt;
}

namespace {

// Each (key, value) pair as "key  value", the keys padded to the widest.
template <class Range, class Key, class Text>
std::vector<std::string> padded_lines(const Range& items, Key key_of, Text value_of) {
  // The width is counted in Unicode scalars, not bytes, so the value column lines up for non-ASCII
  // keys.
  const std::size_t width = widest(items, key_of);
  std::vector<std::string> lines;
  lines.reserve(std::size(items));
  for (const auto& item : items) {
    // The two blanks follow every key, the widest included, so a key never touches its value.
    std::string line = support::unicode::padded(key_of(item), width) + "  ";
    line += value_of(item);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::vector<std::string> key_value_lines(const lorimet::core::view::KeyEntries& entries) {
  return padded_lines(
      entries, [](const auto& e) -> std::string_view { return e.first; },
      [](const auto& e) { return value_text(*e.second); });
}

std::vector<std::string> key_value_lines(const Value& keys) {
  return padded_lines(
      lj::list(keys), [](const Value& e) { return lj::text(lj::member(e, "key")); },
      [](const Value& e) { return lj::text(lj::member(e, "value")); });
}

Result<Value> Context::tool(lorimet::core::db::Db db, const std::string& branch,
                            std::string_view name, Value arguments) const {
  // Checked before `branch` is set below, so a caller's mistake becomes a message error instead of
  // reaching the tool.
  if (!arguments.is_object())
    return std::unexpected(ExecError::message("internal: tool arguments must be an object"));
  arguments["branch"] = branch;  // replaces one already there, in its place
  // The observer is called after the branch is stamped, so it sees exactly what the tool receives.
  if (observe_tool_call) observe_tool_call(name, arguments);
  // The session is built on this context's own shared state, not on a throwaway one.
  auto session = std::make_shared<tools::dispatch::Session>(std::move(db));
  session->set_namespace(namespace_);
  if (shared) session->shared = shared;
  if (project_root) session->root = *project_root;
  session->set_writer(writer ? *writer : std::string("lorimet-cli"));
  session->set_session_id("cli");
  auto result = session->call(name, arguments);
  // Store errors pass through unchanged, so callers can compare them or print the store's own
  // text. Every other tool failure keeps only its text.
  if (!result) {
    if (const auto* store = result.error().get_if<tools::dispatch::ToolError::Store>())
      return std::unexpected(ExecError(*store));
    return std::unexpected(ExecError::message(result.error().text()));
  }
  return std::move(*result);
}

Target target(const cli::Command& command, const std::string& branch) {
  using C = cli::Command;
  // Commands not matched below keep no target and the given branch.
  Target t{std::nullopt, branch};
  if (const auto* c = command.get_if<C::Put>()) t.target = c->key;
  else if (const auto* c = command.get_if<C::Get>()) t.target = c->key;
  else if (const auto* c = command.get_if<C::Del>()) t.target = c->key;
  else if (const auto* c = command.get_if<C::Ls>()) {
    // An empty `ls` prefix leaves the target unset rather than an empty string.
    if (!c->prefix.empty()) t.target = c->prefix;
  } else if (const auto* c = command.get_if<C::Search>()) t.target = c->prefix;
  else if (const auto* c = command.get_if<C::Find>()) t.target = c->prefix;
  else if (const auto* c = command.get_if<C::Fork>()) t.branch = c->name;
  else if (const auto* c = command.get_if<C::Discard>()) t.branch = c->name;
  else if (const auto* c = command.get_if<C::Merge>())
    t.branch = fmt::format("{} -> {}", c->source, c->target.value_or(branch));
  else if (const auto* c = command.get_if<C::Task>()) {
    std::optional<std::string> id;  // claim, renew, release and done name one; add may
    c->action.visit([&](const auto& a) {
      // Checked at compile time for each action type, so only actions that have an `id` member set
      // it.
      if constexpr (requires { a.id; }) id = a.id;
    });
    // An absent or empty namespace leaves the id bare.
    if (id && c->namespace_ && !c->namespace_->empty()) id = board::task_key(*c->namespace_, *id);
    t.target = id;
  } else if (const auto* c = command.get_if<C::At>()) {
    if (c->key)
      t.target = c->key;
    else
      t.target = c->prefix;
  } else if (const auto* c = command.get_if<C::Diff>()) {
    // For example, a "x" and b "y" give "x .. y".
    t.branch = fmt::format("{} .. {}", c->a, c->b);
  }
  return t;
}

Result<Outcome> execute_in(lorimet::core::db::Db db, const std::string& branch,
                           const cli::Command& command, const Context& context) {
  using C = cli::Command;
  return command.visit([&]<class T>(const T& c) -> Result<Outcome> {
    // The branch is chosen at compile time from each alternative's road. Every data command goes
    // to its own run overload. `run` gets its own refusal, since a script cannot start another.
    // Every other command is refused by its subcommand name.
    if constexpr (cli::Row<T>::road == cli::Road::Data)
      return commands::run(db, branch, c, context);
    else if constexpr (std::is_same_v<T, C::Run>)
      return std::unexpected(ExecError::message("`run` cannot be executed from inside a script"));
    else
      return std::unexpected(ExecError::message(fmt::format(
          "`lorimet {}` is not an operation on a database", command.subcommand())));
  });
}

}  // namespace lorimet::exec
