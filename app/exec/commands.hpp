/*
 * Declares the `run` overloads that carry out data commands. Each takes the store, the branch the
 * command runs on, that command's alternative of cli::Command and the shared Context, and returns
 * either an Outcome or an error. The caller picks the overload by the command's type alone, so
 * each definition must match its declaration here exactly. Db and C are short names shared by
 * every definition. Each overload is [[nodiscard]], so a caller that drops a Result, together with
 * the failure it may hold, gets a warning.
 */
#pragma once
// What execute_in runs for each data command: one `run` overload per command. A data command
// without its overload does not build.
#include "app/exec/exec.hpp"

namespace lorimet::exec::commands {

using Db = lorimet::core::db::Db;
using C = cli::Command;

// Entry commands (entry.cpp).
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Put& c, const Context& ctx);
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Get& c, const Context& ctx);
// Del reports the commit that db.del produced for the deletion.
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Del& c, const Context& ctx);
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Ls& c, const Context& ctx);
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Search& c, const Context& ctx);
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::At& c, const Context& ctx);
// Diff ignores the branch argument: both sides come from the command. A missing branch name that
// looks like a shortened commit id gets a hint added to its error.
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Diff& c, const Context& ctx);

// Branch commands (branch.cpp).
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Fork& c, const Context& ctx);
// The merge target defaults to the current branch.
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Merge& c, const Context& ctx);
// A discard with a lesson goes through the context's tool call, and one without a lesson goes
// straight to the store.
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Discard& c, const Context& ctx);
// Branches reads branches and commits together and reports each branch's ahead and behind counts
// against the default branch.
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Branches& c, const Context& ctx);

// History (history.cpp).
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Log& c, const Context& ctx);

// Task and plan commands (task.cpp).
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Task& c, const Context& ctx);
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Plan& c, const Context& ctx);

// Project commands (project.cpp).
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Find& c, const Context& ctx);
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Facts& c, const Context& ctx);
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Maintain& c, const Context& ctx);
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Flags& c, const Context& ctx);
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Lessons& c, const Context& ctx);
[[nodiscard]]
Result<Outcome> run(Db& db, const std::string& branch, const C::Stats& c, const Context& ctx);

}  // namespace lorimet::exec::commands
