/*
 * Runs the six data tools against the store. Each handler reads its arguments through read_args
 * tables or single readers, calls the store through `s.db`, and fills a JSON object in a fixed key
 * order. `put` reads and screens the texts it will store for credentials before it reads the
 * numeric arguments. It records a fact's source hashes in the sidecar before committing, then adds
 * "similar" and "conflicts" flags. `search` picks either a word search over a read view, which
 * notes only its hits as reads, or a vector search done by the store, while `list` and `at` take
 * an answer turn sized by the listed values before they build rows.
 */
#include "app/tools/data_tools.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "app/persist/namespace.hpp"
#include "app/tools/entry_json.hpp"
#include "app/upkeep/facts.hpp"
#include "app/upkeep/find.hpp"
#include "app/upkeep/flags.hpp"
#include "core/view.hpp"
#include "support/answer_turn.hpp"
#include "support/unicode.hpp"

namespace lorimet::tools::dispatch::data {

namespace {

using support::json::Value;
namespace entry = lorimet::core::entry;

// Caller metadata names starting with this prefix are refused by `put`, so only the tool sets
// them.
constexpr std::string_view kReserved = "lorimet.";
// Used by both searches when `k` is absent.
constexpr std::size_t kDefaultHits = 10;
// Caps only the word search; the vector search passes `k` to the store unclamped.
constexpr std::size_t kMaxWordHits = 50;

// A 32-bit float as a JSON number, widened; null when it is not finite.
Value number(float f) {
  // JSON has no form for NaN or infinity, so they are shown as null.
  if (!std::isfinite(f)) return nullptr;
  return static_cast<double>(f);
}

Value optional_u64(const std::optional<std::uint64_t>& n) {
  return n ? Value(*n) : Value(nullptr);
}

// The entry's "lorimet.by", or null.
Value written_by(const entry::Entry& e) {
  auto by = e.meta.find(entry::kWriterMetaKey);
  return by != e.meta.end() ? Value(by->second) : Value(nullptr);
}

// The hashes of a fact's sources: taken from the caller's "source_hashes" object when it sent
// one, else computed under the project root; nullopt when neither is at hand.
std::optional<upkeep::facts::Hashes> source_hashes(Session& s, const Args& args,
                                           const std::vector<std::string>& sources) {
  // A given object wins even when it lacks some paths: with sources ["a","b"] and {"a":"h"}, the
  // result is {a:"h", b:nullopt}. A non-object "source_hashes" is ignored and the hashes are
  // computed instead.
  if (const Value* given_hashes = given(args, "source_hashes");
      given_hashes && given_hashes->is_object()) {
    upkeep::facts::Hashes out;
    for (const std::string& path : sources) {
      auto it = given_hashes->find(path);
      out[path] = it != given_hashes->end() && it->is_string()
                      ? std::optional<std::string>(it->get<std::string>())
                      : std::nullopt;
    }
    return out;
  }
  // The files can only be hashed when the session has a project root.
  if (s.root) return s.shared->hasher.record(*s.root, sources);
  return std::nullopt;
}

// Filled in two passes, first by `kPutTexts`, then by `kPutRest` once the credential check passes.
struct PutArgs {
  std::string_view key;
  std::string_view value;
  Meta meta;
  std::optional<std::vector<std::string>> sources;
  std::optional<float> importance;
  std::optional<std::vector<float>> embedding;
  std::optional<std::uint64_t> ttl_commits;
};
// The texts a put stores are read, and checked for credentials, before the rest is read.
constexpr std::array kPutTexts{arg<&PutArgs::key>("key"), arg<&PutArgs::value>("value"),
                               arg<&PutArgs::meta>("meta"), arg<&PutArgs::sources>("sources")};
// Read after the credential check, so a caller whose texts are refused never hears about a bad
// importance or embedding.
constexpr std::array kPutRest{arg<&PutArgs::importance>("importance"),
                              arg<&PutArgs::embedding>("embedding"),
                              arg<&PutArgs::ttl_commits>("ttl_commits")};

// An absent prefix lists every key, and an absent limit is passed to the store as it is.
struct ListArgs {
  std::optional<std::string_view> prefix;
  std::optional<std::uint64_t> limit;
};
constexpr std::array kListArgs{arg<&ListArgs::prefix>("prefix"), arg<&ListArgs::limit>("limit")};

// "seq" must be there: absent it is required, anything else is read as a whole number (null
// included, which that reading refuses).
Result<std::uint64_t> sequence(const Args& args, std::string_view name) {
  const Value* seq = member(args, name);
  if (!seq) return std::unexpected(required(name, "a whole number"));
  return as_u64(name, *seq);
}

}  // namespace

Result<Value> put(Session& s, const std::string& branch, const Args& args) {
  PutArgs a;
  if (auto read = read_args(args, kPutTexts, a); !read) return std::unexpected(read.error());

  // The source paths are stored too (in the metadata and the fact records), after the rest.
  std::vector<guard::secrets::Field> fields;
  // Two slots for key and value, plus one for each meta entry and one for each source.
  fields.reserve(2 + a.meta.size() + (a.sources ? a.sources->size() : 0));
  fields.push_back({"key", a.key});
  fields.push_back({"value", a.value});
  // Each field is labelled by where it came from, e.g. meta "topic" becomes "meta.topic" and the
  // first source "sources[0]".
  for (const auto& [name, text] : a.meta) fields.push_back({"meta." + name, text});
  if (a.sources)
    for (std::size_t i = 0; i < a.sources->size(); ++i)
      fields.push_back({fmt::format("sources[{}]", i), (*a.sources)[i]});
  if (auto gate = s.refuse_secrets(args, fields); !gate) return std::unexpected(gate.error());
  if (auto read = read_args(args, kPutRest, a); !read) return std::unexpected(read.error());

  entry::Value value;
  value.value = entry::Bytes(a.value);
  // Without an importance argument, the entry keeps the default importance of `entry::Value`.
  if (a.importance) value.importance = *a.importance;
  value.embedding = std::move(a.embedding);
  value.ttl_commits = a.ttl_commits;

  // The meta map is moved out of, so `a.meta` must not be used after this loop. A reserved name
  // returns before anything is written.
  for (auto& [name, text] : a.meta) {
    if (name.starts_with(kReserved))
      return std::unexpected(ToolError::message(fmt::format(
          "`meta.{}` is reserved: keys starting with `{}` are set by Lorimet itself", name,
          kReserved)));
    value.meta.insert_or_assign(std::move(name), std::move(text));
  }
  // The writer is inserted after the caller's metadata, so it overrides any same-named entry.
  if (auto writer = s.writer()) value.meta.insert_or_assign(std::string(entry::kWriterMetaKey), *writer);

  std::optional<std::vector<std::string>> sources;
  // An empty sources list counts as no sources: no sources metadata is stored, and both "sources"
  // and "sources_recorded" answer null.
  if (a.sources && !a.sources->empty()) {
    auto normalised = upkeep::facts::normalise(*a.sources);
    if (!normalised) return std::unexpected(ToolError::message(std::move(normalised.error())));
    value.meta.insert_or_assign(std::string(upkeep::facts::kSourcesMetaKey),
                                upkeep::facts::sources_meta(*normalised));
    sources = std::move(*normalised);
  }

  // A look of the tool's own: it notes no read.
  auto before = s.db.read(branch);
  if (!before) return std::unexpected(ToolError(std::move(before.error())));
  // Taken from the view read before the write, since afterwards the key is always present.
  const bool replaced = before->get(a.key) != nullptr;

  // The record goes first, so a reader never meets a fact without one; a put that fails after
  // it leaves an unused record, which the sidecar's cap bounds.
  bool recorded = false;
  // `recorded` stays false when no hashes are at hand, that is when no "source_hashes" object was
  // given and the session has no root.
  if (sources) {
    if (auto hashes = source_hashes(s, args, *sources)) {
      // The record id is built from the key, the value and the normalised sources, which
      // `with_fact_fields` rebuilds from the stored entry to find this record again.
      s.shared->sidecar.record_fact(upkeep::facts::record_id(a.key, a.value, *sources),
                                    std::move(*hashes));
      recorded = true;
    }
  }

  // The value counts as stored once its commit is made; a failed eviction after it is only a
  // warning.
  auto written = s.db.put_with_budget(branch, a.key, value);
  if (!written) return std::unexpected(ToolError(std::move(written.error())));

  Value out = Value::object();
  out["branch"] = branch;
  out["key"] = a.key;
  out["stored"] = true;
  out["value"] = a.value;
  out["replaced"] = replaced;
  out["commit"] = written->commit.to_hex();
  out["sources"] = sources ? Value(*sources) : Value(nullptr);
  // Null when the put has no sources; otherwise whether the hashes were recorded.
  out["sources_recorded"] = sources ? Value(recorded) : Value(nullptr);
  // `evicted` is a result holding an optional: success with a value means keys were evicted,
  // success without one means nothing was, and failure is reported as the warning below.
  if (written->evicted && *written->evicted) {
    const lorimet::core::evict::Eviction& evicted = **written->evicted;
    out["evicted"] = evicted.keys;
    out["eviction_commit"] = evicted.commit.to_hex();
  }

  // Flags are computed against the branch after the commit.
  auto similar = upkeep::flags::similar_to(s.db, branch, a.key, a.value);
  if (!similar.empty()) out["similar"] = std::move(similar);
  // Conflicts are only looked for on keys under the session namespace's "decision" prefix.
  if (a.key.starts_with(persist::namespace_::prefix(s.namespace_(), "decision"))) {
    const auto writer = s.writer();
    auto conflicts = upkeep::flags::conflicts_for(
        s.db, a.key, branch, writer ? std::optional<std::string_view>(*writer) : std::nullopt);
    if (!conflicts.empty()) out["conflicts"] = std::move(conflicts);
  }
  // A failed eviction does not undo the commit; only its message is returned.
  if (!written->evicted) out["warning"] = written->evicted.error().to_string();
  return out;
}

// A missing key is not an error: the answer stops after "found": false.
Result<Value> get(Session& s, const std::string& branch, const Args& args) {
  auto key = req_str(args, "key");
  if (!key) return std::unexpected(key.error());
  auto found = s.db.get(branch, *key);
  if (!found) return std::unexpected(ToolError(std::move(found.error())));

  Value out = Value::object();
  out["branch"] = branch;
  out["key"] = *key;
  out["found"] = *found != nullptr;
  if (!*found) return out;
  const entry::Entry& e = **found;
  out["value"] = text(e.value.view());
  out["importance"] = number(e.importance);
  out["created_seq"] = e.created_seq;
  out["ttl_commits"] = optional_u64(e.ttl_commits);
  out["has_embedding"] = e.embedding.has_value();
  out["written_by"] = written_by(e);
  Value meta = Value::object();
  for (const auto& [name, text_of_meta] : e.meta) meta[name] = text_of_meta;
  out["meta"] = std::move(meta);
  // Adds "sources" and "recorded" only when the entry carries sources metadata.
  handoff::with_fact_fields(out, *key, e, s.shared->sidecar);
  return out;
}

Result<Value> del(Session& s, const std::string& branch, const Args& args) {
  auto key = req_str(args, "key");
  if (!key) return std::unexpected(key.error());
  // The view before the delete is what tells whether the key existed, so "deleted" is false for an
  // absent key while the commit from `del` is still reported.
  auto before = s.db.read(branch);
  if (!before) return std::unexpected(ToolError(std::move(before.error())));
  auto head = s.db.del(branch, *key);
  if (!head) return std::unexpected(ToolError(std::move(head.error())));

  Value out = Value::object();
  out["branch"] = branch;
  out["key"] = *key;
  out["deleted"] = before->get(*key) != nullptr;
  out["commit"] = head->to_hex();
  return out;
}

Result<Value> list(Session& s, const std::string& branch, const Args& args) {
  auto a = read_args(args, kListArgs);
  if (!a) return std::unexpected(a.error());
  // An empty prefix matches every key.
  const std::string_view p = a->prefix.value_or("");
  auto entries = s.db.list(branch, p, a->limit);
  if (!entries) return std::unexpected(ToolError(std::move(entries.error())));
  // A large listing waits its turn before its rows are made, not after.
  if (auto turn = support::answer_turn::take(lorimet::core::view::value_bytes(*entries)); !turn)
    return std::unexpected(ToolError::message(std::move(turn.error())));

  Value rows = Value::array();
  for (const auto& [key, e] : *entries) {
    Value row = Value::object();
    row["key"] = key;
    row["value"] = text(e->value.view());
    row["importance"] = number(e->importance);
    rows.push_back(std::move(row));
  }
  Value out = Value::object();
  out["branch"] = branch;
  out["prefix"] = p;
  out["count"] = entries->size();
  out["entries"] = std::move(rows);
  return out;
}

namespace {

struct WordSearch {
  std::string_view text;
  std::optional<std::uint64_t> k;
  std::optional<std::string_view> prefix;
};
constexpr std::array kWordSearch{arg<&WordSearch::text>("text"), arg<&WordSearch::k>("k"),
                                 arg<&WordSearch::prefix>("prefix")};

// The vector of a search that has no text: not given, there is nothing to search by.
Result<std::vector<float>> search_vector(const Args& args, std::string_view name) {
  auto embedding = opt_f32_array(args, name);
  if (!embedding) return std::unexpected(embedding.error());
  if (!*embedding)
    return std::unexpected(ToolError::message(
        "give `text` to search by words, or `embedding` to search by a vector"));
  return std::move(**embedding);
}

struct VectorSearch {
  std::vector<float> embedding;
  std::optional<std::uint64_t> k;
  std::optional<std::string_view> prefix;
};
constexpr std::array kVectorSearch{arg<&VectorSearch::embedding, search_vector>("embedding"),
                                   arg<&VectorSearch::k>("k"),
                                   arg<&VectorSearch::prefix>("prefix")};

// Ranks every value under the prefix against the text, notes the hits as reads at the view's
// sequence, and shows each hit with a snippet, its writer and its fact fields.
Result<Value> word_search(Session& s, const std::string& branch, const Args& args) {
  auto a = read_args(args, kWordSearch);
  if (!a) return std::unexpected(a.error());
  // For example, k 0 gives 1, k 200 gives 50, and no k gives 10.
  const std::size_t limit = std::clamp<std::size_t>(a->k.value_or(kDefaultHits), 1, kMaxWordHits);

  // Every entry under the prefix is a candidate; only the hits count as read.
  auto view = s.db.read(branch);
  if (!view) return std::unexpected(ToolError(std::move(view.error())));
  // Read with no limit, so every entry under the prefix is a candidate.
  const lorimet::core::view::KeyEntries entries = view->list(a->prefix.value_or(""), std::nullopt);

  // Values that are valid UTF-8 are ranked where they lie; only the others are copied (into a
  // deque, whose elements stay put as it grows).
  std::deque<std::string> repaired;
  std::vector<upkeep::find::Doc> docs;
  docs.reserve(entries.size());
  for (const auto& [key, e] : entries) {
    const std::string_view bytes = e->value.view();
    if (support::unicode::valid_utf8(bytes)) {
      docs.push_back({key, bytes});
    } else {
      // `text` turns the invalid bytes into text, and the deque keeps each copy at a stable
      // address for the view held in `docs`.
      docs.push_back({key, repaired.emplace_back(text(bytes))});
    }
  }

  const std::vector<upkeep::find::Hit> ranked = upkeep::find::rank(docs, a->text, limit);
  // Counts one find for each word search, whatever it returns.
  s.count(upkeep::sidecar::Counters{.finds = 1});
  std::vector<std::string_view> read;
  read.reserve(ranked.size());
  for (const upkeep::find::Hit& hit : ranked) read.push_back(hit.key);
  // Only the ranked keys are noted, at the sequence of the view that was searched.
  s.db.note_reads(branch, view->seq(), read);

  Value hits = Value::array();
  for (const upkeep::find::Hit& hit : ranked) {
    // Keys are listed in ascending order, so the hit's entry is found by halving.
    auto at = std::lower_bound(docs.begin(), docs.end(), hit.key,
                               [](const upkeep::find::Doc& d, const std::string& k) { return d.key < k; });
    // `docs` holds one doc for each entry, in the same order, so the index found in `docs` also
    // selects the entry in `entries`.
    const std::size_t index = static_cast<std::size_t>(at - docs.begin());
    const entry::Entry& e = *entries[index].second;
    Value row = Value::object();
    row["key"] = hit.key;
    row["score"] = hit.score;
    // The snippet is cut from the ranked text, which is the repaired copy when the stored bytes
    // were not valid UTF-8.
    row["snippet"] = upkeep::find::snippet(docs[index].text, hit.position);
    row["by"] = written_by(e);
    handoff::with_fact_fields(row, hit.key, e, s.shared->sidecar);
    hits.push_back(std::move(row));
  }
  Value out = Value::object();
  out["branch"] = branch;
  out["text"] = a->text;
  out["count"] = ranked.size();
  out["searched"] = entries.size();
  out["hits"] = std::move(hits);
  return out;
}

Result<Value> vector_search(Session& s, const std::string& branch, const Args& args) {
  auto a = read_args(args, kVectorSearch);
  if (!a) return std::unexpected(a.error());

  // The store does the searching; `prefix` is passed on as an optional, not replaced by an empty
  // string.
  auto found = s.db.search(branch, a->embedding, a->k.value_or(kDefaultHits), a->prefix);
  if (!found) return std::unexpected(ToolError(std::move(found.error())));
  Value hits = Value::array();
  for (const auto& hit : *found) {
    Value row = Value::object();
    row["key"] = hit.key;
    row["score"] = number(hit.score);
    row["value"] = text(hit.entry->value.view());
    hits.push_back(std::move(row));
  }
  Value out = Value::object();
  out["branch"] = branch;
  out["count"] = found->size();
  out["hits"] = std::move(hits);
  return out;
}

}  // namespace

// "text" selects the word search, and also giving "embedding" is an error. With neither given, the
// vector search's reader reports that one of them is needed.
Result<Value> search(Session& s, const std::string& branch, const Args& args) {
  if (given(args, "text")) {
    if (given(args, "embedding"))
      return std::unexpected(ToolError::message("give either `text` or `embedding`, not both"));
    return word_search(s, branch, args);
  }
  return vector_search(s, branch, args);
}

// Answers one key's value at sequence `seq` when "key" is given, otherwise the listing under
// "prefix", which also carries the commit id.
Result<Value> at(Session& s, const std::string& branch, const Args& args) {
  auto seq = sequence(args, "seq");
  if (!seq) return std::unexpected(seq.error());
  auto view = s.db.at(branch, *seq);
  if (!view) return std::unexpected(ToolError(std::move(view.error())));
  // Read after the view is opened, so a bad or unknown sequence is reported before a bad key.
  auto key = opt_str(args, "key");
  if (!key) return std::unexpected(key.error());

  Value out = Value::object();
  out["branch"] = branch;
  out["seq"] = *seq;
  if (*key) {
    const entry::EntryPtr e = view->get(**key);
    out["key"] = **key;
    out["found"] = e != nullptr;
    out["value"] = e ? Value(text(e->value.view())) : Value(nullptr);
    return out;
  }
  auto prefix = opt_str(args, "prefix");
  if (!prefix) return std::unexpected(prefix.error());
  const auto entries = view->list(prefix->value_or(""), std::nullopt);
  // A large listing waits its turn before its rows are made, not after.
  if (auto turn = support::answer_turn::take(lorimet::core::view::value_bytes(entries)); !turn)
    return std::unexpected(ToolError::message(std::move(turn.error())));
  Value rows = Value::array();
  for (const auto& [k, e] : entries) {
    Value row = Value::object();
    row["key"] = k;
    row["value"] = text(e->value.view());
    rows.push_back(std::move(row));
  }
  out["commit"] = view->id().to_hex();
  out["count"] = entries.size();
  out["entries"] = std::move(rows);
  return out;
}

}  // namespace lorimet::tools::dispatch::data
