/*
 * Implements the argument readers declared alongside. Each reader finds the member with member or
 * given, checks its JSON type and returns either the value or a ToolError message built by
 * must_be, required or bad_element, so every tool's problems read alike. Views and string results
 * point into args, which must outlive them. Numbers pass through as_u64 when they must be whole,
 * or through to_f32 when any number will do.
 */
#include "app/tools/readers.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/unicode.hpp"

namespace lorimet::tools::dispatch {

namespace {

using support::json::Value;

// These kind phrases fill the "{kind}" slot of must_be and required, so the wording stays the same
// across readers.
constexpr std::string_view kString = "a string";
constexpr std::string_view kWholeNumber = "a whole number of zero or more";
constexpr std::string_view kNumber = "a number";
constexpr std::string_view kStringArray = "an array of strings";
constexpr std::string_view kNumberArray = "an array of numbers";
constexpr std::string_view kStringObject = "an object of string values";

// For example: "`tags` must contain only strings; element 2 is 5".
ToolError bad_element(std::string_view name, std::string_view only, std::size_t index,
                      const Value& element) {
  return ToolError::message(fmt::format("`{}` must contain only {}; element {} is {}", name, only,
                                        index, support::json::compact(element)));
}

// The number is read as a double and then narrowed to float.
float to_f32(const Value& number) { return static_cast<float>(number.get<double>()); }

}  // namespace

const Value* member(const Args& args, std::string_view name) {
  return support::json::find_member(args, name);
}

// A JSON null counts as not given, so optional readers treat it like an absent member.
const Value* given(const Args& args, std::string_view name) {
  const Value* v = member(args, name);
  return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string_view> string_member(const Args& args, std::string_view name) {
  const Value* v = member(args, name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

Result<std::optional<std::string_view>> opt_str(const Args& args, std::string_view name) {
  const Value* v = given(args, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) return std::unexpected(must_be(name, kString, *v));
  return std::string_view(v->get_ref<const std::string&>());
}

// This uses member rather than given, so a null value fails with "must be a string, got null"
// instead of "is required".
Result<std::string_view> req_str(const Args& args, std::string_view name) {
  const Value* v = member(args, name);
  if (!v) return std::unexpected(required(name, kString));
  if (!v->is_string()) return std::unexpected(must_be(name, kString, *v));
  return std::string_view(v->get_ref<const std::string&>());
}

// A non-negative integer passes unchanged, while -1 fails. Floats must be whole and below 2^64:
// 3.0 gives 3, but 3.5 and 1e20 fail.
Result<std::uint64_t> as_u64(std::string_view name, const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  } else if (value.is_number_float()) {
    const double f = value.get<double>();
    // A number of 2^64 or more (an integer written past the range reads as a float) has no
    // unsigned 64-bit counterpart: taking the largest one instead would answer about another
    // sequence number or count than the one asked for.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (f >= 0 && f < kTwoTo64 && std::trunc(f) == f) return static_cast<std::uint64_t>(f);
  }
  return std::unexpected(must_be(name, kWholeNumber, value));
}

Result<std::optional<std::uint64_t>> opt_u64(const Args& args, std::string_view name) {
  const Value* v = given(args, name);
  if (!v) return std::nullopt;
  return as_u64(name, *v);
}

// The assertion makes an optional<uint64_t> convertible to this return type without narrowing.
Result<std::optional<std::size_t>> opt_usize(const Args& args, std::string_view name) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  return opt_u64(args, name);
}

Result<std::optional<float>> opt_f32(const Args& args, std::string_view name) {
  const Value* v = given(args, name);
  if (!v) return std::nullopt;
  if (!v->is_number()) return std::unexpected(must_be(name, kNumber, *v));
  return to_f32(*v);
}

Result<std::optional<bool>> opt_bool(const Args& args, std::string_view name) {
  const Value* v = given(args, name);
  if (!v) return std::nullopt;
  if (!v->is_boolean())
    return std::unexpected(ToolError::message(
        fmt::format("`{}` must be true or false, got {}", name, support::json::compact(*v))));
  return v->get<bool>();
}

// For example, {"a":"x","n":2,"b":true} gives ("a","x"), ("n","2"), ("b","true"). A nested object,
// an array or a null fails with a message naming "meta.key".
Result<Meta> opt_meta(const Args& args, std::string_view name) {
  Meta out;
  const Value* v = given(args, name);
  if (!v) return out;
  if (!v->is_object()) return std::unexpected(must_be(name, kStringObject, *v));
  for (const auto& [key, item] : v->get_ref<const Value::object_t&>()) {
    if (item.is_string())
      out.emplace_back(key, item.get_ref<const std::string&>());
    else if (item.is_boolean() || item.is_number())
      out.emplace_back(key, support::json::compact(item));
    else
      return std::unexpected(ToolError::message(fmt::format(
          "`{}.{}` must be a string, got {}", name, key, support::json::compact(item))));
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> opt_str_list(const Args& args,
                                                             std::string_view name) {
  const Value* v = given(args, name);
  if (!v) return std::nullopt;
  // A lone string is accepted as a one-element list.
  if (v->is_string()) return std::vector<std::string>{v->get<std::string>()};
  if (!v->is_array()) return std::unexpected(must_be(name, kStringArray, *v));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Value& e = (*v)[i];
    // The first non-string element stops the read and is named by its index.
    if (!e.is_string()) return std::unexpected(bad_element(name, "strings", i, e));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::vector<std::string>> opt_str_array(const Args& args, std::string_view name) {
  auto list = opt_str_list(args, name);
  if (!list) return std::unexpected(std::move(list.error()));
  // Absent or null becomes an empty vector, so the caller cannot tell it from an empty array.
  return list->value_or(std::vector<std::string>{});
}

Result<std::optional<std::vector<float>>> opt_f32_array(const Args& args, std::string_view name) {
  const Value* v = given(args, name);
  if (!v) return std::nullopt;
  if (!v->is_array()) return std::unexpected(must_be(name, kNumberArray, *v));
  std::vector<float> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Value& e = (*v)[i];
    // Any number is accepted and narrowed like opt_f32; the first non-number stops the read.
    if (!e.is_number()) return std::unexpected(bad_element(name, "numbers", i, e));
    out.push_back(to_f32(e));
  }
  return out;
}

std::string text(std::string_view bytes) { return support::unicode::lossy_utf8(bytes); }

}  // namespace lorimet::tools::dispatch
