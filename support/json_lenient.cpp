/*
 * Implements the lenient accessors by testing the JSON type first and only then taking a reference
 * with get_ref, so no call here can throw a type error. Defaults are function-local statics, so
 * every returned reference or view stays valid and nothing is allocated on a miss.
 */
#include "support/json_lenient.hpp"

namespace lorimet::support::json::lenient {

namespace {

// One shared null, returned by member for every miss; it lives for the whole program, so the
// reference never dangles.
const Value& null_value() {
  static const Value v;
  return v;
}

}  // namespace

const Value& member(const Value& v, std::string_view name) {
  const Value* m = find_member(v, name);
  return m ? *m : null_value();
}

std::string_view text(const Value& v, std::string_view fallback) {
  if (!v.is_string()) return fallback;
  return v.get_ref<const Value::string_t&>();
}

std::optional<std::string_view> text_if(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_ref<const Value::string_t&>());
}

bool flag(const Value& v) { return v.is_boolean() && v.get_ref<const Value::boolean_t&>(); }

std::optional<bool> flag_if(const Value& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get_ref<const Value::boolean_t&>();
}

std::optional<std::uint64_t> count_if(const Value& v) {
  if (v.is_number_unsigned()) return v.get_ref<const Value::number_unsigned_t&>();
  if (v.is_number_integer()) {  // a signed integer, as values built in code hold them
    const auto i = v.get_ref<const Value::number_integer_t&>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// count gives 0 both for a missing member and for a stored 0; count_if tells the two apart.
std::uint64_t count(const Value& v) { return count_if(v).value_or(0); }

const Value::array_t& list(const Value& v) {
  static const Value::array_t empty;
  return v.is_array() ? v.get_ref<const Value::array_t&>() : empty;
}

const Value::object_t& object(const Value& v) {
  static const Value::object_t empty;
  return v.is_object() ? v.get_ref<const Value::object_t&>() : empty;
}

}  // namespace lorimet::support::json::lenient
