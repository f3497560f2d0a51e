// The export: what it withholds and where, the file it assembles (splices, escapes, its own
// content policy), its refusals, and one moment of the store per export while a writer works.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <thread>

#include "app/brain_page/documents.hpp"
#include "app/brain/export/export.hpp"
#include "app/guard/secrets.hpp"
#include "tests/brain/shop_fixture.hpp"

namespace {

using namespace brain_test;
namespace ex = lorimet::brain::export_;

// The token is built at run time from repeated letters. The trailing comment names the rule it is
// expected to hit in the withheld lists.
const std::string kToken = "ghp_" + std::string(18, 'a') + std::string(18, 'B');  // github-token
// This text replaces every withheld string in the data.
constexpr std::string_view kMarker = "[withheld: looked like a credential]";

std::string made_file(const Context& c, std::string_view query) {
  auto made = ex::build(c, Query::parse(query));
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
  // On failure the file is empty, so later checks fail instead of reading a missing value.
  return made ? made->file : std::string();
}

// The export data read back from the file's data script.
json::Value data_of(std::string_view file) {
  constexpr std::string_view open = "<script>window.LORIMET_EXPORT = ";
  const auto from = file.find(open);
  const auto to = file.find(";</script>", from);
  if (from == std::string_view::npos || to == std::string_view::npos) return nullptr;
  return json::Value::parse(file.substr(from + open.size(), to - from - open.size()));
}

TEST(BrainExport, TheShopProject) {
  const auto p = shop();
  json::Value preview = answer(p.context, "export", "preview=1");
  const std::string file = made_file(p.context, "");
  // The preview's byte count must equal the size of the file that is actually built.
  EXPECT_EQ(preview["bytes"], file.size());
  // The count is replaced with a placeholder before the golden comparison.
  preview["bytes"] = "<bytes>";  // follows the page's bytes, which change on their own
  golden(preview, "preview.json");

  const json::Value data = data_of(file);
  // The shop fixture holds one credential, in `shop:note:deploy`.
  EXPECT_EQ(data["withheld"], 1);
  EXPECT_EQ(data["entries"]["shop:note:deploy"]["value"], kMarker);
  // Not even the token's first 20 characters appear anywhere in the file.
  EXPECT_EQ(file.find(kToken.substr(0, 20)), std::string::npos);
  // One commit read: the graph's sequence is the export's, and every entry has its node.
  EXPECT_EQ(data["graph"]["seq"], data["seq"]);
  std::set<std::string> ids;
  // Nodes are serialized as arrays, and their first element is the id. Every entry key must be a
  // node id.
  for (const auto& n : data["graph"]["nodes"]) ids.insert(n[0].get<std::string>());
  for (const auto& [key, e] : data["entries"].items()) EXPECT_TRUE(ids.contains(key)) << key;
  // The summary's attention list must match what the attention route answers.
  EXPECT_EQ(data["summary"]["attention"], answer(p.context, "attention", "")["attention"]);
}

// Where credentials hide, each found on the whole text even when only a cut of it is shown.
TEST(BrainExport, WithholdsCredentialsWhereverTheyAre) {
  Project p;
  const std::string aws = "AKIA" + std::string(16, 'Q');
  p.put("shop:note:value", "token " + kToken);
  p.put("shop:note:meta", "plain", kA, {}, "main",
        {{"note", kToken}, {"task", aws}, {"message", "use " + kToken}, {"harmless", "nothing"}});
  p.put("shop:handoff:0001", R"({"summary":"see next","next":[{"task":")" + kToken + R"("}],"blockers":[],"questions":[]})", kA);
  // The token starts after 296 characters, so a cut near 300 would split it.
  p.put("shop:handoff:0000", R"({"summary":")" + std::string(295, 'h') + " " + kToken + R"("})", kA);
  // The token is 40 characters long and starts at 19991, so it spans the 20000-character cut. The
  // shown text alone would hold only "ghp_aaaaa".
  p.put("shop:note:cut20000", std::string(19990, 'x') + " " + kToken);
  // The token starts at 291, so a 300-character cut would split it.
  p.put("shop:fact:cut300", std::string(290, 'f') + " " + kToken, kA, R"(["src/a.rs"])");
  // The token starts at character 51 of the title.
  p.put("shop:task:cut60", R"({"title":")" + std::string(50, 't') + " " + kToken + R"(","status":"open"})", kA);
  p.put("shop:lesson:00000001", R"({"lesson":"never paste )" + aws + R"( again"})", kA);
  // The token appears only in this key. The value is harmless and must be kept.
  p.put("shop:note:" + kToken, "a harmless value under a key that looks like one");

  auto made = ex::build(p.context, Query::parse("ns=shop"));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  std::vector<std::string> where;
  for (const auto& w : made->preview["withheld"])
    where.push_back(w["where"].get<std::string>() + " " + w["rule"].get<std::string>());
  // The expected order runs through the summary sections, then entries in key order with meta
  // members alphabetical, then graph nodes. The token-shaped key appears nowhere. `handoffs[0]` is
  // the 0001 handoff, the one with `next`.
  EXPECT_EQ(where, (std::vector<std::string>{
                       "summary.handoffs[0].next[0].task github-token",
                       "summary.handoffs[1].summary github-token",
                       "summary.tasks[0].title github-token",
                       "summary.facts[0].value github-token",
                       "summary.lessons[0].lesson aws-access-key",
                       "entry.shop:fact:cut300.value github-token",
                       "entry.shop:handoff:0000.value github-token",
                       "entry.shop:handoff:0001.value github-token",
                       "entry.shop:lesson:00000001.value aws-access-key",
                       "entry.shop:note:cut20000.value github-token",
                       "entry.shop:note:meta.meta.message github-token",
                       "entry.shop:note:meta.meta.note github-token",
                       "entry.shop:note:meta.meta.task aws-access-key",
                       "entry.shop:note:value.value github-token",
                       "entry.shop:task:cut60.value github-token",
                       "graph:shop:lesson:00000001 aws-access-key",
                       "graph:shop:task:cut60 github-token",
                   }));
  const json::Value data = data_of(made->file);
  // The file's `withheld` count must equal the length of the preview's list.
  EXPECT_EQ(data["withheld"], where.size());
  // Nothing of either credential is left, not even the part before a cut, but in the key.
  const std::string odd = "shop:note:" + kToken;
  std::string rest = made->file;
  // Every copy of the token-shaped key is removed first, and then no trace of either credential
  // may remain.
  for (auto at = rest.find(odd); at != std::string::npos; at = rest.find(odd)) rest.erase(at, odd.size());
  EXPECT_EQ(rest.find("ghp_"), std::string::npos);
  EXPECT_EQ(rest.find("AKIA"), std::string::npos);
  EXPECT_EQ(data["entries"]["shop:note:meta"]["meta"]["harmless"], "nothing");
  EXPECT_EQ(data["entries"]["shop:note:meta"]["meta"]["task"], kMarker);
  EXPECT_EQ(data["summary"]["facts"][0]["value"], kMarker);
  // The key that looks like a credential is never examined: member name, `key`, node id.
  EXPECT_EQ(data["entries"][odd]["key"], odd);
  EXPECT_EQ(data["entries"][odd]["value"], "a harmless value under a key that looks like one");
}

TEST(BrainExport, ScrubSkipsTheRecordsOwnMembersOnly) {
  json::Value v = json::Value::parse(R"({"message":"x","list":["ok",{"task":"y","note":"z"}],"open":{"task":"w"}})");
  // The token is written at four paths.
  for (const char* field : {"/message", "/list/1/task", "/list/1/note", "/open/task"}) v[json::Value::json_pointer(field)] = kToken;
  ex::WithheldList withheld;
  ex::Marks marks;
  marks.open.insert("here.open");
  marks.whole.emplace("here.list[0]", "cut from " + kToken);
  ASSERT_TRUE(ex::scrub(v, "here", withheld, marks));
  // The top-level `message` and `list[1].task` are left as they are. `list[1].note` and
  // `open.task`, which lies under the path marked open, are withheld.
  EXPECT_EQ(withheld, (ex::WithheldList{{"here.list[0]", "github-token"}, {"here.list[1].note", "github-token"},
                                        {"here.open.task", "github-token"}}));
  EXPECT_EQ(v["message"], kToken);
  EXPECT_EQ(v["list"][0], kMarker);
  json::Value number = 7;
  // A non-string is left unchanged and still counts as success.
  ASSERT_TRUE(ex::scrub_string(number, "n", withheld));
  EXPECT_EQ(number, 7);
}

// Autopilot keeps lessons and handoff notes as JSON: a credential inside one's strings is
// withheld (escaped quotes, a log line's message, JSON inside JSON), a reference in escaped
// quotes and what holds none stay.
TEST(BrainExport, ReadsTheStringsOfJsonItScrubs) {
  struct Case {
    std::string text;
    std::optional<std::string> rule;
  };
  // The first four cases hide a secret inside JSON strings, through escaped quotes, a log message,
  // and JSON nested in JSON. The last two only name variables or quote commands.
  const Case cases[] = {
      {R"({"note": "sqlcmd -S db -U sa -P Qx7vR2mK9wLp -Q \"SELECT 1\""})", "password-option"},
      {R"({"note": "mysqladmin -u root password 'Harbor2025!'"})", "named-secret"},
      {R"({"level":"error","msg":"requirepass Qx7vR2mK9wLp4tZb"})", "named-secret"},
      {R"({"lesson": "{\"command\": \"export DB_PASSWORD=\\\"Qx7vR2mK9wLp\\\"\"}"})", "named-secret"},
      {R"({"note": "mysql -u root -p\"$MYSQL_PWD\" shop"})", std::nullopt},
      {R"({"handoff": "run \"make test\" before \"git push\"; the token comes from \"$CI_TOKEN\""})", std::nullopt},
  };
  // The whole text is one string value. It is either replaced entirely by the marker under one
  // rule, or left exactly as it was.
  for (const Case& c : cases) {
    json::Value v = c.text;
    ex::WithheldList withheld;
    ASSERT_TRUE(ex::scrub_string(v, "lesson", withheld));
    if (c.rule) {
      EXPECT_EQ(withheld, (ex::WithheldList{{"lesson", *c.rule}})) << c.text;
      EXPECT_EQ(v, kMarker) << c.text;
    } else {
      EXPECT_TRUE(withheld.empty()) << c.text;
      EXPECT_EQ(v, c.text);
    }
  }
}

TEST(BrainExport, TheFile) {
  Project p;
  p.put("shop:note:html", "</script><script>alert(1)</script> <!-- and </style>");
  // With `preview` absent, empty or bare, the route serves the HTML file. Any value, even 0, gives
  // the JSON preview (next loop).
  for (std::string_view query : {"", "preview=", "preview"}) {
    auto got = lorimet::brain::handle(p.context, "export", Query::parse(query));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<lorimet::brain::Html>(*got)) << query;
  }
  for (std::string_view query : {"preview=0", "preview=1", "preview=yes"}) {
    auto got = lorimet::brain::handle(p.context, "export", Query::parse(query));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<json::Value>(*got)) << query;
  }
  const std::string file = made_file(p.context, "");
  const std::string data_text = file.substr(file.find("window.LORIMET_EXPORT"));
  EXPECT_NE(data_text.find(R"(<\/script><script>alert(1)<\/script> <\u0021-- and <\/style>)"), std::string::npos);
  EXPECT_EQ(data_of(file)["entries"]["shop:note:html"]["value"], "</script><script>alert(1)</script> <!-- and </style>");

  // The page as served, but for the policy after the charset and the three elements spliced.
  const auto& docs = lorimet::brain_page::documents();
  // The policy carries two script hashes and one style hash. The captures are compared with the
  // data script, the app script and the sheet below.
  const std::regex policy_re(R"re(\n<meta http-equiv="content-security-policy" content="default-src 'none'; script-src 'sha256-([A-Za-z0-9+/=]{44})' 'sha256-([A-Za-z0-9+/=]{44})'; style-src 'sha256-([A-Za-z0-9+/=]{44})'; img-src data:; connect-src 'none'; base-uri 'none'; form-action 'none'">)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(file, m, policy_re));
  // Everything before the policy is the served page up to and including the 22-character charset
  // tag.
  EXPECT_EQ(file.substr(0, m.position(0)), std::string(docs[0].bytes.substr(0, docs[0].bytes.find("<meta charset=\"utf-8\">") + 22)));
  // Each element's text runs to the first end tag after it: the data holds no "</".
  const auto text_of = [&](std::string_view open, std::string_view close, std::size_t from) {
    // Each element's text runs to the first matching close tag, which works only because of the
    // escaping checked above.
    const auto at = file.find(open, from) + open.size();
    const auto end = file.find(close, at);
    return std::make_pair(file.substr(at, end - at), end);
  };
  const auto [sheet, after_sheet] = text_of("<style>", "</style>", 0);
  const auto [data_script, after_data] = text_of("<script>", "</script>", file.find("<script>window"));
  const auto [script, after_script] = text_of("<script>", "</script>", after_data);
  // The script and the sheet are each wrapped in one newline on both sides.
  EXPECT_EQ(script, "\n" + std::string(docs[2].bytes) + "\n");
  EXPECT_EQ(sheet, "\n" + std::string(docs[1].bytes) + "\n");
  // Each hash covers the exact text between the tags, including the surrounding newlines.
  EXPECT_EQ(m[1], lorimet::brain_page::digest_base64({data_script}).value());
  EXPECT_EQ(m[2], lorimet::brain_page::digest_base64({script}).value());
  EXPECT_EQ(m[3], lorimet::brain_page::digest_base64({sheet}).value());
  std::string page = file;
  page.erase(m.position(0), m.length(0));
  // The style element is its sheet plus 15 characters of tags: "<style>" is 7 and "</style>" is 8.
  page.replace(page.find("<style>"), sheet.size() + 15, R"(<link rel="stylesheet" href="/brain/app.css">)");
  const auto scripts = page.find("<script>window.LORIMET_EXPORT");
  // This spans the data script through the end of the app script, whose closing "\n</script>" is
  // 10 characters.
  page.replace(scripts, page.find("\n</script>", scripts) + 10 - scripts, R"(<script src="/brain/app.js"></script>)");
  // Once the splices are undone, the file must equal the served page exactly.
  EXPECT_EQ(page, docs[0].bytes);
}

TEST(BrainExport, NamesAndMoments) {
  Project p;
  for (int i = 0; i < 4; ++i) p.put(fmt::format("shop:note:{}", i), fmt::format("{}", i));
  // Five commits leave four keys. At sequence 2 only two keys exist.
  p.put("shop:note:3", "three");
  struct Case {
    std::string query;
    std::string file;
    json::Value at;
    std::uint64_t seq, entries;
  } cases[] = {
      {"", "lorimet-brain-shop-main-seq5.html", nullptr, 5, 4},
      {"at=2", "lorimet-brain-shop-main-seq2.html", 2, 2, 2},
      {"ns=web", "lorimet-brain-web-main-seq5.html", nullptr, 5, 0},
  };
  // The file name carries the namespace, branch and sequence. `at` is null unless asked, and the
  // preview, the data, the graph and every entry must all agree on it.
  for (const auto& c : cases) {
    auto made = ex::build(p.context, Query::parse(c.query));
    ASSERT_TRUE(made.has_value()) << c.query;
    EXPECT_EQ(made->preview["file"], c.file);
    EXPECT_EQ(made->preview["at"], c.at);
    EXPECT_EQ(made->preview["seq"], c.seq);
    EXPECT_EQ(made->preview["entries"], c.entries);
    const json::Value data = data_of(made->file);
    EXPECT_EQ(data["at"], c.at);
    EXPECT_EQ(data["graph"]["seq"], c.seq);
    EXPECT_EQ(data["graph"]["at"], c.at);
    EXPECT_EQ(data["entries"].size(), c.entries);
    for (const auto& [key, e] : data["entries"].items()) EXPECT_EQ(e["at"], c.at);
  }
  const json::Value empty = data_of(made_file(p.context, "ns=web"));
  // A namespace with nothing in it still builds, with an empty object and no withheld values.
  EXPECT_EQ(empty["entries"], json::Value::object());
  EXPECT_EQ(empty["withheld"], 0);
}

TEST(BrainExport, Refusals) {
  Project p;
  for (int i = 0; i < 60; ++i) p.put(fmt::format("shop:note:{}", i), std::string(30000, 'x'));  // 20,000 shown of each
  const auto full = ex::build(p.context, Query::parse("preview=1"));
  ASSERT_TRUE(full.has_value());
  const std::size_t size = full->file.size();
  // A limit equal to the size fits. One byte less gives a 413 that names that limit.
  EXPECT_TRUE(ex::build(p.context, Query::parse(""), size).has_value());
  EXPECT_EQ(ex::build(p.context, Query::parse(""), size - 1).error(),
            (Error{413, fmt::format("this export would be larger than {} bytes, the most one export file may hold, so none was made", size - 1)}));
  ASSERT_GT(size, std::size_t{1} << 20);
  // A limit of exactly 1 << 20 is written as "1 MiB" in the message.
  EXPECT_EQ(ex::build(p.context, Query::parse(""), std::size_t{1} << 20).error().message,
            "this export would be larger than 1 MiB, the most one export file may hold, so none was made");
  // An unknown branch is reported before the bad `at`.
  for (auto [query, want] : {std::pair{"branch=nope&at=x", Error{404, "there is no branch `nope`"}},
                             {"ns=Shop", Error{400, "`ns`: only lowercase letters, digits, `.`, `_` and `-` are allowed"}},
                             {"at=x", Error{400, "`at` must be a whole number, got `x`"}}})
    EXPECT_EQ(ex::build(p.context, Query::parse(query)).error(), want) << query;
  // A sequence past the head is a 404.
  EXPECT_EQ(ex::build(p.context, Query::parse("at=99")).error().status, 404u);
}

TEST(BrainExport, APageItCannotUse) {
  constexpr std::string_view page = R"(<meta charset="utf-8"><link rel="stylesheet" href="/brain/app.css"><script src="/brain/app.js"></script>)";
  struct Case {
    std::string page, sheet, script;
    std::string want;  // empty: usable
  } cases[] = {
      {std::string(page), "a{}", "x()", ""},
      {"<link rel=\"stylesheet\" href=\"/brain/app.css\"><script src=\"/brain/app.js\"></script>", "", "",
       "the Brain's page holds no `<meta charset=\"utf-8\">`, so no export can be made from it"},
      {"<meta charset=\"utf-8\"><script src=\"/brain/app.js\"></script>", "", "",
       "the Brain's page holds no `<link rel=\"stylesheet\" href=\"/brain/app.css\">`, so no export can be made from it"},
      {"<meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"/brain/app.css\">", "", "",
       "the Brain's page holds no `<script src=\"/brain/app.js\"></script>`, so no export can be made from it"},
      {std::string(page), "a{} </STYLE>", "", "the Brain's style sheet holds `</style`, which would end its element early inside an export file"},
      {std::string(page), "", "let s = '</Script>'", "the Brain's script holds `</script`, which would end its element early inside an export file"},
      {std::string(page), "", "// <!-- old", "the Brain's script holds `<!--`, which would end its element early inside an export file"},
  };
  for (const auto& c : cases) {
    // The page must hold the charset, link and script tags. The sheet must not hold "</style" and
    // the script must not hold "</script" or "<!--", whatever the case. Each failure is a 500.
    auto frame = ex::Frame::of(c.page, c.sheet, c.script);
    if (c.want.empty()) {
      ASSERT_TRUE(frame.has_value());
      auto file = frame->file("{}");
      ASSERT_TRUE(file.has_value());
      // `size_beside_data` is everything except the data, so it plus the 2 bytes of "{}" is the
      // whole file.
      EXPECT_EQ(file->size(), frame->size_beside_data() + 2);
    } else {
      EXPECT_EQ(frame.error(), (Error{500, c.want}));
    }
  }
}

// The pieces go where the page had its elements, whatever their order there: what they hold
// is never searched again, so a script or data naming the sheet's link stays as it is.
TEST(BrainExport, SplicesAtThePlacesFoundInThePage) {
  constexpr std::string_view page = R"(<meta charset="utf-8">A<script src="/brain/app.js"></script>B<link rel="stylesheet" href="/brain/app.css">C)";
  const std::string link = R"(<link rel="stylesheet" href="/brain/app.css">)";
  const std::string script = "// " + link + R"( <meta charset="utf-8">)";
  const std::string data = R"([")" + link + R"("])";
  auto frame = ex::Frame::of(page, "a{}", script);
  ASSERT_TRUE(frame.has_value());
  auto file = frame->file(data);
  ASSERT_TRUE(file.has_value());
  // `form-action 'none'">` is 20 characters long.
  const auto policy_end = file->find("form-action 'none'\">") + 20;
  // The 22-character charset tag, then a newline, then the policy.
  EXPECT_EQ(file->substr(0, 23), "<meta charset=\"utf-8\">\n");
  // The data and app scripts go where the script tag was, and the style goes where the link was.
  // The link and meta text inside the script and the data is left as it is.
  EXPECT_EQ(file->substr(policy_end), "A<script>window.LORIMET_EXPORT = " + data + ";</script>\n<script>\n" + script +
                                          "\n</script>B<style>\na{}\n</style>C");
}

// The rules load once per process: a fresh process gets a document that does not load.
TEST(BrainExportDeathTest, RulesThatDidNotLoadRefuseTheExport) {
  // The threadsafe style runs the child in a fresh process, so the broken rule document is the
  // first one that process loads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child prints the status and message and exits 0. The match is made on the printed 500
  // prefix.
  EXPECT_EXIT(
      {
        lorimet::guard::secrets::for_tests::use_document("[[rule]]\nid = 3\n");
        Project p;
        p.put("shop:note:a", "x");
        const auto made = ex::build(p.context, Query::parse(""));
        std::fprintf(stderr, "[%u %s]\n", made ? 200u : made.error().status, made ? "" : made.error().message.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[500 the secret rules did not load: ");
}

// A writer keeps putting facts while exports and diffs run: each export reads one moment, and
// a diff's values come from the commits it compared.
TEST(BrainExport, OneMomentWhileAWriterWrites) {
  Project p;
  // Facts 0, 3, …, 297 exist before the fork, so `side` keeps a fixed view.
  for (int i = 0; i < 300; i += 3) p.put(fmt::format("shop:fact:{}", i), "v", kA, R"(["src/a.rs"])");
  ASSERT_TRUE(p.context.db.fork("main", "side"));
  std::atomic<bool> done = false;
  // The writer cycles 1000 puts through 300 keys and deletes the key it just put at every seventh
  // step. Many exports and diffs therefore run against a moving head.
  std::thread writer([&] {
    // Puts change and add keys; a delete now and then takes one away again.
    for (int i = 0; i < 1000; ++i) {
      const auto key = fmt::format("shop:fact:{}", i % 300);
      EXPECT_TRUE(p.context.db.put("main", key, Project::value_of(fmt::format("v{}", i))));
      if (i % 7 == 0) { EXPECT_TRUE(p.context.db.del("main", key)); }
    }
    done = true;
  });
  int exports = 0, diffs = 0;
  // The loop runs until both counts reach 50. The graph must share the export's sequence and cover
  // every entry key, which would fail if they read different commits.
  while (exports < 50 || diffs < 50) {
    const json::Value data = data_of(made_file(p.context, "ns=shop"));
    ++exports;
    EXPECT_EQ(data["graph"]["seq"], data["seq"]);
    std::set<std::string> ids;
    for (const auto& n : data["graph"]["nodes"]) ids.insert(n[0].get<std::string>());
    for (const auto& [key, e] : data["entries"].items()) EXPECT_TRUE(ids.contains(key)) << key;
    const json::Value d = answer(p.context, "diff", "a=side&b=main");
    ++diffs;
    // A modified change must have both sides, so its values come from the two commits compared.
    for (const auto& c : d["changes"])
      if (c["kind"] == "modified") { EXPECT_FALSE(c["a"].is_null() || c["b"].is_null()) << c; }
  }
  // The writer is joined and its finish is confirmed before the test ends.
  writer.join();
  EXPECT_TRUE(done);
}

}  // namespace
