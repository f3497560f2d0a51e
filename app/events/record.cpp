// Events, connected clients and the stream's hello line as JSON, and the cut of long texts.
#include <utility>

#include "app/registry/display.hpp"
#include "app/events/events.hpp"
#include "support/de_error.hpp"
#include "support/json_read.hpp"
#include "support/version.hpp"

namespace lorimet::events {

namespace jr = support::json_read;
namespace json = support::json;

namespace {

// Writes one `,"name":"text"` member. The leading comma means it can never write the first member
// of an object, so each object opens with a member written by hand (schema for an event, client
// for a connected entry).
void append_member(std::string& out, std::string_view name, std::string_view text) {
  out.push_back(',');
  json::append_string(out, name);
  out.push_back(':');
  json::append_string(out, text);
}

// An absent field writes nothing at all, not a null, so a reader gets the field's default back.
void append_optional(std::string& out, std::string_view name,
                     const std::optional<std::string>& text) {
  if (text) append_member(out, name, *text);
}

// Built once on first use and shared by every read. The field order must match Event's
// declaration, because read_event_array reads the i-th array element with the i-th field's reader.
const jr::Record<Event>& event_record() {
  static const jr::Record<Event> r = [] {
    jr::Record<Event> rec{"Event",
                          {jr::required("schema", &Event::schema),
                           jr::required("time", &Event::time),
                           jr::required("kind", &Event::kind),
                           jr::required("client", &Event::client),
                           jr::optional("client_id", &Event::client_id),
                           jr::optional("namespace", &Event::namespace_),
                           jr::optional("operation", &Event::operation),
                           jr::optional("key", &Event::key),
                           jr::optional("branch", &Event::branch),
                           jr::optional("detail", &Event::detail),
                           jr::required("ok", &Event::ok),
                           jr::optional("error", &Event::error)}};
    // The array form takes every field: a short array is no event.
    rec.array_form = false;
    return rec;
  }();
  return r;
}

// Elements beyond the twelfth are still read, skipped and counted. So a thirteen-element array
// gives n = 13 and fails the length check, as does an eleven-element one.
jr::Status read_event_array(jr::Reader& r, Event& e) {
  const auto& fields = event_record().fields;
  std::size_t n = 0;
  auto s = jr::read_array(r, "struct Event", [&]() -> jr::Status {
    const std::size_t i = n++;
    return i < fields.size() ? fields[i].read(r, e) : r.skip();
  });
  if (!s) return s;
  if (n != fields.size())
    return std::unexpected(r.error(support::de::invalid_length(
        n, support::de::struct_with_elements("Event", fields.size()))));
  return {};
}

}  // namespace

// `client_id` is set only when the raw name is non-empty and its display name differs. If the
// display lookup returns the name unchanged, the event carries only `client`.
Event Event::about(std::string_view client, std::optional<std::string_view> namespace_) {
  Event e;
  e.client = registry::display_for_writer(client);
  e.time = now();
  e.kind = "operation";
  if (!client.empty() && client != e.client) e.client_id = std::string(client);
  if (namespace_) e.namespace_ = std::string(*namespace_);
  return e;
}

// Schema is written first as a bare number, which opens the object so that every later member can
// start with a comma.
void Event::append_json(std::string& out) const {
  out += "{\"schema\":";
  out += std::to_string(schema);
  append_member(out, "time", time);
  append_member(out, "kind", kind);
  append_member(out, "client", client);
  append_optional(out, "client_id", client_id);
  append_optional(out, "namespace", namespace_);
  append_optional(out, "operation", operation);
  append_optional(out, "key", key);
  append_optional(out, "branch", branch);
  append_optional(out, "detail", detail);
  out += ok ? ",\"ok\":true" : ",\"ok\":false";
  append_optional(out, "error", error);
  out.push_back('}');
}

std::string Event::json() const {
  std::string out;
  append_json(out);
  return out;
}

// The first significant character picks the form: `[` goes to the array reader, anything else to
// the record reader. finish runs only after a successful read, and any failing status becomes the
// error text.
std::expected<Event, std::string> Event::read(std::string_view text) {
  Event e;
  jr::Reader r(text);
  auto first = r.peek();
  jr::Status s = first && *first == '[' ? read_event_array(r, e)
                                        : jr::read_record(r, e, event_record());
  if (s) s = r.finish();
  if (!s) return std::unexpected(s.error().text());
  return e;
}

void Connected::append_json(std::string& out) const {
  out += "{\"client\":";
  json::append_string(out, client);
  append_member(out, "namespace", namespace_);
  out.push_back('}');
}

json::Value Connected::value() const {
  json::Value v = json::Value::object();
  v["client"] = client;
  v["namespace"] = namespace_;
  return v;
}

// A comma goes before every client entry except the first; an empty table gives `"clients":[]`.
std::string Hello::json() const {
  std::string out = "{\"schema\":1,\"kind\":\"hello\",\"version\":";
  json::append_string(out, support::kVersion);
  out += ",\"port\":";
  out += std::to_string(port);
  out += ",\"clients\":[";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i) out.push_back(',');
    clients[i].append_json(out);
  }
  out += "]}";
  return out;
}

namespace detail {

// Cuts a text to kTextLimit bytes at most, "…" included, without splitting a character.
void cut(std::string& s) {
  // Worked example: end starts at 4096 - 3 = 4093, since the ellipsis is three UTF-8 bytes. If a
  // four-byte character begins at 4091, bytes 4093 and 4092 are continuation bytes, so end steps
  // back to 4091 and the result is 4094 bytes. At most three steps are needed, because no UTF-8
  // character has more continuation bytes than that.
  if (s.size() <= kTextLimit) return;
  constexpr std::string_view kEllipsis = "…";
  std::size_t end = kTextLimit - kEllipsis.size();
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k)
    --end;
  s.resize(end);
  s += kEllipsis;
}

// An absent field stays absent; only a present text is cut.
void cut(std::optional<std::string>& s) {
  if (s) cut(*s);
}

// Every text field is cut, time and kind included; schema and ok are not text.
void cut_texts(Event& e) {
  cut(e.time);
  cut(e.kind);
  cut(e.client);
  cut(e.client_id);
  cut(e.namespace_);
  cut(e.operation);
  cut(e.key);
  cut(e.branch);
  cut(e.detail);
  cut(e.error);
}

}  // namespace detail

}  // namespace lorimet::events
