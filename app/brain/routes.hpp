#pragma once
// The Brain's data routes, /brain/<route>: the read-only data the browser view asks the daemon
// for. The daemon checks the name and the method, reads the query and runs `handle` on its
// blocking pool.
#include <array>
#include <expected>
#include <string_view>

#include "app/brain/query.hpp"
#include "app/brain/route.hpp"

namespace lorimet::brain {

inline constexpr std::array<std::string_view, 7> kDataRoutes = {
    "summary", "graph", "entry", "search", "diff", "attention", "export"};

namespace route_texts {
inline constexpr std::string_view kNoRoute = "no such route";
}  // namespace route_texts

// Answers one data route by its name (exact, case-sensitive). May block: run it on a
// blocking pool.
[[nodiscard]]
std::expected<Answer, Error> handle(const Context& context, std::string_view route,
                                    const Query& query);

// The memory graph of the query's project (`ns`) on its branch (`branch`), now or at `at`: the
// branch first, then the project, then `at`, the first failure answering.
[[nodiscard]] std::expected<Answer, Error> graph_route(const Context& context, const Query& query);

}  // namespace lorimet::brain
