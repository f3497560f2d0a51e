/*
 * Picks instruction files for the chosen clients by a greedy cover. Each round counts, for every
 * file some still-unreached client reads, how many of those clients read it, keeps the file with
 * the highest count and drops the clients it reaches. Rounds repeat until no client is left, so
 * files come out in the order chosen, each with the ids it reached.
 */
#include "app/clients/instruction_files.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "app/registry/registry.hpp"

namespace lorimet::clients {

namespace {

// Exact string match against the client's `reads` list; `instructions` is dereferenced without a
// check, so callers pass only clients that have one.
bool reads(const registry::Client& client, std::string_view file) {
  const auto& list = client.instructions->reads;
  return std::find(list.begin(), list.end(), file) != list.end();
}

}  // namespace

std::vector<InstructionFile> instruction_files(const std::vector<registry::Client>& chosen) {
  const std::vector<std::string> order = registry::ids();
  // An id the registry does not list gets rank order.size(), which sorts it after every listed
  // one.
  const auto rank = [&](const registry::Client& c) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), c.id) - order.begin());
  };
  std::vector<const registry::Client*> remaining;
  for (const registry::Client& c : chosen)
    if (c.instructions && !c.instructions->reads.empty()) remaining.push_back(&c);
  // The stable sort keeps the callers' order among equal ranks, such as two unlisted ids.
  std::stable_sort(remaining.begin(), remaining.end(),
                   [&](const registry::Client* x, const registry::Client* y) { return rank(*x) < rank(*y); });

  std::vector<InstructionFile> out;
  while (!remaining.empty()) {
    std::vector<std::string_view> candidates;
    for (const registry::Client* c : remaining)
      for (const std::string& file : c->instructions->reads)
        if (std::find(candidates.begin(), candidates.end(), file) == candidates.end())
          candidates.push_back(file);
    std::string_view best;
    std::size_t best_count = 0;
    for (std::string_view file : candidates) {
      const auto count = static_cast<std::size_t>(std::count_if(
          remaining.begin(), remaining.end(), [&](const registry::Client* c) { return reads(*c, file); }));
      // Strict > keeps the first candidate on a tie: if A and B are both read by two clients, A
      // wins. Every candidate is read by at least one remaining client, so `best` is always set
      // and each round removes at least one client.
      if (count > best_count) {
        best = file;
        best_count = count;
      }
    }
    InstructionFile entry{std::string(best), {}};
    std::vector<const registry::Client*> rest;
    for (const registry::Client* c : remaining) {
      if (reads(*c, best))
        entry.second.push_back(c->id);
      else
        rest.push_back(c);
    }
    remaining = std::move(rest);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace lorimet::clients
