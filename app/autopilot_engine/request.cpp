/*
 * Implements the reading rules declared beside it. Each reader looks a member up with
 * lenient::member and converts it with a lenient helper, so a body that is not an object, or a
 * member of the wrong type, reads as missing. Only required_text can fail, with a 400. withheld
 * copies the body and replaces the named string members before other code reads them.
 */
#include "app/autopilot_engine/request.hpp"

#include <fmt/format.h>

#include "app/autopilot_engine/texts.hpp"
#include "app/guard/secrets.hpp"
#include "support/json_lenient.hpp"

namespace lorimet::autopilot_engine {

namespace json = support::json;
namespace lenient = support::json::lenient;

Failure bad_request(std::string message) { return Failure{400, std::move(message)}; }

std::expected<std::string, Failure> required_text(const json::Value& body,
                                                  std::string_view field) {
  const auto text = lenient::text_if(lenient::member(body, field));
  // An empty string counts as missing, just like an absent member. For the field "outcome" the
  // message is "the request needs `outcome`".
  if (!text || text->empty()) return std::unexpected(bad_request(fmt::format(fmt::runtime(texts::kNeeds), field)));
  return std::string(*text);
}

std::optional<std::string> optional_text(const json::Value& body, std::string_view field) {
  const auto text = lenient::text_if(lenient::member(body, field));
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::uint64_t> optional_count(const json::Value& body, std::string_view field) {
  return lenient::count_if(lenient::member(body, field));
}

json::Value withheld(const json::Value& body, std::initializer_list<std::string_view> fields) {
  json::Value out = body;
  if (!out.is_object()) return out;
  for (std::string_view field : fields) {
    const auto it = out.find(field);
    // Members that are not strings, such as numbers or objects, are left in the copy unchanged.
    if (it != out.end() && it->is_string()) *it = guard::secrets::withhold(it->get_ref<const std::string&>());
  }
  return out;
}

}  // namespace lorimet::autopilot_engine
