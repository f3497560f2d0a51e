/*
 * Builds the text an MCP server sends its client as `instructions`: the fixed base paragraphs, an
 * empty line, and a paragraph filled from the session's namespace. That paragraph is a runtime
 * format string with three placeholders, filled in order with the namespace and then the decision
 * and task key prefixes, which persist::namespace_::prefix builds.
 */
#include "app/mcp/instructions.hpp"

#include <fmt/format.h>

#include "app/persist/namespace.hpp"

namespace lorimet::mcp {

namespace {

constexpr std::string_view kBase =
    "Lorimet gives you branchable memory: store and recall things, and \u2014 the part that "
    "matters \u2014 fork the whole of memory before a risky step, then merge it if the attempt "
    "worked or discard it if it did not. Forking costs the same whatever memory holds, so fork "
    "freely: it is cheaper than being careful. Writes on a fork are invisible to the branch you "
    "came from until you merge, and discarding leaves that branch exactly as it was. You can "
    "also read memory as it was at any earlier point.\n\n"
    "What you store is kept on disk and is still there next time, so memory you write in one "
    "session is memory you can recall in the next. Other clients can be using the same memory "
    "at the same time, and will see what you write; each of you keeps your own current branch, "
    "so switching branches never moves anybody else.";

// Used as a format string, so a literal brace added here would have to be doubled. The three {}
// are filled positionally: the namespace, the decision prefix, the task prefix.
constexpr std::string_view kNamespaceParagraph =
    "This session's project namespace is `{}`. Keep what you record about this project under "
    "it, with colons between the parts: each decision and its reason under `{}<topic>`, open "
    "tasks under `{}<id>`. Call lorimet_resume when you start, to pick up what earlier agents "
    "decided and did, and lorimet_handoff before you stop, so the next one can continue from "
    "you. Fork before anything risky, merge if it worked, discard if it did not. Other projects "
    "share this store under their own names, and keys without a project in front are still "
    "there for the tools that take a key.";

}  // namespace

std::string instructions(std::string_view namespace_) {
  std::string out(kBase);
  out += "\n\n";
  // fmt::runtime skips the compile-time check, so a placeholder count that does not match the
  // arguments would throw fmt::format_error at run time. Braces inside namespace_ are copied as
  // they are, because it is an argument, not the format.
  out += fmt::format(fmt::runtime(kNamespaceParagraph), namespace_,
                     persist::namespace_::prefix(namespace_, "decision"),
                     persist::namespace_::prefix(namespace_, "task"));
  return out;
}

}  // namespace lorimet::mcp
