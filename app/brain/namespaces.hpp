#pragma once
// The projects present on a branch, as the Brain's project picker and its fallback project
// choice see them.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/brain/route.hpp"
#include "core/commit.hpp"
#include "core/db.hpp"

namespace lorimet::brain {

// The projects of the keys of a commit's map: the text before a key's first ":" when it is not
// empty and the text after it, up to the next ":", is one of the families fact, task, note,
// lesson, handoff, decision. Distinct, ascending by bytes.
std::vector<std::string> namespaces_in(const lorimet::core::commit::EntryMap& entries);

// namespaces_in of the branch's head; a failed lookup is 404 with the store's text.
[[nodiscard]]
std::expected<std::vector<std::string>, Error> namespaces(const lorimet::core::db::Db& db,
                                                          std::string_view branch);

}  // namespace lorimet::brain
