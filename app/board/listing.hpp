#pragma once
// Reading a namespace's tasks in bulk: what readiness, graphs and list filters need of each
// entry, without building every task object.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/board/plans/checks.hpp"
#include "app/board/task.hpp"
#include "core/view.hpp"

namespace lorimet::board::listing {

// The stored status (as status_of reads it) and dependencies (as depends_of reads them) of a
// task entry's bytes; always what read_task would give.
struct Summary {
  std::string status;
  std::vector<std::string> depends_on;
};
Summary summarize(std::string_view bytes);

// The entries under one task prefix (in key order), with their summaries.
struct Tasks {
  std::size_t prefix_len = 0;
  lorimet::core::view::KeyEntries entries;
  std::vector<Summary> summaries;

  Tasks(std::size_t prefix, lorimet::core::view::KeyEntries listed);
  std::string_view id(std::size_t i) const {
    return std::string_view(entries[i].first).substr(prefix_len);
  }
  bool done(std::size_t i) const { return summaries[i].status == "done"; }
  // Whether the task with this id is on the board and done.
  bool done(std::string_view id) const { return done_ids_.contains(id); }
  // Whether every dependency of task i is done (a missing task is not).
  bool ready(std::size_t i) const;
  // The dependencies of task i that are not done, in its order.
  std::vector<std::string> waiting(std::size_t i) const;
  Readiness readiness() const;
  board::plans::DependencyMap graph(const std::vector<std::string>& skip) const;

 private:
  std::unordered_set<std::string_view> done_ids_;
};

}  // namespace lorimet::board::listing
