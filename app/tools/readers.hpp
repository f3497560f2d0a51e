#pragma once
// The readers every tool handler takes its arguments through, one per kind of argument, so that
// every argument problem of every tool reads the same way:
//
//   "`{name}` must be {kind}, got {value as compact JSON}"
//   "`{name}` is required and must be {kind}"
//
// An absent member and a JSON null member both mean "not given", except for `req_str`. Members
// no reader asks for are ignored; arguments that are not an object have no members.
//
// A handler reads its arguments into a struct of its own in one call, from a table that names
// each member (`read_args`, at the end); the member's type picks its reader.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/tools/errors.hpp"
#include "support/json.hpp"

namespace lorimet::tools::dispatch {

// A call's arguments: the JSON object the client sent.
using Args = support::json::Value;
// Metadata as (key, text) pairs in the order given.
using Meta = std::vector<std::pair<std::string, std::string>>;

// The member named `name`, or nullptr when absent (JSON null is returned as it is).
const support::json::Value* member(const Args& args, std::string_view name);
// The member when it is present and not JSON null.
const support::json::Value* given(const Args& args, std::string_view name);
// The member's text when it is a string, else nullopt (no error: for callers that only look).
std::optional<std::string_view> string_member(const Args& args, std::string_view name);

// A string, or nullopt when not given. The view points into `args`.
[[nodiscard]]
Result<std::optional<std::string_view>> opt_str(const Args& args, std::string_view name);
// A string that must be there: absent fails with "is required", JSON null with "must be".
[[nodiscard]] Result<std::string_view> req_str(const Args& args, std::string_view name);
// A whole number of zero or more (see as_u64), or nullopt when not given.
[[nodiscard]] Result<std::optional<std::uint64_t>> opt_u64(const Args& args, std::string_view name);
[[nodiscard]] Result<std::optional<std::size_t>> opt_usize(const Args& args, std::string_view name);
// Any number, rounded to the nearest 32-bit float; no range check (the store checks).
[[nodiscard]] Result<std::optional<float>> opt_f32(const Args& args, std::string_view name);
// true or false: "`{name}` must be true or false, got {value}".
[[nodiscard]] Result<std::optional<bool>> opt_bool(const Args& args, std::string_view name);
// An object whose members are strings, booleans or numbers, as (key, text) pairs in the
// object's order; booleans and numbers become their compact JSON text. Empty when not given.
[[nodiscard]] Result<Meta> opt_meta(const Args& args, std::string_view name);
// An array of strings or a single string; empty when not given.
[[nodiscard]]
Result<std::vector<std::string>> opt_str_array(const Args& args, std::string_view name);
// The same, but nullopt when not given, so a caller tells "not given" from "given empty".
[[nodiscard]]
Result<std::optional<std::vector<std::string>>> opt_str_list(const Args& args,
                                                             std::string_view name);
// An array of numbers as 32-bit floats; an empty array is present and empty.
[[nodiscard]]
Result<std::optional<std::vector<float>>> opt_f32_array(const Args& args, std::string_view name);

// A number that is a whole number of zero or more: a non-negative integer as it is, a float
// that is whole and lies in [0, 2^64] as the integer it equals (2^64 itself gives 2^64 - 1).
[[nodiscard]]
Result<std::uint64_t> as_u64(std::string_view name, const support::json::Value& value);

// Stored bytes as text: valid UTF-8 unchanged, each invalid sequence replaced by U+FFFD.
std::string text(std::string_view bytes);

// --- reading a handler's arguments into a struct -----------------------------------------------
//
//   struct Listing {
//     std::optional<std::string_view> prefix;
//     std::optional<std::uint64_t> limit;
//   };
//   constexpr std::array kListing{arg<&Listing::prefix>("prefix"), arg<&Listing::limit>("limit")};
//   auto a = read_args(args, kListing);   // a->prefix, a->limit, or the first problem
//
// The members are read in the table's order, so the first bad one is the one reported. The type
// of a member picks its reader:
//
//   std::string_view                          req_str
//   std::string                               req_str, copied
//   std::optional<std::string_view>           opt_str
//   std::optional<std::uint64_t>              opt_u64 (opt_usize: a count is the same type)
//   std::optional<float>                      opt_f32
//   std::optional<bool>                       opt_bool
//   Meta                                      opt_meta
//   std::vector<std::string>                  opt_str_array
//   std::optional<std::vector<std::string>>   opt_str_list
//   std::optional<std::vector<float>>         opt_f32_array
//
// `arg<&T::m, read>(name)` reads the member with `Result<M> read(const Args&, std::string_view)`
// instead, for an argument with a rule of its own.

template <class T>
struct Arg {
  std::string_view name;
  Result<void> (*read)(const Args&, std::string_view, T&);
};

namespace arg_detail {

template <class>
struct MemberOf;
template <class T, class M>
struct MemberOf<M T::*> {
  using Record = T;
  using Type = M;
};
template <auto Member>
using RecordOf = typename MemberOf<decltype(Member)>::Record;
template <auto Member>
using TypeOf = typename MemberOf<decltype(Member)>::Type;

template <class>
inline constexpr bool kNoReader = false;

template <class M>
[[nodiscard]] Result<M> read(const Args& args, std::string_view name) {
  if constexpr (std::is_same_v<M, std::string_view>) {
    return req_str(args, name);
  } else if constexpr (std::is_same_v<M, std::string>) {
    auto text = req_str(args, name);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::string(*text);
  } else if constexpr (std::is_same_v<M, std::optional<std::string_view>>) {
    return opt_str(args, name);
  } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
    return opt_u64(args, name);
  } else if constexpr (std::is_same_v<M, std::optional<float>>) {
    return opt_f32(args, name);
  } else if constexpr (std::is_same_v<M, std::optional<bool>>) {
    return opt_bool(args, name);
  } else if constexpr (std::is_same_v<M, Meta>) {
    return opt_meta(args, name);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return opt_str_array(args, name);
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>>>) {
    return opt_str_list(args, name);
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<float>>>) {
    return opt_f32_array(args, name);
  } else {
    static_assert(kNoReader<M>, "no argument reader for this member type");
  }
}

}  // namespace arg_detail

template <auto Member, auto Read = &arg_detail::read<arg_detail::TypeOf<Member>>>
constexpr Arg<arg_detail::RecordOf<Member>> arg(std::string_view name) {
  using T = arg_detail::RecordOf<Member>;
  return {name, [](const Args& args, std::string_view n, T& into) -> Result<void> {
            auto read = Read(args, n);
            if (!read) return std::unexpected(std::move(read.error()));
            into.*Member = std::move(*read);
            return {};
          }};
}

// Reads the table's members into `into`, stopping at the first problem.
template <class T, std::size_t N>
[[nodiscard]]
Result<void> read_args(const Args& args, const std::array<Arg<T>, N>& table, T& into) {
  for (const Arg<T>& a : table)
    if (auto read = a.read(args, a.name, into); !read) return read;
  return {};
}

// The same into a new struct, the members the table leaves out at their defaults.
template <class T, std::size_t N>
[[nodiscard]] Result<T> read_args(const Args& args, const std::array<Arg<T>, N>& table) {
  T out{};
  if (auto read = read_args(args, table, out); !read)
    return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace lorimet::tools::dispatch
