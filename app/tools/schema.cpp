/*
 * Builds JSON Schema objects for tool arguments. Each public builder starts from `typed`, which
 * writes "type" and then "description", and adds "enum" or "items" after them. Array builders wrap
 * an item schema, either a bare type from `item_type` or the object that `object` builds.
 */
#include "app/tools/schema.hpp"

namespace lorimet::tools::schema {

namespace {

Value typed(std::string_view type, std::string_view description) {
  Value v = Value::object();
  v["type"] = type;
  v["description"] = description;
  return v;
}

// The item schema is moved in after the description, so "items" comes last.
Value array_of(std::string_view description, Value items) {
  Value v = typed("array", description);
  v["items"] = std::move(items);
  return v;
}

// Item schemas carry only "type" and no description.
Value item_type(std::string_view type) {
  Value v = Value::object();
  v["type"] = type;
  return v;
}

}  // namespace

Value string(std::string_view description) { return typed("string", description); }
Value number(std::string_view description) { return typed("number", description); }
Value integer(std::string_view description) { return typed("integer", description); }
Value boolean(std::string_view description) { return typed("boolean", description); }
Value free_object(std::string_view description) { return typed("object", description); }

// Words go into "enum" in the order given, duplicates included.
Value string_enum(std::string_view description, std::initializer_list<std::string_view> words) {
  Value v = typed("string", description);
  Value list = Value::array();
  for (std::string_view w : words) list.push_back(w);
  v["enum"] = std::move(list);
  return v;
}

Value string_array(std::string_view description) {
  return array_of(description, item_type("string"));
}

Value number_array(std::string_view description) {
  return array_of(description, item_type("number"));
}

// For example, object_array("rows", {{"id", integer("n")}}, {"id"}) gives
// {"type":"array","description":"rows","items":{"type":"object","properties":{"id":…},"required":["id"]}}.
Value object_array(std::string_view description, std::initializer_list<Property> properties,
                   std::initializer_list<std::string_view> required) {
  return array_of(description, object(properties, required));
}

Value object(std::initializer_list<Property> properties,
             std::initializer_list<std::string_view> required) {
  Value props = Value::object();
  // Assignment by key means a property name given twice keeps its later schema.
  for (const auto& [name, schema] : properties) props[std::string(name)] = schema;
  Value names = Value::array();
  for (std::string_view r : required) names.push_back(r);
  Value v = Value::object();
  v["type"] = "object";
  v["properties"] = std::move(props);
  v["required"] = std::move(names);
  return v;
}

}  // namespace lorimet::tools::schema
