#pragma once
// The readers every tool handler takes its arguments through, one per kind of argument, so that
// every argument problem of every tool reads the same way:
//
//   "`{name}` must be {kind}, got {value as compact JSON}"
//   "`{name}` is required and must be {kind}"
//
// An absent member and a JSON null member both mean "not given", except for `req_str`. Members
// no reader asks for are ignored; arguments that are not an object have no members.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tools/errors.hpp"
#include "support/json.hpp"

namespace lorimet::tools::dispatch {

// A call's arguments: the JSON object the client sent.
using Args = support::json::Value;

// The member named `name`, or nullptr when absent (JSON null is returned as it is).
const support::json::Value* member(const Args& args, std::string_view name);
// The member when it is present and not JSON null.
const support::json::Value* given(const Args& args, std::string_view name);
// The member's text when it is a string, else nullopt (no error: for callers that only look).
std::optional<std::string_view> string_member(const Args& args, std::string_view name);

// A string, or nullopt when not given. The view points into `args`.
Result<std::optional<std::string_view>> opt_str(const Args& args, std::string_view name);
// A string that must be there: absent fails with "is required", JSON null with "must be".
Result<std::string_view> req_str(const Args& args, std::string_view name);
// A whole number of zero or more (see as_u64), or nullopt when not given.
Result<std::optional<std::uint64_t>> opt_u64(const Args& args, std::string_view name);
Result<std::optional<std::size_t>> opt_usize(const Args& args, std::string_view name);
// Any number, rounded to the nearest 32-bit float; no range check (the store checks).
Result<std::optional<float>> opt_f32(const Args& args, std::string_view name);
// true or false: "`{name}` must be true or false, got {value}".
Result<std::optional<bool>> opt_bool(const Args& args, std::string_view name);
// An object whose members are strings, booleans or numbers, as (key, text) pairs in the
// object's order; booleans and numbers become their compact JSON text. Empty when not given.
Result<std::vector<std::pair<std::string, std::string>>> opt_meta(const Args& args,
                                                                  std::string_view name);
// An array of strings or a single string; empty when not given.
Result<std::vector<std::string>> opt_str_array(const Args& args, std::string_view name);
// The same, but nullopt when not given, so a caller tells "not given" from "given empty".
Result<std::optional<std::vector<std::string>>> opt_str_list(const Args& args,
                                                             std::string_view name);
// An array of numbers as 32-bit floats; an empty array is present and empty.
Result<std::optional<std::vector<float>>> opt_f32_array(const Args& args, std::string_view name);

// A number that is a whole number of zero or more: a non-negative integer as it is, a float
// that is whole and lies in [0, 2^64] as the integer it equals (2^64 itself gives 2^64 - 1).
Result<std::uint64_t> as_u64(std::string_view name, const support::json::Value& value);

// Stored bytes as text: valid UTF-8 unchanged, each invalid sequence replaced by U+FFFD.
std::string text(std::string_view bytes);

}  // namespace lorimet::tools::dispatch
