// The memory graph of one project: its nodes, labels, states, seqs and edges for each rule of
// the build, where layout puts the nodes, and the compact JSON the page draws from.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/txn.hpp"
#include "tests/brain/graph_fixture.hpp"

namespace {

using brain_test::edge_lines;
using brain_test::node_lines;
using brain_test::Store;
namespace graph = lorimet::brain::graph;
using Lines = std::vector<std::string>;

// Concatenates s n times; any n of zero or less gives an empty string. Tests use it with
// multi-byte text such as "é" or "日", so that label and clip limits can be checked in characters
// rather than in bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One row of the build table. setup fills a fresh Store, and at selects the sequence to read.
// nodes and edges are compared as text lines: node lines read id|kind|label|seq|state|agent, with
// "-" for an absent field, and edge lines read "from label to". Node lines come sorted by column,
// then by id; for example, in the facts case the agent comes first, then the task, then the facts
// and entries in id order, then the files.
struct Case {
  std::string name;
  std::function<void(Store&)> setup;
  std::optional<std::uint64_t> at;  // a past sequence, or the branch now
  Lines nodes;
  Lines edges;
};

TEST(BrainGraph, BuildRules) {
  // Sixty two-byte characters, so 120 bytes. The task-label case shows the 60 limit counts
  // characters: a title of 60 is kept whole, and one of 61 is cut to 60 followed by "…".
  const std::string e60 = repeat("é", 60);
  const Case cases[] = {
      {"a project without entries: briefings and every connected client",
       [](Store& s) {
         // With no entries at all, each connected client still becomes an agent node, with seq 0
         // and state "connected". Codex CLI joined project web and still appears here.
         s.connect("Claude Code");
         s.connect("Codex CLI", "web");
         // The third argument becomes the briefing node's seq, and the fourth the byte size in its
         // label. The listed key does not exist, so this briefing gets no "in" edge.
         s.brief("shop", "claude-code", 0, 120, {"shop:fact:gone"});
         s.brief("shop", "claude-code", 0, 90, {}, "side");  // another branch
         s.brief("web", "codex-mcp-client", 0, 50, {});      // another project
       },
       std::nullopt,
       {"agent:Claude Code|agent|Claude Code|0|connected|-", "agent:Codex CLI|agent|Codex CLI|0|connected|-",
        "brief:000000000000|brief|briefing · 120 B · to Claude Code|0|-|Lorimet"},
       {"brief:000000000000 served to agent:Claude Code"}},
      {"keys without a family, and other projects",
       [](Store& s) {
         // None of these four keys yields a node: the first has no family tail, the second an
         // empty tail, the third belongs to project "shopping", and the fourth has no colon. The
         // writer of the first gets no agent node either.
         s.put("shop:word", "x", "claude-code");
         s.put("shop:", "x");
         s.put("shopping:fact:x", "x");
         s.put("shop", "x");
       },
       std::nullopt, {}, {}},
      {"task labels: title of 60 and 61 characters, no title, not JSON",
       [&](Store& s) {
         // Seqs 1 to 5 follow write order. A title that is not a string, a value that is not JSON,
         // or a JSON array all fall back to the id's tail as the label. A task's state is its
         // "status" field, or "open" when there is none.
         s.put("shop:task:a", R"({"title":")" + e60 + R"("})");
         s.put("shop:task:b", R"({"title":")" + e60 + R"(x"})");
         s.put("shop:task:c", "not json");
         s.put("shop:task:d", R"({"title":5,"status":"done"})");
         s.put("shop:task:e", R"(["title"])");
       },
       std::nullopt,
       {"shop:task:a|task|" + e60 + "|1|open|-", "shop:task:b|task|" + e60 + "…|2|open|-",
        "shop:task:c|task|c|3|open|-", "shop:task:d|task|d|4|done|-", "shop:task:e|task|e|5|open|-"},
       {}},
      {"lesson, decision and handoff labels",
       [](Store& s) {
         // A lesson's label is the first line of its "lesson" field, trimmed. A raw value is
         // labelled the same way, and its invalid byte comes out as the U+FFFD replacement
         // character.
         s.put("shop:lesson:1", R"({"lesson":"  first line  \r\nsecond\n"})");
         s.put("shop:lesson:2", "\n  raw \xff lesson \nmore");
         s.put("shop:decision:auth-flow", "use tokens");
         // A handoff is labelled "handoff " followed by its id with leading zeros dropped: "0007"
         // gives 7, "10" stays 10, and "000" leaves only "handoff ". Node order still follows the
         // raw ids: 000, 0007, 10.
         s.put("shop:handoff:0007", "{}");
         s.put("shop:handoff:000", "{}");
         s.put("shop:handoff:10", "{}");
       },
       std::nullopt,
       {"shop:decision:auth-flow|decision|auth-flow|3|-|-", "shop:handoff:000|handoff|handoff |5|-|-",
        "shop:handoff:0007|handoff|handoff 7|4|-|-", "shop:handoff:10|handoff|handoff 10|6|-|-",
        "shop:lesson:1|lesson|first line|1|-|-", "shop:lesson:2|lesson|raw \xef\xbf\xbd lesson|2|-|-"},
       {}},
      {"leases: live, expired, on a done task, held by no agent",
       [](Store& s) {
         // State follows the lease when the task is not done. A live lease makes even an open task
         // claimed, an expired one turns claimed back to open, and done stays done. Only live
         // leases give "holds" edges. The last field is the writer, so task:b keeps Claude Code.
         // The agent is "away" because it never connected.
         s.put("shop:task:a", R"({"status":"claimed"})", "claude-code");
         s.put("shop:task:b", R"({"status":"claimed"})", "claude-code");
         s.put("shop:task:c", R"({"status":"done"})", "claude-code");
         s.put("shop:task:d", R"({"status":"open"})");
         s.lease("shop:task:a", "claude-code", 60);
         s.lease("shop:task:b", "claude-code", -5);
         s.lease("shop:task:c", "claude-code", 60);
         // This holder neither wrote, connected nor was briefed. It gets no agent node and no
         // "holds" edge, yet the task still shows as claimed.
         s.lease("shop:task:d", "codex-mcp-client", 60);
       },
       std::nullopt,
       {"agent:Claude Code|agent|Claude Code|1|away|-", "shop:task:a|task|a|1|claimed|Claude Code",
        "shop:task:b|task|b|2|open|Claude Code", "shop:task:c|task|c|3|done|Claude Code", "shop:task:d|task|d|4|claimed|-"},
       {"agent:Claude Code holds shop:task:a", "agent:Claude Code wrote shop:task:a",
        "agent:Claude Code wrote shop:task:b", "agent:Claude Code holds shop:task:c",
        "agent:Claude Code wrote shop:task:c"}},
      {"a past sequence: nothing claimed, nothing held, everyone away",
       [](Store& s) {
         // At seq 2 leases are ignored, so task:a reads open with no "holds" edge. The write at
         // seq 3 and the briefing at seq 3 are left out, and connected clients show as "away".
         s.put("shop:task:a", R"({"status":"claimed"})", "claude-code");
         s.put("shop:task:c", R"({"status":"done"})", "claude-code");
         s.put("shop:task:late", "{}", "codex-mcp-client");
         s.lease("shop:task:a", "claude-code", 60);
         s.connect("Claude Code");
         s.connect("Zed");
         s.brief("shop", "Zed", 1, 10, {});
         s.brief("shop", "Zed", 3, 10, {});  // after the sequence shown
       },
       2,
       {"agent:Claude Code|agent|Claude Code|1|away|-", "agent:Zed|agent|Zed|1|away|-",
        "brief:000000000000|brief|briefing · 10 B · to Zed|1|-|Lorimet", "shop:task:a|task|a|1|open|Claude Code",
        "shop:task:c|task|c|2|done|Claude Code"},
       {"agent:Claude Code wrote shop:task:a", "agent:Claude Code wrote shop:task:c",
        "brief:000000000000 served to agent:Zed"}},
      {"facts and files: one file for two facts, stale, sources on other families",
       [](Store& s) {
         // A JSON array of sources makes a "fact" node in any family, even when the array is empty
         // (note:empty). With no sources (fact:plain), or sources that are not an array
         // (note:bad), the node is an "entry". Each path becomes one "file:" node, shared by every
         // entry that lists it, with a "source of" edge to each of them.
         s.put("shop:fact:a", "v", "claude-code", R"(["src/x.rs"])");
         s.put("shop:fact:b", "v", std::nullopt, R"(["src/x.rs","src/y.rs"])");
         s.put("shop:note:empty", "v", std::nullopt, "[]");
         s.put("shop:note:bad", "v", std::nullopt, R"({"src":1})");
         s.put("shop:task:t", "{}", std::nullopt, R"(["src/y.rs"])");
         s.put("shop:fact:plain", "v");
         // Only fact nodes show "stale". The stale task stays open and the stale entry shows "-".
         // After the rewrite below, fact:a still has seq 1.
         s.stale("shop", {"shop:fact:b", "shop:note:bad", "shop:task:t"});
         // A file listed first by a later write keeps the smaller seq of its readers.
         s.put("shop:fact:a", "v2", "claude-code", R"(["src/y.rs","src/x.rs"])");
       },
       std::nullopt,
       {"agent:Claude Code|agent|Claude Code|1|away|-", "shop:task:t|task|t|5|open|-",
        "shop:fact:a|fact|a|1|-|Claude Code", "shop:fact:b|fact|b|2|stale|-", "shop:fact:plain|entry|plain|6|-|-",
        "shop:note:bad|entry|bad|4|-|-", "shop:note:empty|fact|empty|3|-|-",
        "file:src/x.rs|file|src/x.rs|1|-|-", "file:src/y.rs|file|src/y.rs|1|-|-"},
       {"agent:Claude Code wrote shop:fact:a", "file:src/x.rs source of shop:fact:a",
        "file:src/x.rs source of shop:fact:b", "file:src/y.rs source of shop:task:t",
        "file:src/y.rs source of shop:fact:a", "file:src/y.rs source of shop:fact:b"}},
      {"mentions: a colon after the topic is dropped, a full stop kept; one edge per pair",
       [](Store& s) {
         // The last argument's field values are searched for mentions as well as the value. A
         // mentioned fact gets a "cited by" edge to the decision. "fact:missing" names no key, so
         // it gets no edge.
         s.put("shop:decision:auth", "uses fact:token-ttl, see fact:missing", std::nullopt, std::nullopt,
               {{"why", "fact:rotation:"}, {"also", "fact:token-ttl"}});
         s.put("shop:decision:db", "x");
         s.put("shop:decision:cache.", "x");
         s.put("shop:fact:token-ttl", "x");
         s.put("shop:fact:rotation", "x");
         // Repeated mentions give one "about" edge. "decision:db." keeps its full stop, so it
         // names no key and gets no edge.
         s.put("shop:lesson:1", "decision:auth: then decision:auth: and decision:db. done");
         // JSON followed by more text is not parsed: the label is the whole raw text, and the
         // mention with its full stop matches the key "cache.".
         s.put("shop:lesson:2", R"({"lesson":"ignored"} decision:cache.)");
         s.put("shop:lesson:3", R"({"lesson":"see decision:db"})");
       },
       std::nullopt,
       {"shop:decision:auth|decision|auth|1|-|-", "shop:decision:cache.|decision|cache.|3|-|-",
        "shop:decision:db|decision|db|2|-|-", "shop:lesson:1|lesson|decision:auth: then decision:auth: and decision:db. done|6|-|-",
        "shop:lesson:2|lesson|{\"lesson\":\"ignored\"} decision:cache.|7|-|-", "shop:lesson:3|lesson|see decision:db|8|-|-",
        "shop:fact:rotation|entry|rotation|5|-|-", "shop:fact:token-ttl|entry|token-ttl|4|-|-"},
       {"shop:lesson:1 about shop:decision:auth", "shop:lesson:2 about shop:decision:cache.",
        "shop:lesson:3 about shop:decision:db", "shop:fact:rotation cited by shop:decision:auth",
        "shop:fact:token-ttl cited by shop:decision:auth"}},
      {"dependencies, handoff targets by id word and by title, and the task it is for",
       [](Store& s) {
         s.put("shop:task:build", R"({"title":"Build the index"})");
         // depends_on matches task ids exactly. "missing" names no task, 3 is not a string, and
         // "self" differs in case, so none of these three gives an edge. "Self" gives a self-edge.
         s.put("shop:task:Self", R"({"title":"Self","depends_on":["Self","build","missing",3,"self"]})");
         s.put("shop:task:t9", R"({"title":"Polish Docs"})");
         // "next" items match tasks by an id word or by title, ignoring case: "BUILD" finds build,
         // "SELF" finds Self, and "polish docs." finds t9 by its title. Non-string items are
         // skipped. "task" gives the "for" edge.
         s.put("shop:handoff:0001",
               R"({"next":["Run BUILD next","ask:SELF",5,"then polish docs.","x-build"],"task":"build"})");
         // A "next" that is a single string, and a "task" naming no node, give no edge here.
         s.put("shop:handoff:0002", R"({"next":"build","task":"nope"})");
       },
       std::nullopt,
       {"shop:handoff:0001|handoff|handoff 1|4|-|-", "shop:handoff:0002|handoff|handoff 2|5|-|-",
        "shop:task:Self|task|Self|2|open|-", "shop:task:build|task|Build the index|1|open|-",
        "shop:task:t9|task|Polish Docs|3|open|-"},
       {"shop:handoff:0001 next shop:task:Self", "shop:handoff:0001 for shop:task:build",
        "shop:handoff:0001 next shop:task:build", "shop:handoff:0001 next shop:task:t9",
        "shop:task:Self depends on shop:task:Self", "shop:task:build depends on shop:task:Self"}},
      {"agents' seqs: written, held, briefed, connected",
       [](Store& s) {
         // Agent seqs as expected below: Claude Code shows 1 even though its briefing is at seq 0,
         // Codex CLI shows 1 from the task it holds rather than its own write at 2, Gemini CLI,
         // briefed at seqs 5 and then 3, shows 5, and Zed, which is only connected, shows 0.
         s.put("shop:task:t", "{}", "claude-code");          // 1
         s.put("shop:note:b", "x", "codex-mcp-client");      // 2
         s.put("shop:note:c", "x", "claude-code");           // 3
         s.lease("shop:task:t", "codex-mcp-client", 60);
         // Briefing ids count up in call order from 000000000000. "shop:note" has no tail, so of
         // these three keys only b and c get "in" edges.
         s.brief("shop", "gemini-cli-mcp-client", 5, 7, {"shop:note:b", "shop:note:c", "shop:note"});
         s.brief("shop", "gemini-cli-mcp-client", 3, 8, {});
         s.brief("shop", "claude-code", 0, 9, {});  // its seq from writing stays
         s.connect("Zed");
       },
       std::nullopt,
       {"agent:Claude Code|agent|Claude Code|1|away|-", "agent:Codex CLI|agent|Codex CLI|1|away|-",
        "agent:Gemini CLI|agent|Gemini CLI|5|away|-", "agent:Zed|agent|Zed|0|connected|-",
        "brief:000000000000|brief|briefing · 7 B · to Gemini CLI|5|-|Lorimet",
        "brief:000000000001|brief|briefing · 8 B · to Gemini CLI|3|-|Lorimet",
        "brief:000000000002|brief|briefing · 9 B · to Claude Code|0|-|Lorimet", "shop:task:t|task|t|1|claimed|Claude Code",
        "shop:note:b|entry|b|2|-|Codex CLI", "shop:note:c|entry|c|3|-|Claude Code"},
       {"agent:Claude Code wrote shop:task:t", "agent:Claude Code wrote shop:note:c", "agent:Codex CLI holds shop:task:t",
        "agent:Codex CLI wrote shop:note:b", "brief:000000000000 served to agent:Gemini CLI",
        "brief:000000000001 served to agent:Gemini CLI", "brief:000000000002 served to agent:Claude Code",
        "shop:note:b in brief:000000000000", "shop:note:c in brief:000000000000"}},
  };
  // A fresh Store per case keeps each case's seqs starting at 1 and its briefing ids starting at
  // zero. The graph must echo the requested seq and carry exactly the places that layout gives for
  // its own nodes.
  for (const auto& c : cases) {
    Store s;
    c.setup(s);
    const auto g = s.graph("shop", c.at);
    EXPECT_EQ(node_lines(g), c.nodes) << c.name;
    EXPECT_EQ(edge_lines(g), c.edges) << c.name;
    EXPECT_EQ(g.at, c.at) << c.name;
    EXPECT_EQ(g.places, graph::layout(g.nodes)) << c.name;
  }
}

TEST(BrainGraph, SeqAndStoreErrors) {
  Store s;
  s.put("shop:note:a", "1");
  s.put("web:note:b", "2");
  s.put("shop:note:c", "3");
  // seq is the newest commit on the branch, across all projects: the write to web counts, so it is
  // 3.
  EXPECT_EQ(s.graph("shop").seq, 3u);
  // At a sequence the commit read is the newest at or before it.
  auto past = s.graph("shop", 2);
  EXPECT_EQ(past.seq, 2u);
  EXPECT_EQ(node_lines(past), (Lines{"shop:note:a|entry|a|1|-|-"}));
  // Seq 4 is past the newest commit, which is an error rather than the newest state. The same
  // holds for an unknown branch.
  auto beyond = graph::build(s.db, "main", "shop", 4, *s.shared, {});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().holds<lorimet::core::error::Error::NoCommitAtSeq>());
  auto missing = graph::build(s.db, "nope", "shop", std::nullopt, *s.shared, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().holds<lorimet::core::error::Error::NoSuchBranch>());
}

TEST(BrainGraph, Labels) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"one", "one"},
      {"\u2003 spaced \u2003\nnext", "spaced"},
      {"line\r\nnext", "line"},
      {"a\rb\nc", "a\rb"},
      {repeat("x", 60), repeat("x", 60)},
      {repeat("x", 61), repeat("x", 60) + "…"},
      {repeat("日", 61) + "\nrest", repeat("日", 60) + "…"},
      {repeat("x", 59) + "  \nrest", repeat("x", 59)},
  };
  // Only "\n" ends a line, so "\r\n" drops its "\r" while a lone "\r" stays inside the label.
  // Leading and trailing whitespace is trimmed, including U+2003, before the 60-character cut.
  for (const auto& c : cases) EXPECT_EQ(graph::label(c.text), c.want) << c.text;
}

TEST(BrainGraph, References) {
  const std::set<std::string, std::less<>> keys = {"p:decision:a", "p:decision:a.b", "p:decision:x:y", "p:decision:é1"};
  auto holds = [&](std::string_view k) { return keys.contains(k); };
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"decision:a decision:a", {"p:decision:a"}},
      {"decision:a:: and decision:a.b, decision:x:y", {"p:decision:a", "p:decision:a.b", "p:decision:x:y"}},
      {"(decision:é1) decision:", {"p:decision:é1"}},
      {"decision:a. then", {}},
      {"nodecision:a", {"p:decision:a"}},
      // The search goes on right after each needle, so the second one is found too.
      {"decision:decision:a", {"p:decision:a"}},
      {"Decision:a", {}},
  };
  // Matches keys under prefix "p:" that the holds callback accepts, each key once. Trailing colons
  // are dropped, while interior colons and full stops are kept. Any other punctuation ends the
  // topic. The match is case-sensitive, needs no word boundary before it, and ignores an empty
  // topic.
  for (const auto& c : cases) EXPECT_EQ(graph::references(c.text, "decision", "p:", holds), c.want) << c.text;
}

// Enough edges that they are sorted as numbers digit by digit rather than compared: the order
// and the duplicates dropped must still be Edge's own. Dependencies come in scrambled order,
// twice, and on tasks that do not exist.
TEST(BrainGraph, ManyEdges) {
  constexpr int kTasks = 3000;
  // Zero padding to four digits makes the byte order of ids equal numeric order, so node i is task
  // i and edge indices can be built from i directly.
  const auto id = [](int i) { return fmt::format("t{:04}", i); };
  Store s;
  auto done = s.db.write("main", "fill", 1, [&](lorimet::core::txn::Txn& t) -> lorimet::core::error::Result<void> {
    for (int i = 0; i < kTasks; ++i) {
      // Each task lists one dependency twice and one task that does not exist. For i = 0, (3000 -
      // 0) % 3000 is 0, so t0000 depends on itself.
      const auto deps = fmt::format(R"({{"depends_on":["{}","{}","{}","{}","none{}"]}})", id((i * 7 + 1) % kTasks),
                                    id((i * 13 + 5) % kTasks), id((i * 7 + 1) % kTasks), id((kTasks - i) % kTasks), i);
      if (auto r = t.put("shop:task:" + id(i), brain_test::value(deps)); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(done.has_value());
  const auto g = s.graph();
  ASSERT_EQ(g.nodes.size(), std::size_t{kTasks});
  std::vector<graph::Edge> want;
  for (std::size_t i = 0; i < kTasks; ++i) {
    ASSERT_EQ(g.nodes[i].id, "shop:task:" + id(static_cast<int>(i)));
    // Edge is (from, to, label), with the dependency as from and the dependent as to. Sorting and
    // then unique gives the expected order and drops the duplicates.
    for (const std::size_t d : {(i * 7 + 1) % kTasks, (i * 13 + 5) % kTasks, (kTasks - i) % kTasks})
      want.push_back(graph::Edge{d, i, "depends on"});
  }
  std::ranges::sort(want);
  want.erase(std::unique(want.begin(), want.end()), want.end());
  // At most 9000 edges (3000 tasks × 3); the check ensures enough remain after duplicates are
  // dropped.
  ASSERT_GT(want.size(), std::size_t{8192});
  EXPECT_EQ(g.edges, want);
}

TEST(BrainGraph, Columns) {
  // Decision and handoff share column 2, and fact, entry and note share column 5.
  const std::pair<std::string_view, int> cases[] = {{"agent", 0}, {"brief", 1}, {"decision", 2}, {"handoff", 2},
                                                    {"lesson", 3}, {"task", 4}, {"fact", 5},    {"entry", 5},
                                                    {"note", 5},   {"file", 6}};
  for (const auto& [kind, col] : cases) EXPECT_EQ(graph::column(kind), col) << kind;
}

// Only id and kind matter to layout. Label, seq and the remaining fields are left empty or zero.
graph::Node node(std::string id, std::string_view kind) { return graph::Node{std::move(id), kind, "", 0, {}, {}, {}}; }

// Ids t00, t01 and so on, zero-padded so that their byte order matches index order.
std::vector<graph::Node> column_of(int n, std::string_view kind = "task") {
  std::vector<graph::Node> nodes;
  for (int i = 0; i < n; ++i) nodes.push_back(node(fmt::format("t{:02}", i), kind));
  return nodes;
}

std::vector<int> heights(const std::vector<graph::Place>& places) {
  std::vector<int> out;
  for (const auto& p : places) out.push_back(p.y);
  return out;
}

TEST(BrainGraph, Layout) {
  // With n members, row r sits at 65535 × (2r + 1) / (2n). For example, n = 3 gives 65535/6 =
  // 10922, 196605/6 = 32767 and 327675/6 = 54612.
  EXPECT_EQ(heights(graph::layout(column_of(1))), (std::vector<int>{32767}));
  EXPECT_EQ(heights(graph::layout(column_of(2))), (std::vector<int>{16383, 49151}));
  EXPECT_EQ(heights(graph::layout(column_of(3))), (std::vector<int>{10922, 32767, 54612}));
  const auto twelve = heights(graph::layout(column_of(12)));
  // With n = 12, row 0 is 65535/24 = 2730, and each later row adds about 5461.
  for (int r = 0; r < 12; ++r) EXPECT_EQ(twelve[r], (65535 + 131070 * r) / 24) << r;
  // A thirteenth member moves every member of the column to the height of its id's hash.
  auto thirteen = column_of(12);
  thirteen.push_back(node("a", "task"));
  thirteen.push_back(node("agent:x", "agent"));
  const auto placed = graph::layout(thirteen);
  // 64-bit FNV-1a of "a" is 0xaf63dc4c8601ec8c; of "t00", worked out here bit by bit.
  EXPECT_EQ(placed[12].y, 0xaf63);
  // This is the standard 64-bit FNV-1a offset basis and prime. The height is the top 16 bits of
  // the hash, so it always lies in 0..65535.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : std::string("t00")) h = (h ^ c) * 0x100000001b3ULL;
  EXPECT_EQ(placed[0].y, h >> 48);
  EXPECT_EQ(graph::fnv1a("foobar"), 0x85944171f73967e8ULL);
  // The agent has a column to itself.
  EXPECT_EQ(placed[13].column, 0);
  EXPECT_EQ(placed[13].y, 32767);
  // Decisions and handoffs share column 2, facts and entries column 5: spread in one id order,
  // whatever order the nodes come in.
  const std::vector<graph::Node> shared = {node("p:handoff:1", "handoff"), node("p:decision:z", "decision"),
                                           node("p:fact:b", "fact"), node("p:note:a", "entry")};
  const auto sp = graph::layout(shared);
  // In each column, members are spread in id order: "p:decision:z" sorts before "p:handoff:1", and
  // "p:fact:b" before "p:note:a". The results still come back in input order.
  EXPECT_EQ(heights(sp), (std::vector<int>{49151, 16383, 16383, 49151}));
  EXPECT_EQ(sp[0].column, 2);
  EXPECT_EQ(sp[1].column, 2);
  EXPECT_EQ(sp[2].column, 5);
  EXPECT_EQ(sp[3].column, 5);
}

TEST(BrainGraph, Json) {
  graph::Graph empty;
  // Columns and kinds are fixed lists, and counts lists every kind even when it is zero. "few"
  // matches the twelve members the Layout test still spreads evenly.
  EXPECT_EQ(lorimet::support::json::compact(graph::to_json(empty)),
            R"({"seq":0,"at":null,"columns":["agents","briefings","decisions · handoffs","lessons","plan","facts","files"],)"
            R"("kinds":["agent","brief","decision","handoff","lesson","task","fact","entry","file"],"agents":[],"few":12,)"
            R"("height":65535,"nodes":[],"edges":[],"counts":{"agent":0,"brief":0,"decision":0,"entry":0,"fact":0,)"
            R"("file":0,"handoff":0,"lesson":0,"task":0}})");

  Store s;
  s.put("shop:note:plain", "x", "claude-code");                              // label is the tail: null
  s.put("shop:note:" + repeat("y", 61), "x");                                // cut: sent
  s.put("shop:task:7", R"({"title":"Ship it"})", "codex-mcp-client");        // title: sent
  s.put("shop:note:a:b", "x");                                               // the tail holds a colon
  s.brief("shop", "claude-code", 4, 3, {"shop:task:7"});
  // Reading at seq 4 includes the writes at seqs 1 to 4 and the briefing made at 4.
  auto g = s.graph("shop", 4);
  const auto j = graph::to_json(g);
  // The agent names that nodes refer to by index. Here they appear in the order nodes first name
  // them: the briefing's Lorimet, then task 7's writer, then note:plain's writer.
  EXPECT_EQ(lorimet::support::json::compact(j["agents"]), R"(["Lorimet","Codex CLI","Claude Code"])");
  // Each node is [id, kind index into kinds, label or null, column, y, seq, state or null, index
  // into agents or null]. For example, task 7 has kind index 5 ("task"), column 4 and writer index
  // 1 (Codex CLI). The three entries in column 5 are spread in id order a:b, plain, yyy…, giving
  // 10922, 32767 and 54612.
  EXPECT_EQ(lorimet::support::json::compact(j["nodes"]),
            R"([["agent:Claude Code",0,"Claude Code",0,16383,1,"away",null],)"
            R"(["agent:Codex CLI",0,"Codex CLI",0,49151,3,"away",null],)"
            R"(["brief:000000000000",1,"briefing · 3 B · to Claude Code",1,32767,4,null,0],)"
            R"(["shop:task:7",5,"Ship it",4,32767,3,"open",1],)"
            R"(["shop:note:a:b",7,null,5,10922,4,null,null],)"
            R"(["shop:note:plain",7,null,5,32767,1,null,2],)"
            R"(["shop:note:)" + repeat("y", 61) + R"(",7,")" + repeat("y", 60) + R"(…",5,54612,2,null,null]])");
  // Edges are [from, to, label], with from and to as indices into the nodes array. For example,
  // [3,2,"in"] links task 7 to the briefing.
  EXPECT_EQ(lorimet::support::json::compact(j["edges"]), R"([[0,5,"wrote"],[1,3,"wrote"],[2,0,"served to"],[3,2,"in"]])");
  EXPECT_EQ(lorimet::support::json::compact(j["counts"]),
            R"({"agent":2,"brief":1,"decision":0,"entry":3,"fact":0,"file":0,"handoff":0,"lesson":0,"task":1})");
  EXPECT_EQ(j["seq"], 4);
  EXPECT_EQ(j["at"], 4);
  // The text the route sends is that value written compactly, escapes and all.
  s.put("shop:note:\"quoted\"\n", "x", "a\tb");
  g = s.graph("shop");
  EXPECT_EQ(graph::json_text(g), lorimet::support::json::compact(graph::to_json(g)));
  EXPECT_NE(graph::json_text(g).find(R"("shop:note:\"quoted\"\n")"), std::string::npos);
}

}  // namespace
