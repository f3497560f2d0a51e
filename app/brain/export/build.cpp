// Building an export: one moment of the store read once, withheld, written into the page.
//
// The data is written as text while it is made, entry by entry, so its size is known all along
// and an export too large for one file is refused before the daemon holds it whole.
#include <fmt/format.h>

#include "app/brain/export/export.hpp"
#include "app/brain/graph/graph.hpp"
#include "app/brain/summary/attention.hpp"
#include "app/brain/summary/entries.hpp"
#include "app/brain/summary/lookup.hpp"
#include "app/brain/summary/summary.hpp"
#include "support/version.hpp"

namespace lorimet::brain::export_ {

namespace json = support::json;
using summary::Item;

namespace {

// Whole mebibytes read as MiB and anything else as bytes: 512 << 20 gives "512 MiB", 1000 gives
// "1000 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// The data text grows only; it fails once the file around it would pass the limit.
class Data {
 public:
  // The frame's length without the data is counted in every check, so the limit applies to the
  // finished file and not only to the data.
  Data(const Frame& frame, std::size_t max) : beside_(frame.size_beside_data()), max_(max) {}

  // Text is appended as it stands, for the structural pieces written here, which hold no "</" or
  // "<!--"; the text grows even when the check then fails.
  std::expected<void, Error> raw(std::string_view text) {
    text_.append(text);
    return check();
  }
  // Text is escaped as the frame expects, so the size checked is the escaped size that goes into
  // the file.
  std::expected<void, Error> json(std::string_view text) {
    append_escaped(text_, text);
    return check();
  }
  std::string& text() { return text_; }

 private:
  // With a 1000-byte frame and the 512 MiB limit, this fails once the text passes 536870912 − 1000
  // bytes; the message names the limit through size_text.
  std::expected<void, Error> check() const {
    if (beside_ + text_.size() > max_)
      return std::unexpected(Error{413, fmt::format(fmt::runtime(export_texts::kTooLarge), size_text(max_))});
    return {};
  }

  std::size_t beside_;
  std::size_t max_;
  std::string text_;
};

// Where the summary copies what a writer wrote, member names and all.
Marks summary_marks(const json::Value& s, summary::Cuts cuts) {
  // Cut paths go to `whole` with the text each was cut from. Each element of the three lists opens
  // its writer-written members: two lessons give "summary.lessons[0].lesson" and
  // "summary.lessons[1].lesson". A missing or non-array list opens nothing.
  Marks marks;
  for (auto& [path, whole] : cuts) marks.whole.emplace(std::move(path), std::move(whole));
  auto each = [&](const char* list, std::initializer_list<const char*> members) {
    if (!s.contains(list) || !s[list].is_array()) return;
    for (std::size_t i = 0; i < s[list].size(); ++i)
      for (const char* m : members) marks.open.insert(fmt::format("summary.{}[{}].{}", list, i, m));
  };
  each("handoffs", {"next", "blockers", "questions"});
  each("lessons", {"lesson"});
  each("tasks", {"title", "detail", "accept"});
  return marks;
}

json::Value exported_entry(const Item& item, std::string_view branch, const json::Value& at,
                           std::string_view state, summary::Writers& writers, std::string& whole) {
  const auto& e = *item.entry;
  std::string text = summary::text_of(e);
  std::string shown = summary::clip(text, kValueChars);
  // `whole` is set only when clipping shortened the value, so scrub judges a cut value on its full
  // text.
  if (shown.size() != text.size()) whole = std::move(text);
  json::Value out = json::Value::object();
  out["key"] = item.key;
  out["branch"] = branch;
  out["at"] = at;
  out["value"] = std::move(shown);
  out["bytes"] = e.value.size();
  out["by"] = writers.json_of(e);
  out["importance"] = summary::importance_of(e);
  out["created_seq"] = e.created_seq;
  out["last_seq"] = e.last_access_seq;
  out["meta"] = summary::meta_of(e);
  out["sources"] = summary::sources_of(e, state);
  out["history"] = json::Value::array();
  out["history_truncated"] = false;
  out["exported"] = true;
  return out;
}

}  // namespace

std::expected<Made, Error> build(const Context& context, const Query& query, std::size_t max_file_bytes) {
  auto scope = summary::scope_of(context, query);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::string& branch = scope->branch;
  const std::string& ns = scope->ns;
  auto at = query.number("at");
  if (!at) return std::unexpected(std::move(at.error()));
  // The page is checked before any store read, so an unusable page fails before the work is done.
  auto frame = Frame::compiled_in();
  if (!frame) return std::unexpected(std::move(frame.error()));

  // One moment: the head, and the commit in force at `at` read right after it.
  auto head = summary::head_of(context, branch);
  if (!head) return std::unexpected(std::move(head.error()));
  // A past sequence reads the commit in force at it, which may be missing (404); otherwise the
  // head itself is the view.
  auto view = *at ? context.db.at(branch, **at) : lorimet::core::error::Result<lorimet::core::view::ReadView>(*head);
  if (!view) return std::unexpected(Error{404, view.error().to_string()});
  const std::uint64_t seq = view->seq();
  const json::Value at_json = *at ? json::Value(**at) : json::Value(nullptr);

  summary::Cuts cuts;
  json::Value shown = summary::summary_in(context, branch, ns, *head, &cuts);
  json::Value attention = summary::attention_in(context, branch, ns, *head);
  // Only the attention list is taken from the attention result, placed inside the summary.
  shown["attention"] = std::move(attention["attention"]);
  // With no event source, no client counts as connected.
  const auto connected = context.events ? context.events->connected() : std::vector<events::Connected>{};
  graph::Graph g = graph::build_in(*view, branch, ns, *at, *context.shared, connected);

  // Withheld in walk order: the summary, the entries, then the graph's labels.
  WithheldList withheld;
  // The marks are made from the summary before scrub changes it; the summary is scrubbed first, so
  // its withheld rows come first.
  if (auto done = scrub(shown, "summary", withheld, summary_marks(shown, std::move(cuts))); !done)
    return std::unexpected(done.error());

  Data data(*frame, max_file_bytes);
  std::string scratch;
  // Each member is written whole into scratch, then escaped and checked. The first member opens
  // the object because the data text is still empty.
  auto member = [&](std::string_view name, const json::Value& v) {
    scratch.clear();
    scratch += data.text().empty() ? '{' : ',';
    json::append_string(scratch, name);
    scratch += ':';
    json::append_compact(scratch, v);
    return data.json(scratch);
  };
  for (auto [name, v] : {std::pair<std::string_view, json::Value>{"version", std::string(support::kVersion)},
                         {"namespace", ns}, {"branch", branch}, {"at", at_json}, {"seq", seq}})
    if (auto ok = member(name, v); !ok) return std::unexpected(ok.error());
  if (auto ok = member("summary", shown); !ok) return std::unexpected(ok.error());
  // The summary's value is released once written, since only its text is kept.
  shown = json::Value();

  // Labels are collected apart and appended after the entries, so the withheld list keeps the walk
  // order summary, entries, labels.
  WithheldList labels;
  for (auto& node : g.nodes) {
    if (!graph::sends_label(node)) continue;
    json::Value label = std::move(node.label);
    // A label cut from a longer first line is judged on that whole line.
    const auto whole = node.line ? std::optional<std::string_view>(*node.line) : std::nullopt;
    if (auto done = scrub_string(label, "graph:" + node.id, labels, whole); !done) return std::unexpected(done.error());
    node.label = label.get<std::string>();
  }
  if (auto ok = data.raw(",\"graph\":"); !ok) return std::unexpected(ok.error());
  if (auto ok = data.json(graph::json_text(g)); !ok) return std::unexpected(ok.error());

  // The entries, one at a time into the text.
  summary::KeySet stale, fresh;
  // These stale and fresh key sets decide each entry's fact state for its sources.
  for (auto& k : context.shared->sidecar.stale_facts(ns)) stale.insert(std::move(k));
  for (auto& k : context.shared->sidecar.fresh_facts(ns)) fresh.insert(std::move(k));
  summary::Writers writers;
  const auto items = summary::entries_under(view->entries(), ns + ":");
  if (auto ok = data.raw(",\"entries\":{"); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    std::string whole;
    // Each entry is built, scrubbed and written before the next, so at most one entry's JSON is
    // held at a time.
    json::Value e = exported_entry(item, branch, at_json, summary::fact_state(item.key, stale, fresh), writers, whole);
    const std::string path = fmt::format("entry.{}", item.key);
    Marks marks;
    if (!whole.empty()) marks.whole.emplace(path + ".value", std::move(whole));
    // An entry's metadata is always open: every member below it is examined whatever its name.
    marks.open.insert(path + ".meta");
    if (auto done = scrub(e, path, withheld, marks); !done) return std::unexpected(done.error());
    scratch.clear();
    // Every entry except the first is preceded by a comma.
    if (i) scratch += ',';
    json::append_string(scratch, item.key);
    scratch += ':';
    json::append_compact(scratch, e);
    if (auto ok = data.json(scratch); !ok) return std::unexpected(ok.error());
  }
  withheld.insert(withheld.end(), std::make_move_iterator(labels.begin()), std::make_move_iterator(labels.end()));
  // The doubled braces print single ones. With 3 rows this writes `},"withheld":3}`, which closes
  // the entries and then the whole object.
  if (auto ok = data.raw(fmt::format("}},\"withheld\":{}}}", withheld.size())); !ok) return std::unexpected(ok.error());

  auto file = frame->file(data.text());
  if (!file) return std::unexpected(std::move(file.error()));
  // The data text is released as soon as the file holds a copy of it.
  data.text() = std::string();

  json::Value list = json::Value::array();
  for (auto& w : withheld) {
    json::Value row = json::Value::object();
    row["where"] = std::move(w.where);
    row["rule"] = std::move(w.rule);
    list.push_back(std::move(row));
  }
  json::Value preview = json::Value::object();
  preview["namespace"] = ns;
  preview["branch"] = branch;
  preview["at"] = at_json;
  preview["seq"] = seq;
  preview["entries"] = items.size();
  preview["nodes"] = g.nodes.size();
  // The preview reports the finished file's size, the frame included.
  preview["bytes"] = file->size();
  preview["withheld"] = std::move(list);
  // The name uses `at` when given, else the head's seq: project "web", branch "main" and seq 42
  // give "lorimet-brain-web-main-seq42.html".
  preview["file"] = fmt::format(fmt::runtime(export_texts::kFileName), ns, branch, *at ? **at : seq);
  return Made{std::move(*file), std::move(preview)};
}

}  // namespace lorimet::brain::export_
