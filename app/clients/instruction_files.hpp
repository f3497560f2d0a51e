#pragma once
// Which project instruction files `lorimet init --project` writes for a set of clients: the
// fewest files that every client reading instructions reads at least one of.
#include <string>
#include <utility>
#include <vector>

#include "app/registry/records.hpp"

namespace lorimet::clients {

// One instruction file (relative to the repository root, as the registry writes it) and the
// ids of the chosen clients it reaches.
using InstructionFile = std::pair<std::string, std::vector<std::string>>;

// A greedy cover: the clients with a non-empty `reads` list, put in registry order (a client the
// registry does not know goes last), then again and again the file most of the remaining
// clients read (on a tie the one first met, walking the clients and their lists in order),
// until every one of them is reached. Files in the order chosen; clients reading none are in
// no list.
std::vector<InstructionFile> instruction_files(const std::vector<registry::Client>& chosen);

}  // namespace lorimet::clients
