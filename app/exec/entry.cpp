// How the commands that write or read entries run: put, get, del, ls, search, at, diff.
#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "app/cli/readers.hpp"
#include "app/exec/commands.hpp"
#include "app/guard/secrets.hpp"
#include "core/view.hpp"
#include "support/answer_turn.hpp"
#include "support/display.hpp"
#include "support/hex.hpp"
#include "support/json_lenient.hpp"
#include "support/unicode.hpp"

namespace lorimet::exec::commands {

namespace {

namespace lj = support::json::lenient;
using lorimet::core::entry::Entry;

ExecError message(std::string text) { return ExecError::message(std::move(text)); }

// Hexadecimal digits, at least 4 and fewer than a whole commit id's 64.
bool looks_like_a_short_id(std::string_view name) {
  return name.size() >= 4 && name.size() < 64 &&
         std::all_of(name.begin(), name.end(), [](char ch) { return support::hex_value(ch) >= 0; });
}

// A 32-bit float as JSON: widened, `null` when not finite.
Value number(float x) { return std::isfinite(x) ? Value(static_cast<double>(x)) : Value(nullptr); }

// A listing's value as it is shown: whole, or folded onto one line and cut to `cut` characters
// (one that fits is whole; the client marks the cut).
std::string shown(const Entry& e, std::optional<std::size_t> cut) {
  if (!cut) return value_text(e);
  namespace uni = support::unicode;
  const std::string_view bytes = e.value.view();
  // Reading and folding go from the start: a piece of the value that still holds two characters
  // more than are shown once folded shows what the whole does (its last character may be one the
  // piece cut in two), so a large value is never read whole to show a line of it.
  for (std::size_t piece = 4 * (*cut + 2);; piece *= 2) {
    const bool whole = piece >= bytes.size();
    std::string text = uni::lossy_utf8(whole ? bytes : bytes.substr(0, piece));
    if (whole && text.size() <= *cut) return text;  // n characters take at least n bytes
    std::string folded = uni::fold_white_space(text);
    if (whole || uni::cut_scalars(folded, *cut + 1).size() < folded.size()) {
      folded.resize(uni::cut_scalars(folded, *cut).size());
      return folded;
    }
  }
}

Value listing_json(const lorimet::core::view::KeyEntries& entries, std::optional<std::size_t> cut) {
  Value keys = Value::array();
  for (const auto& [key, entry] : entries) {
    Value k = Value::object();
    k["key"] = key;
    k["value"] = shown(*entry, cut);
    keys.push_back(std::move(k));
  }
  return keys;
}

// The bytes of the keys and values a listing carries: at most 4 bytes for each character of a
// cut value.
std::uint64_t listing_bytes(const lorimet::core::view::KeyEntries& entries, std::optional<std::size_t> cut) {
  if (!cut) return lorimet::core::view::value_bytes(entries);
  std::uint64_t bytes = 0;
  for (const auto& [key, e] : entries)
    bytes += key.size() + std::min<std::uint64_t>(e ? e->value.view().size() : 0, std::uint64_t{4} * *cut);
  return bytes;
}

// A listing's lines and the `keys` of its value.
struct Listing {
  std::vector<std::string> lines;
  Value keys;
};

// A large listing waits its turn before its lines and keys are made, not after; the turn's
// refusal is the failure.
Result<Listing> listing(const lorimet::core::view::KeyEntries& entries, const Context& ctx) {
  if (auto turn = support::answer_turn::take(listing_bytes(entries, ctx.cut)); !turn)
    return std::unexpected(ExecError::message(std::move(turn.error())));
  Listing made{{}, listing_json(entries, ctx.cut)};
  made.lines = ctx.cut ? key_value_lines(made.keys) : key_value_lines(entries);
  return made;
}

// The `--meta` pairs in order, a later key replacing the earlier value in its place.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> meta_pairs(
    const std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& t : texts) {
    auto kv = cli::parse_meta(t);
    if (!kv) return std::unexpected(kv.error());
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == kv->first; });
    if (it != pairs.end())
      it->second = std::move(kv->second);
    else
      pairs.push_back(std::move(*kv));
  }
  return pairs;
}

// What a put reports when the memory budget evicted other entries after it: one line after the
// put's own ("evicted 2 entries over budget: a, b") and the keys and commit in its JSON.
void with_eviction(Outcome& out, const std::vector<std::string>& keys, std::string_view commit) {
  if (keys.empty()) return;
  out.lines.push_back(fmt::format("evicted {} entr{} over budget: {}", keys.size(),
                                  keys.size() == 1 ? "y" : "ies", fmt::join(keys, ", ")));
  out.json["evicted"] = keys;
  out.json["eviction_commit"] = commit;
}

Result<Outcome> put_through_tool(Db& db, const std::string& branch, const C::Put& c,
                                 const Context& ctx) {
  Value args = Value::object();
  args["key"] = c.key;
  args["value"] = c.value;
  args["sources"] = c.sources;
  args["allow_secret"] = c.allow_secret ? Value(*c.allow_secret) : Value(nullptr);
  if (c.importance) args["importance"] = number(*c.importance);
  if (c.embedding) {
    auto v = cli::parse_vector(*c.embedding);
    if (!v) return std::unexpected(message(v.error()));
    Value e = Value::array();
    for (float x : *v) e.push_back(number(x));
    args["embedding"] = std::move(e);
  }
  if (c.ttl_commits) args["ttl_commits"] = *c.ttl_commits;
  if (!c.meta.empty()) {
    auto pairs = meta_pairs(c.meta);
    if (!pairs) return std::unexpected(message(pairs.error()));
    Value m = Value::object();
    for (auto& [k, v] : *pairs) m[k] = v;
    args["meta"] = std::move(m);
  }
  if (c.source_hashes) {
    Value h = Value::object();
    for (const auto& [path, hash] : *c.source_hashes) h[path] = hash ? Value(*hash) : Value(nullptr);
    args["source_hashes"] = std::move(h);
  }
  auto result = ctx.tool(db, branch, "lorimet_put", std::move(args));
  if (!result) return std::unexpected(result.error());
  const std::string commit(lj::text(lj::member(*result, "commit")));
  const std::size_t n = c.sources.size();
  Value json = Value::object();
  json["op"] = "put";
  json["branch"] = branch;
  json["key"] = c.key;
  json["commit"] = commit;
  const Value& sources = lj::member(*result, "sources");
  json["sources"] = sources;
  Outcome out = Outcome::line(fmt::format("put {} on {} @ {} (a fact with {} source{})", c.key,
                                          branch, commit.substr(0, 12), n, n == 1 ? "" : "s"),
                              std::move(json));
  std::vector<std::string> evicted;
  for (const Value& key : lj::list(lj::member(*result, "evicted")))
    if (auto k = lj::text_if(key)) evicted.emplace_back(*k);
  with_eviction(out, evicted, lj::text(lj::member(*result, "eviction_commit")));
  return out;
}

}  // namespace

Result<Outcome> run(Db& db, const std::string& branch, const C::Put& c, const Context& ctx) {
  if (!c.sources.empty()) return put_through_tool(db, branch, c, ctx);
  auto pairs = meta_pairs(c.meta);
  if (!pairs) return std::unexpected(message(pairs.error()));
  std::optional<std::string_view> allow_text;
  if (c.allow_secret) allow_text = *c.allow_secret;
  auto allow = guard::secrets::Allow::parse(allow_text);
  if (!allow) return std::unexpected(message(allow.error().text()));
  std::vector<guard::secrets::Field> fields{{"key", c.key}, {"value", c.value}};
  for (const auto& [k, v] : *pairs) fields.push_back({"meta." + k, v});
  if (auto refused = guard::secrets::check_all(fields, *allow)) return std::unexpected(message(refused->text()));
  lorimet::core::entry::Value value;
  value.value = lorimet::core::entry::Bytes(c.value);
  if (c.importance) {
    // A value that is not a number is refused here with the store's own words, so this road
    // and the daemon's (where it would travel as null) agree.
    if (!std::isfinite(*c.importance))
      return std::unexpected(ExecError(lorimet::core::error::Error(
          lorimet::core::error::Error::BadImportance{*c.importance})));
    value.importance = *c.importance;
  }
  if (c.embedding) {
    auto v = cli::parse_vector(*c.embedding);
    if (!v) return std::unexpected(message(v.error()));
    value.embedding = std::move(*v);
  }
  value.ttl_commits = c.ttl_commits;
  for (auto& [k, v] : *pairs) {
    if (k.starts_with("lorimet."))
      return std::unexpected(message(fmt::format(
          "`--meta {}` is reserved: keys starting with `lorimet.` are set by Lorimet itself", k)));
    value.meta.insert_or_assign(k, v);
  }
  if (ctx.writer) value.meta.insert_or_assign(std::string(lorimet::core::entry::kWriterMetaKey), *ctx.writer);
  auto written = db.put_with_budget(branch, c.key, value);
  if (!written) return std::unexpected(ExecError(written.error()));
  // As Db::put: an eviction the journal refused fails the command, though the value stands.
  if (!written->evicted) return std::unexpected(ExecError(written->evicted.error()));
  const lorimet::core::id::CommitId& id = written->commit;
  Value json = Value::object();
  json["op"] = "put";
  json["branch"] = branch;
  json["key"] = c.key;
  json["commit"] = id.to_hex();
  Outcome out =
      Outcome::line(fmt::format("put {} on {} @ {}", c.key, branch, short_id(id)), std::move(json));
  if (const auto& evicted = *written->evicted)
    with_eviction(out, evicted->keys, evicted->commit.to_hex());
  return out;
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Get& c, const Context&) {
  auto got = db.get(branch, c.key);
  if (!got) return std::unexpected(ExecError(got.error()));
  Value json = Value::object();
  json["op"] = "get";
  json["branch"] = branch;
  json["key"] = c.key;
  Outcome out;
  if (!*got) {
    json["found"] = false;
    out.json = std::move(json);
    return out;
  }
  const Entry& e = **got;
  const std::string text = value_text(e);
  json["found"] = true;
  json["value"] = text;
  json["importance"] = number(e.importance);
  json["created_seq"] = e.created_seq;
  json["last_access_seq"] = e.last_access_seq;
  json["ttl_commits"] = e.ttl_commits ? Value(*e.ttl_commits) : Value(nullptr);
  json["embedding_dim"] = e.embedding ? Value(e.embedding->size()) : Value(nullptr);
  Value meta = Value::object();
  for (const auto& [k, v] : e.meta) meta[k] = v;
  json["meta"] = std::move(meta);
  return Outcome::line(text, std::move(json));
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Del& c, const Context&) {
  auto id = db.del(branch, c.key);
  if (!id) return std::unexpected(ExecError(id.error()));
  Value json = Value::object();
  json["op"] = "del";
  json["branch"] = branch;
  json["key"] = c.key;
  json["commit"] = id->to_hex();
  return Outcome::line(fmt::format("deleted {} on {} @ {}", c.key, branch, short_id(*id)),
                       std::move(json));
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Ls& c, const Context& ctx) {
  auto entries = db.list(branch, c.prefix, c.limit);
  if (!entries) return std::unexpected(ExecError(entries.error()));
  auto made = listing(*entries, ctx);
  if (!made) return std::unexpected(std::move(made.error()));
  Outcome out;
  out.lines = std::move(made->lines);
  out.json = Value::object();
  out.json["op"] = "ls";
  out.json["branch"] = branch;
  out.json["prefix"] = c.prefix;
  out.json["keys"] = std::move(made->keys);
  return out;
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Search& c, const Context&) {
  auto query = cli::parse_vector(c.embedding);
  if (!query) return std::unexpected(message(query.error()));
  std::optional<std::string_view> prefix;
  if (c.prefix) prefix = *c.prefix;
  auto hits = db.search(branch, *query, c.k, prefix);
  if (!hits) return std::unexpected(ExecError(hits.error()));
  Outcome out;
  Value list = Value::array();
  for (const auto& h : *hits) {
    out.lines.push_back(fmt::format("{}\t{}", support::display::fixed(h.score, 6), h.key));
    Value hit = Value::object();
    hit["key"] = h.key;
    hit["score"] = number(h.score);
    hit["value"] = value_text(*h.entry);
    list.push_back(std::move(hit));
  }
  out.json = Value::object();
  out.json["op"] = "search";
  out.json["branch"] = branch;
  out.json["hits"] = std::move(list);
  return out;
}

Result<Outcome> run(Db& db, const std::string& branch, const C::At& c, const Context& ctx) {
  auto view = db.at(branch, c.seq);
  if (!view) return std::unexpected(ExecError(view.error()));
  Outcome out;
  out.json = Value::object();
  out.json["op"] = "at";
  out.json["branch"] = branch;
  out.json["seq"] = c.seq;
  if (c.key) {
    out.json["key"] = *c.key;
    auto e = view->get(*c.key);
    out.json["found"] = e != nullptr;
    if (e) {
      const std::string text = value_text(*e);
      out.json["value"] = text;
      out.lines.push_back(text);
    }
    return out;
  }
  auto made = listing(view->list(c.prefix.value_or(""), std::nullopt), ctx);
  if (!made) return std::unexpected(std::move(made.error()));
  out.lines = std::move(made->lines);
  out.json["commit"] = view->id().to_hex();
  out.json["keys"] = std::move(made->keys);
  return out;
}

Result<Outcome> run(Db& db, const std::string&, const C::Diff& c, const Context&) {
  auto changes = db.diff(c.a, c.b);
  if (!changes) {
    // `log` shows ids cut to 12 digits; such a piece of an id is taken as a branch name.
    const auto* missing = changes.error().get_if<lorimet::core::error::Error::NoSuchBranch>();
    if (missing != nullptr && looks_like_a_short_id(missing->name)) {
      return std::unexpected(message(fmt::format(
          "{} (a commit id is given whole: `lorimet --json log` shows them)", changes.error().to_string())));
    }
    return std::unexpected(ExecError(changes.error()));
  }
  Outcome out;
  Value list = Value::array();
  for (const auto& ch : *changes) {
    using K = lorimet::core::view::ChangeKind;
    const char* mark = ch.kind == K::Added ? "+" : ch.kind == K::Removed ? "-" : "~";
    const char* kind = ch.kind == K::Added ? "added" : ch.kind == K::Removed ? "removed" : "modified";
    out.lines.push_back(fmt::format("{} {}", mark, ch.key));
    Value change = Value::object();
    change["key"] = ch.key;
    change["kind"] = kind;
    list.push_back(std::move(change));
  }
  out.json = Value::object();
  out.json["op"] = "diff";
  out.json["a"] = c.a;
  out.json["b"] = c.b;
  out.json["changes"] = std::move(list);
  return out;
}

}  // namespace lorimet::exec::commands
