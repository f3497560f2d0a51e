// The handler table: which function answers which tool. Each family of tools declares its
// handlers in its own header and adds one line per tool to its section here. A tool of the
// table that has no line yet fails as an unknown tool.
#include "app/tools/branch_tools.hpp"
#include "app/tools/briefing.hpp"
#include "app/tools/data_tools.hpp"
#include "app/tools/session.hpp"

namespace lorimet::tools::dispatch {

const std::shared_ptr<const Handlers>& builtin_handlers() {
  static const std::shared_ptr<const Handlers> table = [] {
    Handlers h;
    // Data tools: lorimet_put, lorimet_get, lorimet_delete, lorimet_list, lorimet_search,
    // lorimet_at.
    h["lorimet_put"] = data::put;
    h["lorimet_get"] = data::get;
    h["lorimet_delete"] = data::del;
    h["lorimet_list"] = data::list;
    h["lorimet_search"] = data::search;
    h["lorimet_at"] = data::at;

    // Branch tools: lorimet_fork, lorimet_checkout, lorimet_merge, lorimet_discard,
    // lorimet_branches, lorimet_log, lorimet_diff.
    h["lorimet_fork"] = branches::fork;
    h["lorimet_checkout"] = branches::checkout;
    h["lorimet_merge"] = branches::merge;
    h["lorimet_discard"] = branches::discard;
    h["lorimet_branches"] = branches::list;
    h["lorimet_log"] = branches::log;
    h["lorimet_diff"] = branches::diff;

    // Task tool: lorimet_task.
    h["lorimet_task"] = &Session::task;

    // Handoff notes and the briefing: lorimet_handoff, lorimet_resume.
    h["lorimet_handoff"] = handoff::handoff_tool;
    h["lorimet_resume"] = handoff::resume_tool;

    return std::make_shared<const Handlers>(std::move(h));
  }();
  return table;
}

}  // namespace lorimet::tools::dispatch
