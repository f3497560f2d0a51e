/*
 * Dispatches a Brain data route by its exact name through a fixed table that pairs each
 * kDataRoutes name with a handler of one signature; an unknown name is a 404. graph_route checks
 * the scope and then at, builds the graph with the currently connected clients, and answers with
 * text that is already written out.
 */
#include "app/brain/routes.hpp"

#include <fmt/format.h>

#include "app/brain/export/export.hpp"
#include "app/brain/graph/graph.hpp"
#include "app/brain/summary/attention.hpp"
#include "app/brain/summary/diff.hpp"
#include "app/brain/summary/entry.hpp"
#include "app/brain/summary/search.hpp"
#include "app/brain/summary/summary.hpp"
#include "app/brain/summary/lookup.hpp"

namespace lorimet::brain {
namespace {

using Route = std::expected<Answer, Error> (*)(const Context&, const Query&);

// The export answers its preview when `preview` has any value, else the file.
std::expected<Answer, Error> export_route(const Context& context, const Query& query) {
  auto made = export_::build(context, query);
  if (!made) return std::unexpected(std::move(made.error()));
  // Because get treats an empty value as absent, "preview=" still downloads the file.
  if (query.get("preview")) return Answer{std::move(made->preview)};
  return Answer{Html{std::move(made->file)}};
}

struct Row {
  std::string_view name;
  Route run;
};

// Rows take their names from kDataRoutes by index, so the header's order and this table's handlers
// must stay in step.
constexpr std::array<Row, 7> kTable = {{
    {kDataRoutes[0], summary::summary},
    {kDataRoutes[1], graph_route},
    {kDataRoutes[2], summary::entry},
    {kDataRoutes[3], summary::search},
    {kDataRoutes[4], summary::diff},
    {kDataRoutes[5], summary::attention},
    {kDataRoutes[6], export_route},
}};

}  // namespace

std::expected<Answer, Error> handle(const Context& context, std::string_view route,
                                    const Query& query) {
  for (const auto& row : kTable)
    if (row.name == route) return row.run(context, query);
  return std::unexpected(Error{404, std::string(route_texts::kNoRoute)});
}

std::expected<Answer, Error> graph_route(const Context& context, const Query& query) {
  auto scope = summary::scope_of(context, query);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto at = query.number("at");
  if (!at) return std::unexpected(std::move(at.error()));
  // With no event source, no client counts as connected.
  const auto connected = context.events ? context.events->connected() : std::vector<events::Connected>{};
  auto graph = graph::build(context.db, scope->branch, scope->ns, *at, *context.shared, connected);
  if (!graph) return std::unexpected(Error{404, graph.error().to_string()});
  // The graph is answered as prewritten text, so no JSON value tree is built for large graphs.
  return Answer{JsonText{graph::json_text(*graph)}};
}

}  // namespace lorimet::brain
