// The handler table: which function answers which tool. Each family of tools declares its
// handlers in its own header and adds one row per tool to its section here. Every tool of
// kNames (table.hpp) has exactly one row and every row names one of them, or the program does
// not build.
#include <algorithm>
#include <array>
#include <string_view>

#include "app/tools/branch_tools.hpp"
#include "app/tools/briefing.hpp"
#include "app/tools/data_tools.hpp"
#include "app/tools/session.hpp"
#include "app/tools/table.hpp"

namespace lorimet::tools::dispatch {

namespace {

using Run = Result<support::json::Value> (*)(Session&, const std::string& branch, const Args&);

struct Row {
  std::string_view tool;
  Run run;
};

Result<support::json::Value> task(Session& s, const std::string& branch, const Args& args) {
  return s.task(branch, args);
}

constexpr std::array kRows = {
    // Data tools.
    Row{"lorimet_put", data::put},
    Row{"lorimet_get", data::get},
    Row{"lorimet_delete", data::del},
    Row{"lorimet_list", data::list},
    Row{"lorimet_search", data::search},
    Row{"lorimet_at", data::at},

    // Branch tools.
    Row{"lorimet_fork", branches::fork},
    Row{"lorimet_checkout", branches::checkout},
    Row{"lorimet_merge", branches::merge},
    Row{"lorimet_discard", branches::discard},
    Row{"lorimet_branches", branches::list},
    Row{"lorimet_log", branches::log},
    Row{"lorimet_diff", branches::diff},

    // The task tool.
    Row{"lorimet_task", task},

    // Handoff notes and the briefing.
    Row{"lorimet_handoff", handoff::handoff_tool},
    Row{"lorimet_resume", handoff::resume_tool},
};

// Each tool once, and nothing else.
constexpr bool complete() {
  for (std::string_view name : kNames)
    if (std::ranges::count(kRows, name, &Row::tool) != 1) return false;
  return kRows.size() == kNames.size();
}
static_assert(complete(), "a tool of kNames (table.hpp) has no row, or two, in kRows");

}  // namespace

const std::shared_ptr<const Handlers>& builtin_handlers() {
  static const std::shared_ptr<const Handlers> table = [] {
    Handlers h;
    for (const Row& row : kRows) h.emplace(std::string(row.tool), row.run);
    return std::make_shared<const Handlers>(std::move(h));
  }();
  return table;
}

}  // namespace lorimet::tools::dispatch
