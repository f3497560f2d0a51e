#pragma once
// Strict JSON reader driven by field descriptors.
//
// Reads JSON text straight into C++ records; a fault is one of the record error texts listed in
// support/de_error.hpp followed by " at line L column C" (1-based line; the column counts the
// bytes of the line up to and including the last one read). Duplicate members of a record are
// refused, unknown members are skipped or refused as the record says, nesting deeper than 127
// arrays/objects fails with "recursion limit exceeded", and only whitespace may follow the value.
//
// Usage:
//
//   struct Seen { std::string commit; std::uint64_t seq = 0; std::optional<std::string> note; };
//   struct Doc  { std::uint32_t version = 0; std::map<std::string, Seen> seen;
//                 std::vector<std::string> keys; };
//
//   namespace jr = lorimet::support::json_read;
//   // Found by argument-dependent lookup: declare it in the namespace of the record type.
//   inline const jr::Record<Seen>& json_record(std::type_identity<Seen>) {
//     static const jr::Record<Seen> r{"Seen", {jr::required("commit", &Seen::commit),
//                                              jr::required("seq", &Seen::seq),
//                                              jr::optional("note", &Seen::note)}};
//     return r;
//   }
//   inline const jr::Record<Doc>& json_record(std::type_identity<Doc>) {
//     static const jr::Record<Doc> r{"Doc", {jr::optional("version", &Doc::version),
//                                            jr::optional("seen", &Doc::seen),
//                                            jr::optional("keys", &Doc::keys)}};
//     return r;
//   }
//   std::expected<Doc, jr::Error> d = jr::decode<Doc>(text);
//   if (!d) report(d.error().text());   // "missing field `seq` at line 1 column 40"
//
// Field kinds: `required` (absent -> "missing field `x`"), `optional` (absent -> the member keeps
// the value it has in a default-constructed record), `positional` (optional in the object form,
// but its element must be there in the array form, as a required one's). A third argument gives a custom decoder
// `Status(Reader&, M&)` for that member. `field(name, required, fn)` takes any
// `Status(Reader&, T&)` for members that do not map onto one C++ member.
// Record flags: `deny_unknown` (unknown members fail with "unknown field `x`, expected one of
// ...") and `array_form` (default on: the record may also be written as an array of its field
// values in declaration order; missing trailing optional fields keep their defaults, a missing
// required one fails with "invalid length N, expected struct Name with K elements").
//
// Member types decoded out of the box: std::string, bool, every integer type (range checked,
// expected text "u8".."u64", "i8".."i64"), float/double, std::optional<M> (null -> nullopt),
// std::vector<M>, std::set<M> (repeats folded), std::map<std::string, M> (a repeated key keeps
// its last value; sets and maps with any comparator), Value (any JSON; duplicate keys refused), and records with a json_record.
// Other types: specialise Decoder<M> { static Status read(Reader&, M&); } or pass a custom
// decoder. `read_variant` reads a string naming one of a fixed set of values.
//
// A custom decoder may fail with `std::unexpected(Error{"text"})` (no position): the innermost
// enclosing array or object places it where its reader stands on noticing the failure (after
// its closing bracket when the failing member was the last one, else after the whitespace that
// follows the member). Use `r.error("text")` to place it right after
// the last token read instead.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/de_error.hpp"
#include "support/json.hpp"

namespace lorimet::support::json_read {

using Value = json::Value;

inline constexpr int kDepthLimit = 128;

struct Error {
  std::string message;
  std::size_t line = 0;    // 0: not placed yet
  std::size_t column = 0;
  // message + " at line L column C" (the bare message while unplaced).
  std::string text() const;
};

using Status = std::expected<void, Error>;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips whitespace; the next byte, or nullopt at the end of the text.
  std::optional<char> peek();

  // An error placed at the last byte read / at the next byte.
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  // Places an unplaced error at the current position.
  Error fix(Error e) const;

  // Scalars. `expected` is the text after "expected " in a type error.
  [[nodiscard]] Status string(std::string& out, std::string_view expected = "a string");
  [[nodiscard]] Status boolean(bool& out, std::string_view expected = "a boolean");
  [[nodiscard]]
  Status unsigned_int(std::uint64_t& out, std::string_view expected = "u64",
                      std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  [[nodiscard]]
  Status signed_int(std::int64_t& out, std::string_view expected = "i64",
                    std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                    std::int64_t max = std::numeric_limits<std::int64_t>::max());
  [[nodiscard]] Status floating(double& out, std::string_view expected = "f64");
  // Any JSON value; duplicate object keys are refused.
  [[nodiscard]] Status value(Value& out);
  // Any JSON value, dropped.
  [[nodiscard]] Status skip();
  // True (and consumed) when the next value is null.
  [[nodiscard]] std::expected<bool, Error> null();
  // The unit value: `null`, else a type error against `expected`.
  [[nodiscard]] Status unit(std::string_view expected = "unit");

  // Compound building blocks (used by the templates below; custom decoders may use them too).
  // enter: checks the depth limit and consumes '{' (or '[' when allow_array); anything else is
  // a type error against `expected`. Returns the opening byte. Pair with leave().
  [[nodiscard]]
  std::expected<char, Error> enter(std::string_view expected, bool allow_object,
                                   bool allow_array);
  void leave() { ++depth_left_; }
  // Next member key of an object, or nullopt at '}'. `first` tracks the comma rule.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> next_key(bool& first);
  [[nodiscard]] Status colon();
  // True when another array element follows (not consumed), false at ']'.
  [[nodiscard]] std::expected<bool, Error> next_element(bool& first);
  [[nodiscard]] Status end_object();
  [[nodiscard]] Status end_array();
  // After the top-level value: only whitespace may follow.
  [[nodiscard]] Status finish();

 private:
  [[nodiscard]] Status parse_string_body(std::string& out);
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  [[nodiscard]] std::expected<Number, Error> parse_number();
  Error invalid_type_here(std::string_view expected);
  [[nodiscard]] Status value_at(Value& out);
  [[nodiscard]] Status parse_ident(std::string_view rest);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kDepthLimit;
};

// ---------------------------------------------------------------------------------------------
// Records.

template <class T>
struct Field {
  std::string name;
  bool required = false;
  std::function<Status(Reader&, T&)> read;
  bool by_position = false;  // required in the array form although optional in the object form
};

template <class T>
struct Record {
  std::string name;  // shown as "struct Name" in type errors
  std::vector<Field<T>> fields;
  bool deny_unknown = false;
  bool array_form = true;
};

template <class M, class = void>
struct Decoder;  // Decoder<M>::read(Reader&, M&) -> Status

template <class M>
[[nodiscard]] Status read(Reader& r, M& out) {
  return Decoder<M>::read(r, out);
}

template <class T, class M>
Field<T> required(std::string name, M T::*member) {
  return {std::move(name), true, [member](Reader& r, T& t) { return json_read::read(r, t.*member); }};
}
template <class T, class M>
Field<T> optional(std::string name, M T::*member) {
  return {std::move(name), false, [member](Reader& r, T& t) { return json_read::read(r, t.*member); }};
}
template <class T, class M, class F>
Field<T> required(std::string name, M T::*member, F decode) {
  return {std::move(name), true,
          [member, decode](Reader& r, T& t) -> Status { return decode(r, t.*member); }};
}
template <class T, class M, class F>
Field<T> optional(std::string name, M T::*member, F decode) {
  return {std::move(name), false,
          [member, decode](Reader& r, T& t) -> Status { return decode(r, t.*member); }};
}
template <class T, class M>
Field<T> positional(std::string name, M T::*member) {
  auto f = optional(std::move(name), member);
  f.by_position = true;
  return f;
}
template <class T, class M, class F>
Field<T> positional(std::string name, M T::*member, F decode) {
  auto f = optional(std::move(name), member, std::move(decode));
  f.by_position = true;
  return f;
}
template <class T>
Field<T> field(std::string name, bool is_required, std::function<Status(Reader&, T&)> read) {
  return {std::move(name), is_required, std::move(read)};
}

// Reads `out` as the record `rec` (object, or array when the record allows it).
template <class T>
[[nodiscard]] Status read_record(Reader& r, T& out, const Record<T>& rec) {
  const std::string expected = "struct " + rec.name;
  auto open = r.enter(expected, true, rec.array_form);
  if (!open) return std::unexpected(open.error());
  Status body;
  if (*open == '{') {
    body = [&]() -> Status {
      std::vector<bool> seen(rec.fields.size(), false);
      bool first = true;
      for (;;) {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::size_t i = 0;
        while (i < rec.fields.size() && rec.fields[i].name != **key) ++i;
        if (i == rec.fields.size()) {
          if (rec.deny_unknown) {
            std::vector<std::string_view> names;
            for (const auto& f : rec.fields) names.push_back(f.name);
            return std::unexpected(Error{de::unknown_field(**key, names)});
          }
          if (auto c = r.colon(); !c) return c;
          if (auto s = r.skip(); !s) return s;
          continue;
        }
        if (seen[i]) return std::unexpected(Error{de::duplicate_field(rec.fields[i].name)});
        seen[i] = true;
        if (auto c = r.colon(); !c) return c;
        if (auto s = rec.fields[i].read(r, out); !s) return s;
      }
      for (std::size_t i = 0; i < rec.fields.size(); ++i)
        if (rec.fields[i].required && !seen[i])
          return std::unexpected(Error{de::missing_field(rec.fields[i].name)});
      return {};
    }();
    auto end = r.end_object();
    r.leave();
    if (!body) return std::unexpected(r.fix(std::move(body.error())));
    if (!end) return end;
  } else {
    body = [&]() -> Status {
      bool first = true;
      for (std::size_t i = 0; i < rec.fields.size(); ++i) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          if (rec.fields[i].required || rec.fields[i].by_position)
            return std::unexpected(
                Error{de::invalid_length(i, de::struct_with_elements(rec.name,
                                                                     rec.fields.size()))});
          continue;
        }
        if (auto s = rec.fields[i].read(r, out); !s) return s;
      }
      return {};
    }();
    auto end = r.end_array();
    r.leave();
    if (!body) return std::unexpected(r.fix(std::move(body.error())));
    if (!end) return end;
  }
  return {};
}

// Reads an object, calling on_member(key) with the reader at the member's value; the callback
// must consume the value. Keys may repeat (the callback decides).
template <class F>
[[nodiscard]] Status read_object(Reader& r, std::string_view expected, F&& on_member) {
  auto open = r.enter(expected, true, false);
  if (!open) return std::unexpected(open.error());
  Status body = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      if (auto c = r.colon(); !c) return c;
      if (Status s = on_member(std::move(**key)); !s) return s;
    }
  }();
  auto end = r.end_object();
  r.leave();
  if (!body) return std::unexpected(r.fix(std::move(body.error())));
  return end;
}

// Reads an array, calling on_element() with the reader at each element.
template <class F>
[[nodiscard]] Status read_array(Reader& r, std::string_view expected, F&& on_element) {
  auto open = r.enter(expected, false, true);
  if (!open) return std::unexpected(open.error());
  Status body = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (Status s = on_element(); !s) return s;
    }
  }();
  auto end = r.end_array();
  r.leave();
  if (!body) return std::unexpected(r.fix(std::move(body.error())));
  return end;
}

// Reads a string that must be one of `variants` (name, value); otherwise
// "unknown variant `x`, expected one of `a`, `b`". Non-strings fail with "expected value".
template <class E>
[[nodiscard]]
Status read_variant(Reader& r, E& out, std::span<const std::pair<std::string_view, E>> variants) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*c != '"') return std::unexpected(r.peek_error("expected value"));
  std::string s;
  if (auto st = r.string(s); !st) return st;
  for (const auto& [name, v] : variants)
    if (name == s) {
      out = v;
      return {};
    }
  std::vector<std::string_view> names;
  for (const auto& [name, v] : variants) names.push_back(name);
  return std::unexpected(r.error(de::unknown_variant(s, names)));
}

// --- decoders of the common member types ----------------------------------------------------

template <>
struct Decoder<std::string> {
  [[nodiscard]] static Status read(Reader& r, std::string& out) { return r.string(out); }
};
template <>
struct Decoder<bool> {
  [[nodiscard]] static Status read(Reader& r, bool& out) { return r.boolean(out); }
};
template <class M>
struct Decoder<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool> &&
                                   !std::is_same_v<M, char>>> {
  static constexpr const char* name() {
    if constexpr (std::is_unsigned_v<M>)
      return sizeof(M) == 1 ? "u8" : sizeof(M) == 2 ? "u16" : sizeof(M) == 4 ? "u32" : "u64";
    else
      return sizeof(M) == 1 ? "i8" : sizeof(M) == 2 ? "i16" : sizeof(M) == 4 ? "i32" : "i64";
  }
  [[nodiscard]] static Status read(Reader& r, M& out) {
    if constexpr (std::is_unsigned_v<M>) {
      std::uint64_t v = 0;
      if (auto s = r.unsigned_int(v, name(), std::numeric_limits<M>::max()); !s) return s;
      out = static_cast<M>(v);
    } else {
      std::int64_t v = 0;
      if (auto s = r.signed_int(v, name(), std::numeric_limits<M>::min(),
                                std::numeric_limits<M>::max());
          !s)
        return s;
      out = static_cast<M>(v);
    }
    return {};
  }
};
template <>
struct Decoder<double> {
  [[nodiscard]] static Status read(Reader& r, double& out) { return r.floating(out, "f64"); }
};
template <>
struct Decoder<float> {
  [[nodiscard]] static Status read(Reader& r, float& out) {
    double d = 0;
    if (auto s = r.floating(d, "f32"); !s) return s;
    // Past the largest float the narrowing has no value to give (1e300 is not infinity).
    if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max()) {
      return std::unexpected(r.error(de::invalid_value(de::Unexpected::floating(d), "f32")));
    }
    out = static_cast<float>(d);
    return {};
  }
};
template <>
struct Decoder<Value> {
  [[nodiscard]] static Status read(Reader& r, Value& out) { return r.value(out); }
};
template <class M>
struct Decoder<std::optional<M>> {
  [[nodiscard]] static Status read(Reader& r, std::optional<M>& out) {
    auto n = r.null();
    if (!n) return std::unexpected(n.error());
    if (*n) {
      out.reset();
      return {};
    }
    M v{};
    if (auto s = json_read::read(r, v); !s) return s;
    out = std::move(v);
    return {};
  }
};
template <class M>
struct Decoder<std::vector<M>> {
  [[nodiscard]] static Status read(Reader& r, std::vector<M>& out) {
    out.clear();
    return read_array(r, "a sequence", [&]() -> Status {
      M v{};
      if (auto s = json_read::read(r, v); !s) return s;
      out.push_back(std::move(v));
      return {};
    });
  }
};
template <class M, class C, class A>
struct Decoder<std::set<M, C, A>> {
  [[nodiscard]] static Status read(Reader& r, std::set<M, C, A>& out) {
    out.clear();
    return read_array(r, "a sequence", [&]() -> Status {
      M v{};
      if (auto s = json_read::read(r, v); !s) return s;
      out.insert(std::move(v));
      return {};
    });
  }
};
template <class M, class C, class A>
struct Decoder<std::map<std::string, M, C, A>> {
  [[nodiscard]] static Status read(Reader& r, std::map<std::string, M, C, A>& out) {
    out.clear();
    return read_object(r, "a map", [&](std::string key) -> Status {
      M v{};
      if (auto s = json_read::read(r, v); !s) return s;
      out.insert_or_assign(std::move(key), std::move(v));
      return {};
    });
  }
};
// Records: any type with a json_record(std::type_identity<T>) found by lookup.
template <class T>
struct Decoder<T, std::void_t<decltype(json_record(std::type_identity<T>{}))>> {
  [[nodiscard]] static Status read(Reader& r, T& out) {
    return read_record(r, out, json_record(std::type_identity<T>{}));
  }
};

// ---------------------------------------------------------------------------------------------
// Whole documents: exactly one value with only whitespace around it.

template <class T>
[[nodiscard]] Status decode_into(std::string_view text, T& out) {
  Reader r(text);
  if (auto s = read(r, out); !s) return s;
  return r.finish();
}

template <class T>
[[nodiscard]] std::expected<T, Error> decode(std::string_view text) {
  T out{};
  if (auto s = decode_into(text, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Any JSON document as a Value (depth limit and duplicate-key refusal included).
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

}  // namespace lorimet::support::json_read
