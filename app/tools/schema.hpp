#pragma once
// Builders of the JSON Schemas that describe tool arguments.
//
// Each builder returns a new object whose keys come in a fixed order: "type" first, then
// "description", then "enum" or "items" where the shape has one. An object schema has "type",
// "properties" and "required" (always present, empty when nothing is required) and never a
// description of its own. No builder writes any other keyword: bounds and defaults are stated
// in the description texts, not as minimum, maximum or default.
#include <initializer_list>
#include <string_view>
#include <utility>

#include "support/json.hpp"

namespace lorimet::tools::schema {

using support::json::Value;

// A property name and its schema; the builders copy the schema.
using Property = std::pair<std::string_view, Value>;

Value string(std::string_view description);
Value number(std::string_view description);
Value integer(std::string_view description);
Value boolean(std::string_view description);
// An object with no "properties", so any object fits.
Value free_object(std::string_view description);
Value string_enum(std::string_view description, std::initializer_list<std::string_view> words);
Value string_array(std::string_view description);
Value number_array(std::string_view description);
// An array whose items are the object that `object` builds from the same arguments.
Value object_array(std::string_view description, std::initializer_list<Property> properties,
                   std::initializer_list<std::string_view> required);
Value object(std::initializer_list<Property> properties,
             std::initializer_list<std::string_view> required);

}  // namespace lorimet::tools::schema
