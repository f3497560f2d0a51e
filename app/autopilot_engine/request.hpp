#pragma once
// Reading an /autopilot request body. Only a JSON object carries fields: any other value reads
// as an object without members. Unknown members are ignored. Three rules cover every field:
//
//   required text   a string of at least one byte; anything else is missing (a 400 naming it)
//   optional text   any string, the empty one included; anything else is absent
//   optional count  a non-negative integer; anything else is absent
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace lorimet::autopilot_engine {

// A request the engine refused or could not carry out: the HTTP status it chose and why.
struct Failure {
  unsigned code = 500;
  std::string message;

  bool operator==(const Failure&) const = default;
};

// What the engine answers one request with.
using Reply = std::expected<support::json::Value, Failure>;

// A 400 with that message.
Failure bad_request(std::string message);

[[nodiscard]]
std::expected<std::string, Failure> required_text(const support::json::Value& body,
                                                  std::string_view field);
std::optional<std::string> optional_text(const support::json::Value& body, std::string_view field);
std::optional<std::uint64_t> optional_count(const support::json::Value& body,
                                            std::string_view field);

// A copy of `body` in which every text member named in `fields` is withheld as a record keeps
// it (guard::secrets::withhold). What a request says enters the engine through this, so notes,
// events, the journal, the state view and lessons never hold the secret.
support::json::Value withheld(const support::json::Value& body,
                              std::initializer_list<std::string_view> fields);

}  // namespace lorimet::autopilot_engine
