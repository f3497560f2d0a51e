#include "app/brain/routes.hpp"

#include <fmt/format.h>

#include "app/brain/graph/graph.hpp"
#include "app/brain/summary/lookup.hpp"

namespace lorimet::brain {
namespace {

using Route = std::expected<Answer, Error> (*)(const Context&, const Query&);

// Routes whose bodies are still to come answer that they are not built yet.
template <std::size_t N>
std::expected<Answer, Error> not_built(const Context&, const Query&) {
  return std::unexpected(Error{503, fmt::format(fmt::runtime(route_texts::kNotBuilt), kDataRoutes[N])});
}

struct Row {
  std::string_view name;
  Route run;
};

constexpr std::array<Row, 7> kTable = {{
    {kDataRoutes[0], not_built<0>},
    {kDataRoutes[1], graph_route},
    {kDataRoutes[2], not_built<2>},
    {kDataRoutes[3], not_built<3>},
    {kDataRoutes[4], not_built<4>},
    {kDataRoutes[5], not_built<5>},
    {kDataRoutes[6], not_built<6>},
}};

}  // namespace

std::expected<Answer, Error> handle(const Context& context, std::string_view route,
                                    const Query& query) {
  for (const auto& row : kTable)
    if (row.name == route) return row.run(context, query);
  return std::unexpected(Error{404, std::string(route_texts::kNoRoute)});
}

std::expected<Answer, Error> graph_route(const Context& context, const Query& query) {
  auto branch = summary::branch_of(context, query);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto ns = summary::namespace_of(context, query, *branch);
  if (!ns) return std::unexpected(std::move(ns.error()));
  auto at = query.number("at");
  if (!at) return std::unexpected(std::move(at.error()));
  const auto connected = context.events ? context.events->connected() : std::vector<events::Connected>{};
  auto graph = graph::build(context.db, *branch, *ns, *at, *context.shared, connected);
  if (!graph) return std::unexpected(Error{404, graph.error().to_string()});
  return Answer{JsonText{graph::json_text(*graph)}};
}

}  // namespace lorimet::brain
