#pragma once
// The search route, /brain/search: a word search over the values of one project's entries on
// one branch's head, the best 50 hits with a snippet each.
#include <cstddef>
#include <expected>

#include "app/brain/query.hpp"
#include "app/brain/route.hpp"

namespace lorimet::brain::summary {

// The most hits answered.
inline constexpr std::size_t kSearchHits = 50;

// The route: the branch (`branch`), then the project (`ns`), then the words of `q`; `q` is
// echoed as received. A query without words answers no hits.
[[nodiscard]] std::expected<Answer, Error> search(const Context& context, const Query& query);

}  // namespace lorimet::brain::summary
