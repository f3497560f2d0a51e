#pragma once
// Lenient reading of JSON values that come from elsewhere (results of commands, history
// descriptions, events): a member counts only when it has the expected JSON type, and anything
// else takes a fixed default. Nothing here throws, whatever the value holds, so line builders
// and renderers can read foreign JSON without guarding every step.
//
//   namespace lj = lorimet::support::json::lenient;
//   const Value& keys = lj::member(result, "keys");     // null unless `result` is an object with it
//   for (const Value& k : lj::list(keys)) show(lj::text(lj::member(k, "key")));
//   std::uint64_t seq = lj::count(lj::member(result, "seq"));  // 0 unless a non-negative integer
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/json.hpp"

namespace lorimet::support::json::lenient {

// The member `name` of `v` when `v` is an object that has it (the first one, should a value
// built in code hold it twice); a null value in every other case. The reference stays valid
// as long as `v` does.
const Value& member(const Value& v, std::string_view name);

// The text when `v` is a JSON string, else `fallback`. The view points into `v` (or is
// `fallback`): keep `v` alive while it is used.
std::string_view text(const Value& v, std::string_view fallback = {});
// The text when `v` is a JSON string, else nothing.
std::optional<std::string_view> text_if(const Value& v);

// True only when `v` is the JSON boolean true; false for everything else (the text "true" and
// the number 1 included).
bool flag(const Value& v);
// The boolean when `v` is a JSON boolean, else nothing.
std::optional<bool> flag_if(const Value& v);

// A count: the value when `v` is a non-negative integer (a float, even a whole one, does not
// count), else 0.
std::uint64_t count(const Value& v);
// The count when `v` is a non-negative integer, else nothing.
std::optional<std::uint64_t> count_if(const Value& v);

// The elements when `v` is an array, else an empty array.
const Value::array_t& list(const Value& v);
// The members, in order, when `v` is an object, else an empty object.
const Value::object_t& object(const Value& v);

}  // namespace lorimet::support::json::lenient
