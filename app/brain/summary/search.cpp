/*
 * Answers the search route by resolving the scope, reading the branch head and, when the query has
 * any words, ranking the project's entry values. Up to kSearchHits hits are rendered, each with a
 * snippet.
 */
#include "app/brain/summary/search.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "app/brain/summary/entries.hpp"
#include "app/brain/summary/lookup.hpp"
#include "app/upkeep/find.hpp"

namespace lorimet::brain::summary {

namespace json = support::json;

std::expected<Answer, Error> search(const Context& context, const Query& query) {
  auto scope = scope_of(context, query);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::string q(query.get("q").value_or(""));
  auto head = head_of(context, scope->branch);
  if (!head) return std::unexpected(std::move(head.error()));

  json::Value hits = json::Value::array();
  // A query without words skips the scan entirely, answering an empty hit list while still echoing
  // `q`.
  if (!upkeep::find::words(q).empty()) {
    const auto items = entries_under(head->entries(), scope->ns + ":");
    // texts owns the decoded values for as long as docs and the snippets below use them.
    std::vector<std::string> texts;
    texts.reserve(items.size());
    std::vector<upkeep::find::Doc> docs;
    docs.reserve(items.size());
    for (const auto& item : items) texts.push_back(text_of(*item.entry));
    for (std::size_t i = 0; i < items.size(); ++i) docs.push_back(upkeep::find::Doc{items[i].key, texts[i]});
    for (const auto& hit : upkeep::find::rank(docs, q, kSearchHits)) {
      // Documents are in key order, each key once.
      auto doc = std::ranges::lower_bound(docs, std::string_view(hit.key), {}, &upkeep::find::Doc::key);
      const std::string_view text = doc != docs.end() && doc->key == hit.key ? doc->text : std::string_view();
      json::Value row = json::Value::object();
      row["key"] = hit.key;
      row["score"] = hit.score;
      row["snippet"] = upkeep::find::snippet(text, hit.position);
      hits.push_back(std::move(row));
    }
  }
  json::Value out = json::Value::object();
  out["namespace"] = scope->ns;
  out["branch"] = scope->branch;
  out["query"] = q;
  out["hits"] = std::move(hits);
  // The cap is echoed so a client can tell that a full list may have been cut.
  out["limit"] = kSearchHits;
  return Answer{std::move(out)};
}

}  // namespace lorimet::brain::summary
