#pragma once
// Everything a database shows of itself (branches, histories, every entry with its sequences,
// the commits held), for tests that compare two databases that should be the same.
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/db.hpp"

namespace lorimet_test {

// Everything replay must reproduce.
struct State {
  std::vector<lorimet::core::view::BranchInfo> branches;
  std::map<std::string, std::vector<lorimet::core::commit::LogEntry>> logs;
  // branch -> key -> (value, embedding bits, importance bits, ttl, meta, created, last access)
  using EntryRow = std::tuple<std::string, std::vector<std::uint32_t>, std::uint32_t,
                              std::optional<std::uint64_t>, lorimet::core::entry::Meta,
                              std::uint64_t, std::uint64_t>;
  std::map<std::string, std::map<std::string, EntryRow>> entries;
  std::vector<lorimet::core::id::CommitId> commits;
  // branch -> the branch it was forked from, while that one lives (BranchHandle::source)
  std::map<std::string, std::optional<std::string>> sources;
  bool operator==(const State&) const = default;
};

inline State state_of(lorimet::core::db::Db& db) {
  State s;
  s.branches = db.branches();
  for (const auto& b : s.branches) {
    s.logs[b.name] = *db.log(b.name);
    s.sources[b.name] = (*db.branch_handle(b.name))->source();
    auto& rows = s.entries[b.name];
    const auto listed = *db.list(b.name, "");
    for (const auto& [k, e] : listed) {
      std::vector<std::uint32_t> emb;
      if (e->embedding)
        for (float f : *e->embedding) emb.push_back(std::bit_cast<std::uint32_t>(f));
      rows[k] = {e->value.str(), emb, std::bit_cast<std::uint32_t>(e->importance),
                 e->ttl_commits, e->meta, e->created_seq, e->last_access_seq};
    }
  }
  for (const auto& c : db.all_commits()) s.commits.push_back(c->id);
  return s;
}

}  // namespace lorimet_test
