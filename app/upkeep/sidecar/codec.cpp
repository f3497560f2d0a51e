// The sidecar document's byte form, written and read from one table per record: each member
// is listed once, with its name, how it reads (required or optional) and its place; the writer
// puts every member in that order and the reader follows the same list. Layout:
// doc/formats.md#sidecar-document
#include "app/upkeep/sidecar/codec.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/json_read.hpp"

namespace lorimet::upkeep::sidecar {

namespace jr = support::json_read;

namespace {

// --- writing one value ------------------------------------------------------------------------

template <class T>
struct Table;

// Integers go out as plain decimal text through std::to_string, so 42 is written as 42; bool is
// written as the bare literals true and false.
void write(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void write(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void write(std::string& out, bool v) { out += v ? "true" : "false"; }
// Strings go through append_string, the same routine used below for member names and map keys.
void write(std::string& out, const std::string& s) { support::json::append_string(out, s); }
// The overloads are declared before any is defined because they call one another: a vector of
// records writes each record, whose members may be maps or optionals. Unqualified calls on std
// types inside these templates would not find overloads declared later in this unnamed namespace,
// so the declarations must come first.
template <class V>
void write(std::string& out, const std::optional<V>& v);
template <class V>
void write(std::string& out, const std::vector<V>& list);
void write(std::string& out, const Set& set);
template <class V>
void write(std::string& out, const Map<V>& map);
template <class T>
  requires requires { Table<T>::get(); }
void write(std::string& out, const T& record);

// An empty optional is written as null. This is how the document shows an absent hash, handoff,
// task or commit count.
template <class V>
void write(std::string& out, const std::optional<V>& v) {
  if (v)
    write(out, *v);
  else
    out += "null";
}
// Writes any iterable as a JSON array, with a comma before each item but the first: three items
// give [a,b,c], and none gives [].
template <class C>
void write_list(std::string& out, const C& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(',');
    first = false;
    write(out, item);
  }
  out.push_back(']');
}
template <class V>
void write(std::string& out, const std::vector<V>& list) {
  write_list(out, list);
}
void write(std::string& out, const Set& set) { write_list(out, set); }
// Keys come out in the map's own order, which Map sorts by key bytes, so the same data always
// encodes to the same text.
template <class V>
void write(std::string& out, const Map<V>& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    support::json::append_string(out, key);
    out.push_back(':');
    write(out, value);
  }
  out.push_back('}');
}

// --- the tables -------------------------------------------------------------------------------

// One member of a record: how it reads, and how it is written (its name, a colon, its value).
template <class T>
struct Member {
  jr::Field<T> field;
  // Writes the member's name, a colon and its value, with no separator; the record writer adds the
  // commas.
  std::function<void(std::string&, const T&)> write;
};

// The lambda captures the name by value along with the member pointer, so each stored writer stays
// usable after the table is built.
template <class T, class M>
Member<T> member(jr::Field<T> field, std::string name, M T::*m) {
  return {std::move(field), [name = std::move(name), m](std::string& out, const T& t) {
            support::json::append_string(out, name);
            out.push_back(':');
            write(out, t.*m);
          }};
}
// Required and optional differ only in the read rule. The writer emits the member either way, so
// every written document carries every member.
template <class T, class M>
Member<T> required(std::string name, M T::*m) {
  return member(jr::required(name, m), name, m);
}
template <class T, class M>
Member<T> optional(std::string name, M T::*m) {
  return member(jr::optional(name, m), name, m);
}

// A record's members in the order they are written and read.
template <class T>
struct Shape {
  std::vector<Member<T>> members;
  jr::Record<T> record;

  // The reader's field list is filled from the same members that drive writing, so the read list
  // and the write order cannot disagree.
  Shape(std::string name, std::vector<Member<T>> ms) : members(std::move(ms)) {
    record.name = std::move(name);
    for (const auto& m : members) record.fields.push_back(m.field);
  }
};

// Each table is a function-local static, built on first use and shared afterwards. The alias S
// lets an entry name a member as &S::x, and #Type gives the record its name. FactRecord and
// SeenRecord read every member as required; every other record reads all of its members as
// optional.
#define LORIMET_SIDECAR_TABLE(Type, ...)            \
  template <>                                       \
  struct Table<Type> {                              \
    static const Shape<Type>& get() {               \
      using S = Type;                               \
      static const Shape<Type> s{#Type, {__VA_ARGS__}}; \
      return s;                                     \
    }                                               \
  };

// clang-format off
LORIMET_SIDECAR_TABLE(JournalEntry,
    optional("order", &S::order), optional("time", &S::time), optional("kind", &S::kind),
    optional("branch", &S::branch), optional("detail", &S::detail))
LORIMET_SIDECAR_TABLE(Counters,
    optional("briefings", &S::briefings), optional("briefing_bytes", &S::briefing_bytes),
    optional("memory_bytes", &S::memory_bytes),
    optional("lessons_recorded", &S::lessons_recorded),
    optional("lessons_served", &S::lessons_served), optional("facts_fresh", &S::facts_fresh),
    optional("facts_stale", &S::facts_stale),
    optional("facts_unverified", &S::facts_unverified), optional("claims", &S::claims),
    optional("claim_conflicts", &S::claim_conflicts), optional("finds", &S::finds),
    optional("handoffs_picked_up", &S::handoffs_picked_up))
LORIMET_SIDECAR_TABLE(FactRecord, required("order", &S::order), required("hashes", &S::hashes))
LORIMET_SIDECAR_TABLE(SeenRecord,
    required("commit", &S::commit), required("seq", &S::seq), required("order", &S::order))
LORIMET_SIDECAR_TABLE(Briefing,
    optional("order", &S::order), optional("seq", &S::seq), optional("branch", &S::branch),
    optional("to", &S::to), optional("bytes", &S::bytes), optional("keys", &S::keys),
    optional("handoff", &S::handoff), optional("since_commits", &S::since_commits),
    optional("omitted", &S::omitted), optional("task", &S::task))
LORIMET_SIDECAR_TABLE(Maintenance,
    optional("off", &S::off), optional("fired", &S::fired), optional("next", &S::next))
LORIMET_SIDECAR_TABLE(AutopilotSide,
    optional("journal", &S::journal), optional("orphans", &S::orphans))
LORIMET_SIDECAR_TABLE(Data,
    optional("version", &S::version), optional("stats", &S::stats),
    optional("facts", &S::facts), optional("next_order", &S::next_order),
    optional("seen", &S::seen), optional("maintenance", &S::maintenance),
    optional("stale", &S::stale), optional("fresh", &S::fresh),
    optional("briefings", &S::briefings), optional("autopilot", &S::autopilot),
    optional("reflog_cursors", &S::reflog_cursors), optional("followed", &S::followed))
// clang-format on
#undef LORIMET_SIDECAR_TABLE

template <class T>
  requires requires { Table<T>::get(); }
// Writes a record as one object holding its table's members in table order, with commas between
// them.
void write(std::string& out, const T& record) {
  out.push_back('{');
  bool first = true;
  for (const auto& m : Table<T>::get().members) {
    if (!first) out.push_back(',');
    first = false;
    m.write(out, record);
  }
  out.push_back('}');
}

}  // namespace

// The reader finds a record's table through json_record, by argument-dependent lookup.
template <class T>
  requires requires { Table<T>::get(); }
// Hands the reader the Record that was assembled in the same Shape the writer walks.
const jr::Record<T>& json_record(std::type_identity<T>) {
  return Table<T>::get().record;
}

// The whole document becomes one JSON object with no whitespace, built in a single string.
std::string encode(const Data& d) {
  std::string out;
  write(out, d);
  return out;
}

// On failure only the reader's error text is passed on; on success the decoded Data is moved out.
std::expected<Data, std::string> decode(std::string_view bytes) {
  auto data = jr::decode<Data>(bytes);
  if (!data) return std::unexpected(data.error().text());
  return std::move(*data);
}

}  // namespace lorimet::upkeep::sidecar
