// The wire form of commands: the JSON in which a parsed command travels to a daemon and is read
// back. Each struct is described once, as a list of members, and that list drives both the
// writer (object form, every member in declaration order) and the reader (object or array
// form, on the shared strict reader, with its record error texts: support/de_error.hpp).
#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/cli/command.hpp"
#include "support/de_error.hpp"

namespace lorimet::cli {

namespace jr = support::json_read;
namespace de = support::de;
using Json = support::json::Value;

namespace {

// --- writing one value -------------------------------------------------------------------------

Json out(const std::string& s) { return s; }
Json out(bool b) { return b; }
Json out(std::uint64_t v) { return v; }
Json out(std::uint16_t v) { return static_cast<std::uint64_t>(v); }
// Floats are widened exactly; a value that is not finite has no JSON number and goes as null.
Json out(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }
Json out(float f) { return out(static_cast<double>(f)); }
Json out(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}
Json out(const SourceHashes& m) {  // std::map: already in the byte order of the paths
  Json o = Json::object();
  for (const auto& [path, hash] : m) o[path] = hash ? Json(*hash) : Json(nullptr);
  return o;
}
Json out(const std::vector<board::plans::PlanTask>& tasks) { return board::plans::to_json(tasks); }
Json out(const board::plans::Acceptance& a) { return board::plans::to_json(a); }
Json out(const PersistArgs& p) { return p.to_json(); }
Json out(const TaskAction& a) { return a.to_json(); }
Json out(const PlanAction& a) { return a.to_json(); }
Json out(const AutopilotAction& a) { return a.to_json(); }
template <class M>
Json out(const std::optional<M>& o) {
  return o ? out(*o) : Json(nullptr);
}

// --- reading one value -------------------------------------------------------------------------
// `word` is the type word a number kind names in its errors.

jr::Status in(jr::Reader& r, std::string& v, std::string_view) { return r.string(v); }
jr::Status in(jr::Reader& r, bool& v, std::string_view) { return r.boolean(v); }
jr::Status in(jr::Reader& r, std::uint64_t& v, std::string_view word) {
  return r.unsigned_int(v, word);
}
jr::Status in(jr::Reader& r, std::uint16_t& v, std::string_view word) {
  std::uint64_t x = 0;
  if (auto s = r.unsigned_int(x, word, 0xFFFF); !s) return s;
  v = static_cast<std::uint16_t>(x);
  return {};
}
jr::Status in(jr::Reader& r, double& v, std::string_view word) { return r.floating(v, word); }
jr::Status in(jr::Reader& r, float& v, std::string_view word) {
  double d = 0;
  if (auto s = r.floating(d, word); !s) return s;
  v = static_cast<float>(d);  // to the nearest 32-bit float
  return {};
}
jr::Status in(jr::Reader& r, std::vector<std::string>& v, std::string_view) {
  return jr::read(r, v);
}
jr::Status in(jr::Reader& r, SourceHashes& v, std::string_view) { return jr::read(r, v); }
jr::Status in(jr::Reader& r, board::plans::Acceptance& v, std::string_view) {
  return board::plans::read_acceptance(r, v);
}
// A planned task keeps its own rules (unknown members refused), and on the wire it may also
// come as an array of two to six elements.
const jr::Record<board::plans::PlanTask>& plan_task_record() {
  static const jr::Record<board::plans::PlanTask> rec = [] {
    auto copy = json_record(std::type_identity<board::plans::PlanTask>{});
    copy.array_form = true;
    return copy;
  }();
  return rec;
}
jr::Status in(jr::Reader& r, std::vector<board::plans::PlanTask>& v, std::string_view) {
  v.clear();
  return jr::read_array(r, "a sequence", [&]() -> jr::Status {
    board::plans::PlanTask t;
    if (auto s = jr::read_record(r, t, plan_task_record()); !s) return s;
    v.push_back(std::move(t));
    return {};
  });
}
template <class T>
jr::Status in_nested(jr::Reader& r, T& v) {
  auto x = T::from_json(r);
  if (!x) return std::unexpected(std::move(x.error()));
  v = std::move(*x);
  return {};
}
jr::Status in(jr::Reader& r, PersistArgs& v, std::string_view) { return in_nested(r, v); }
jr::Status in(jr::Reader& r, TaskAction& v, std::string_view) { return in_nested(r, v); }
jr::Status in(jr::Reader& r, PlanAction& v, std::string_view) { return in_nested(r, v); }
jr::Status in(jr::Reader& r, AutopilotAction& v, std::string_view) { return in_nested(r, v); }
template <class M>
jr::Status in(jr::Reader& r, std::optional<M>& o, std::string_view word) {
  auto n = r.null();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n) {
    o.reset();
    return {};
  }
  M v{};
  if (auto s = in(r, v, word); !s) return s;
  o = std::move(v);
  return {};
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class M>
constexpr std::string_view word_of() {
  if constexpr (is_optional<M>::value) return word_of<typename M::value_type>();
  else if constexpr (std::is_same_v<M, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<M, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<M, float>) return "f32";
  else if constexpr (std::is_same_v<M, double>) return "f64";
  else return "";
}
// A count is a machine-word integer; it has the same C++ type as a 64-bit number here, so its
// word is given by hand.
constexpr std::string_view kCount = "usize";

// --- members and shapes ------------------------------------------------------------------------

template <class T>
struct Member {
  std::string name;
  jr::Field<T> field;
  std::function<Json(const T&)> write;
};

enum class Tail { no, may_be_left_off };

// A member of any kind. A non-optional member is required; an optional one reads as none when
// absent from the object form but must have its element in the array form, unless it is one of
// the wire-only members at the end that the array form may leave off.
template <class T, class M>
Member<T> member(std::string name, M T::*m, std::string_view word = word_of<M>(),
                 Tail tail = Tail::no) {
  auto decode = [word](jr::Reader& r, M& v) { return in(r, v, word); };
  jr::Field<T> f = !is_optional<M>::value      ? jr::required(name, m, decode)
                   : tail == Tail::no          ? jr::positional(name, m, decode)
                                               : jr::optional(name, m, decode);
  return {name, std::move(f), [m](const T& t) { return out(t.*m); }};
}
template <class T, class M>
Member<T> count(std::string name, M T::*m) {
  return member(std::move(name), m, kCount);
}
template <class T, class M>
Member<T> tail(std::string name, M T::*m) {
  return member(std::move(name), m, "", Tail::may_be_left_off);
}

// One struct: its members in declaration order, and the record the reader follows. `name` is
// what its texts call it after "struct ": "PersistArgs", or "variant Command::Put" for a struct
// variant ("struct variant Command::Put with 9 elements").
template <class T>
struct Shape {
  std::vector<Member<T>> members;
  jr::Record<T> record;

  Shape(std::string name, std::vector<Member<T>> ms) : members(std::move(ms)) {
    record.name = std::move(name);
    for (const auto& m : members) record.fields.push_back(m.field);
  }
  Json write(const T& t) const {
    Json o = Json::object();
    for (const auto& m : members) o[m.name] = m.write(t);
    return o;
  }
};

#define LORIMET_SHAPE(Type, name, ...)                                  \
  const Shape<Type>& shape(std::type_identity<Type>) {                  \
    using S = Type;                                                      \
    static const Shape<Type> s{name, {__VA_ARGS__}};                     \
    return s;                                                            \
  }

// clang-format off
LORIMET_SHAPE(PersistArgs, "PersistArgs",
    member("ephemeral", &S::ephemeral), member("data_dir", &S::data_dir),
    member("fsync", &S::fsync), member("retention", &S::retention),
    count("memory_budget", &S::memory_budget), member("half_life", &S::half_life),
    member("idle_timeout", &S::idle_timeout))

LORIMET_SHAPE(task_action::Add, "variant TaskAction::Add",
    member("title", &S::title), member("id", &S::id), member("detail", &S::detail),
    member("depends_on", &S::depends_on), member("accept", &S::accept),
    member("timeout_seconds", &S::timeout_seconds))
LORIMET_SHAPE(task_action::Claim, "variant TaskAction::Claim",
    member("id", &S::id), member("lease", &S::lease))
LORIMET_SHAPE(task_action::Renew, "variant TaskAction::Renew", member("id", &S::id))
LORIMET_SHAPE(task_action::Release, "variant TaskAction::Release", member("id", &S::id))
LORIMET_SHAPE(task_action::Done, "variant TaskAction::Done",
    member("id", &S::id), member("fork", &S::fork), tail("acceptance", &S::acceptance))
LORIMET_SHAPE(task_action::List, "variant TaskAction::List", member("status", &S::status))

LORIMET_SHAPE(plan_action::Write, "variant PlanAction::Write",
    member("file", &S::file), tail("tasks", &S::tasks), tail("plan_file", &S::plan_file))
LORIMET_SHAPE(plan_action::Check, "variant PlanAction::Check", member("file", &S::file))
LORIMET_SHAPE(plan_action::New, "variant PlanAction::New",
    member("template", &S::template_), member("file", &S::file), member("force", &S::force))

LORIMET_SHAPE(autopilot_action::Check, "variant AutopilotAction::Check",
    member("command", &S::command))
LORIMET_SHAPE(autopilot_action::Hook, "variant AutopilotAction::Hook",
    member("client", &S::client))

LORIMET_SHAPE(command::Put, "variant Command::Put",
    member("key", &S::key), member("value", &S::value), member("importance", &S::importance),
    member("embedding", &S::embedding), member("ttl_commits", &S::ttl_commits),
    member("meta", &S::meta), member("sources", &S::sources),
    tail("source_hashes", &S::source_hashes), member("allow_secret", &S::allow_secret))
LORIMET_SHAPE(command::Get, "variant Command::Get", member("key", &S::key))
LORIMET_SHAPE(command::Del, "variant Command::Del", member("key", &S::key))
LORIMET_SHAPE(command::Ls, "variant Command::Ls",
    member("prefix", &S::prefix), count("limit", &S::limit), member("full", &S::full))
LORIMET_SHAPE(command::Search, "variant Command::Search",
    member("embedding", &S::embedding), count("k", &S::k), member("prefix", &S::prefix))
LORIMET_SHAPE(command::Fork, "variant Command::Fork",
    member("name", &S::name), member("from", &S::from), member("at_seq", &S::at_seq))
LORIMET_SHAPE(command::Merge, "variant Command::Merge",
    member("source", &S::source), member("target", &S::target), member("policy", &S::policy))
LORIMET_SHAPE(command::Discard, "variant Command::Discard",
    member("name", &S::name), member("lesson", &S::lesson),
    member("allow_secret", &S::allow_secret))
LORIMET_SHAPE(command::Find, "variant Command::Find",
    member("text", &S::text), count("k", &S::k), member("prefix", &S::prefix))
LORIMET_SHAPE(command::Task, "variant Command::Task",
    member("action", &S::action), member("namespace", &S::namespace_),
    member("allow_secret", &S::allow_secret))
LORIMET_SHAPE(command::Plan, "variant Command::Plan",
    member("action", &S::action), member("namespace", &S::namespace_),
    member("allow_secret", &S::allow_secret))
LORIMET_SHAPE(command::Facts, "variant Command::Facts",
    member("prefix", &S::prefix), member("namespace", &S::namespace_))
LORIMET_SHAPE(command::Maintain, "variant Command::Maintain",
    member("setting", &S::setting), member("namespace", &S::namespace_))
LORIMET_SHAPE(command::Flags, "variant Command::Flags", member("namespace", &S::namespace_))
LORIMET_SHAPE(command::Lessons, "variant Command::Lessons", member("namespace", &S::namespace_))
LORIMET_SHAPE(command::Stats, "variant Command::Stats", member("project", &S::project))
LORIMET_SHAPE(command::Log, "variant Command::Log",
    count("limit", &S::limit), member("graph", &S::graph))
LORIMET_SHAPE(command::At, "variant Command::At",
    member("seq", &S::seq), member("key", &S::key), member("prefix", &S::prefix),
    member("full", &S::full))
LORIMET_SHAPE(command::Diff, "variant Command::Diff", member("a", &S::a), member("b", &S::b))
LORIMET_SHAPE(command::Run, "variant Command::Run", member("script", &S::script))
LORIMET_SHAPE(command::Mcp, "variant Command::Mcp",
    member("persist", &S::persist), member("namespace", &S::namespace_))
LORIMET_SHAPE(command::Tools, "variant Command::Tools", member("format", &S::format))
LORIMET_SHAPE(command::Call, "variant Command::Call",
    member("tool", &S::tool), member("arguments", &S::arguments),
    member("namespace", &S::namespace_))
LORIMET_SHAPE(command::Init, "variant Command::Init",
    member("dry_run", &S::dry_run), member("client", &S::client), member("scope", &S::scope),
    member("project", &S::project), member("all", &S::all), member("remove", &S::remove),
    member("autopilot", &S::autopilot))
LORIMET_SHAPE(command::Autopilot, "variant Command::Autopilot", member("action", &S::action))
LORIMET_SHAPE(command::Doctor, "variant Command::Doctor", member("verbose", &S::verbose))
LORIMET_SHAPE(command::CrashWriter, "variant Command::CrashWriter",
    member("persist", &S::persist), member("progress", &S::progress),
    member("limit", &S::limit))
// `demo_pid` has no place here: only a demo starts a daemon with it, on the command line, and
// no daemon runs a `serve` sent to it.
LORIMET_SHAPE(command::Serve, "variant Command::Serve",
    member("persist", &S::persist), member("port", &S::port),
    member("session_timeout", &S::session_timeout))
LORIMET_SHAPE(command::Completions, "variant Command::Completions", member("shell", &S::shell))
LORIMET_SHAPE(command::Watch, "variant Command::Watch", count("count", &S::count))
LORIMET_SHAPE(command::Brain, "variant Command::Brain", member("no_open", &S::no_open))
LORIMET_SHAPE(command::Demo, "variant Command::Demo",
    member("no_open", &S::no_open), member("fast", &S::fast), member("exit", &S::exit),
    member("agents", &S::agents))
// clang-format on
#undef LORIMET_SHAPE

// --- enumerations ------------------------------------------------------------------------------
// A unit variant (an empty struct) is the bare string of its name, or an object whose one
// member has the value null; a struct variant is an object with one member holding its fields.

template <class E>
Json write_enum(const E& e) {
  return e.visit([&](const auto& alt) -> Json {
    using Alt = std::remove_cvref_t<decltype(alt)>;
    const std::string name(e.wire_name());
    if constexpr (std::is_empty_v<Alt>) {
      return name;
    } else {
      Json o = Json::object();
      o[name] = shape(std::type_identity<Alt>{}).write(alt);
      return o;
    }
  });
}

template <class E, std::size_t I>
jr::Status read_alternative(jr::Reader& r, E& out) {
  using Alt = std::variant_alternative_t<I, typename E::Variant>;
  Alt v{};
  // A unit variant has nothing to read here: its null, if any, is the caller's.
  if constexpr (!std::is_empty_v<Alt>) {
    if (auto s = jr::read_record(r, v, shape(std::type_identity<Alt>{}).record); !s) return s;
  }
  out.value = std::move(v);
  return {};
}

template <class E, std::size_t... I>
constexpr auto content_readers(std::index_sequence<I...>) {
  return std::array<jr::Status (*)(jr::Reader&, E&), sizeof...(I)>{&read_alternative<E, I>...};
}
template <class E, std::size_t... I>
constexpr auto unit_flags(std::index_sequence<I...>) {
  return std::array<bool, sizeof...(I)>{
      std::is_empty_v<std::variant_alternative_t<I, typename E::Variant>>...};
}

template <class E>
std::expected<E, JsonError> read_enum(jr::Reader& r) {
  constexpr std::span<const std::string_view> names = E::kWireNames;
  constexpr auto seq = std::make_index_sequence<std::variant_size_v<typename E::Variant>>{};
  static constexpr auto readers = content_readers<E>(seq);
  static constexpr auto units = unit_flags<E>(seq);
  auto lookup = [&](const std::string& name) -> std::expected<std::size_t, JsonError> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(r.error(de::unknown_variant(name, names)));
  };

  auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*c == '"') {
    std::string name;
    if (auto s = r.string(name); !s) return std::unexpected(std::move(s.error()));
    auto i = lookup(name);
    if (!i) return std::unexpected(std::move(i.error()));
    if (!units[*i])
      return std::unexpected(
          JsonError{de::invalid_type(de::Unexpected::other("unit variant"), "struct variant")});
    E e;
    (void)readers[*i](r, e);  // a unit variant's value: nothing to read
    return e;
  }
  if (*c != '{') return std::unexpected(r.peek_error("expected value"));

  auto open = r.enter("", true, false);
  if (!open) return std::unexpected(std::move(open.error()));
  E e;
  jr::Status body = [&]() -> jr::Status {
    auto k = r.peek();
    if (!k) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*k == '}') return std::unexpected(r.peek_error("expected value"));
    if (*k != '"') return std::unexpected(r.peek_error("key must be a string"));
    std::string name;
    if (auto s = r.string(name); !s) return s;
    auto i = lookup(name);
    if (!i) return std::unexpected(std::move(i.error()));
    if (auto s = r.colon(); !s) return s;
    if (units[*i]) {
      if (auto s = r.unit("unit"); !s) return s;
      (void)readers[*i](r, e);  // a unit variant's value: nothing to read
    } else if (auto s = readers[*i](r, e); !s) {
      return s;
    }
    // The object holds exactly one member.
    auto end = r.peek();
    if (!end) return std::unexpected(r.error("EOF while parsing an object"));
    if (*end != '}') return std::unexpected(r.error("expected value"));
    return r.end_object();
  }();
  r.leave();
  if (!body) return std::unexpected(r.fix(std::move(body.error())));
  return e;
}

}  // namespace

Json PersistArgs::to_json() const { return shape(std::type_identity<PersistArgs>{}).write(*this); }

std::expected<PersistArgs, JsonError> PersistArgs::from_json(jr::Reader& r) {
  PersistArgs p;
  if (auto s = jr::read_record(r, p, shape(std::type_identity<PersistArgs>{}).record); !s)
    return std::unexpected(std::move(s.error()));
  return p;
}

Json TaskAction::to_json() const { return write_enum(*this); }
std::expected<TaskAction, JsonError> TaskAction::from_json(jr::Reader& r) {
  return read_enum<TaskAction>(r);
}
Json PlanAction::to_json() const { return write_enum(*this); }
std::expected<PlanAction, JsonError> PlanAction::from_json(jr::Reader& r) {
  return read_enum<PlanAction>(r);
}
Json AutopilotAction::to_json() const { return write_enum(*this); }
std::expected<AutopilotAction, JsonError> AutopilotAction::from_json(jr::Reader& r) {
  return read_enum<AutopilotAction>(r);
}
Json Command::to_json() const { return write_enum(*this); }
std::expected<Command, JsonError> Command::from_json(jr::Reader& r) {
  return read_enum<Command>(r);
}

std::expected<Command, JsonError> Command::from_json(std::string_view text) {
  jr::Reader r(text);
  auto c = from_json(r);
  if (!c) return std::unexpected(r.fix(std::move(c.error())));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return c;
}

}  // namespace lorimet::cli
