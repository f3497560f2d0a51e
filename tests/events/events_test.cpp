// Events: the record and its JSON both ways, the connected-clients table, the hello line, and
// the cutting of producers' long texts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/events/events.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::events {
namespace {

using State = Subscription::State;

// Parses the text and returns its top-level keys in the order the parser yields them, so tests can
// check field order. A parse failure is recorded as a test failure and yields an empty list
// instead of stopping the test.
std::vector<std::string> keys_of(const std::string& json_text) {
  auto v = support::json_read::parse(json_text);
  EXPECT_TRUE(v.has_value()) << json_text;
  std::vector<std::string> keys;
  if (v)
    for (const auto& [k, _] : v->items()) keys.push_back(k);
  return keys;
}

using Keys = std::vector<std::string>;

// Event::about stamps the current UTC time, so its shape is checked by pattern: date, 'T', time,
// an optional 1 to 3 digit fraction, then 'Z'. The time is then pinned so the whole JSON can be
// compared byte for byte.
TEST(EventAbout, WritesItsFieldsInTableOrder) {
  Event e = Event::about("claude-code", "shop");
  const std::string text = e.json();
  EXPECT_EQ(keys_of(text), (Keys{"schema", "time", "kind", "client", "client_id", "namespace", "ok"}));
  EXPECT_TRUE(std::regex_match(e.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z)")))
      << e.time;
  // The real timestamp changes from run to run; fixing it to "T" makes the exact string below the
  // same every time.
  e.time = "T";
  EXPECT_EQ(e.json(),
            R"({"schema":1,"time":"T","kind":"operation","client":"Claude Code",)"
            R"("client_id":"claude-code","namespace":"shop","ok":true})");

  // A name that is its own display name, and the empty name, give no client_id.
  EXPECT_EQ(keys_of(Event::about("lorimet-cli", "shop").json()),
            (Keys{"schema", "time", "kind", "client", "namespace", "ok"}));
  // The empty name gets no client_id at all. "grok-shell-2", below, keeps its raw name as
  // client_id, as "claude-code" did above, where the client shown was a different display name.
  EXPECT_FALSE(Event::about("", "shop").client_id);
  EXPECT_EQ(Event::about("grok-shell-2", std::nullopt).client_id, "grok-shell-2");

  // An empty namespace is written; none leaves the key out.
  Event empty_ns = Event::about("lorimet-cli", "");
  // The time is pinned again. The expected text writes the empty namespace as "", while the
  // nullopt case below leaves the key out.
  empty_ns.time = "T";
  EXPECT_EQ(empty_ns.json(),
            R"({"schema":1,"time":"T","kind":"operation","client":"lorimet-cli","namespace":"","ok":true})");
  EXPECT_EQ(keys_of(Event::about("lorimet-cli", std::nullopt).json()),
            (Keys{"schema", "time", "kind", "client", "ok"}));
}

// Every optional field is set. The quotes in key and the newline in detail must be escaped as \"
// and \n, while é is written through unescaped, as the expected JSON below shows.
Event full_event() {
  Event e;
  e.time = "2024-05-01T09:30:15.042Z";
  e.kind = "operation";
  e.client = "Claude Code";
  e.client_id = "claude-code";
  e.namespace_ = "shop";
  e.operation = "put";
  e.key = "a/\"b\"";
  e.branch = "main";
  e.detail = "line\nbreak é";
  e.ok = false;
  e.error = "refused";
  return e;
}

// The expected string fixes the whole field order. ok comes after detail and before error, so
// required fields are not all written first.
TEST(EventJson, EveryFieldSetKeepsOkBetweenDetailAndError) {
  EXPECT_EQ(full_event().json(),
            R"({"schema":1,"time":"2024-05-01T09:30:15.042Z","kind":"operation",)"
            R"("client":"Claude Code","client_id":"claude-code","namespace":"shop",)"
            R"("operation":"put","key":"a/\"b\"","branch":"main","detail":"line\nbreak é",)"
            R"("ok":false,"error":"refused"})");
}

// read(json()) must give back an equal event both when every field is set and when only the
// required ones are. This relies on Event's equality covering every field, time included.
TEST(EventRead, ReadsBackWhatItWrites) {
  Event full = full_event();
  EXPECT_EQ(Event::read(full.json()), full);
  Event bare = Event::about("zed", std::nullopt);
  EXPECT_EQ(Event::read(bare.json()), bare);
}

// Each case says whether Event::read accepts the text. schema is required and must fit in 32
// unsigned bits: 4294967295 is read, while 4294967296 and -1 are refused. Unknown keys of any type
// are skipped, a repeated field name is refused, wrong types and a null required field are
// refused, and trailing text fails. The array form needs exactly 12 items with ok a boolean. Empty
// text, bare scalars and 200-deep nesting fail.
TEST(EventRead, TableOfInputs) {
  const std::string nulls7 = "null,null,null,null,null,null";
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"time":"t","kind":"k","client":"c","ok":true})", false},  // no schema
      {R"({"schema":1,"time":"t","kind":"k","client":"c","ok":true,"extra":{"x":[1]}})", true},
      {R"({"schema":1,"time":"t","kind":"k","client":"c","ok":true,"Schema":"x"})", true},
      {R"({"schema":1,"time":"t","kind":"k","client":"c","ok":true,"ok":true})", false},
      {R"({"schema":1,"time":"t","kind":"k","client":"c","ok":true,"key":"a","key":null})", false},
      // Only field names are checked for repeats; other names are skipped however often.
      {R"({"schema":1,"time":"t","kind":"k","client":"c","ok":true,"x":1,"x":2})", true},
      {R"({"schema":1,"time":"t","kind":"k","client":"c","ok":"yes"})", false},
      {R"({"schema":1,"time":"t","kind":"k","client":null,"ok":true})", false},
      {R"({"schema":1,"time":"t","kind":"k","client":"c","ok":true,"branch":3})", false},
      {R"({"schema":4294967295,"time":"t","kind":"k","client":"c","ok":true})", true},
      {R"({"schema":4294967296,"time":"t","kind":"k","client":"c","ok":true})", false},
      {R"({"schema":-1,"time":"t","kind":"k","client":"c","ok":true})", false},
      {R"({"schema":1,"time":"t","kind":"k","client":"c","ok":true} x)", false},
      {R"([1,"t","k","c",null,null,null,null,null,null,true,null])", true},
      {R"([1,"t","k","c",null,null,null,null,null,null,true])", false},
      {R"([1,"t","k","c",null,null,null,null,null,null,true,null,null])", false},
      {R"([1,"t","k","c",null,null,null,null,null,null,null,null])", false},  // ok null
      {R"([])", false},
      {R"("an event")", false},
      {"", false},
      {"null", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Event::read(c.text).has_value(), c.reads) << c.text;

  // In the array form, positions follow the JSON field order: schema, time, kind, client,
  // client_id, namespace, operation, key, branch, detail, ok, error. Here namespace, key and
  // detail are null and read back as absent. A schema of 7 is accepted, so read does not insist on
  // 1.
  auto array = Event::read(R"([7,"t","k","c","id",null,"op",null,"b",null,false,"e"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->schema, 7u);
  EXPECT_EQ(array->client_id, "id");
  EXPECT_FALSE(array->namespace_);
  EXPECT_EQ(array->operation, "op");
  EXPECT_EQ(array->branch, "b");
  EXPECT_FALSE(array->ok);
  EXPECT_EQ(array->error, "e");

  // An explicit null for an optional field reads as absent, and writing the event back leaves the
  // key out instead of writing null.
  auto nulls = Event::read(R"({"schema":1,"time":"t","kind":"k","client":"c","ok":true,"key":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->key);
  EXPECT_EQ(nulls->json().find("null"), std::string::npos);
}

// Ids start at 1 and rise with each join, and the id 1, once left, is not given out again: the
// next join gets 3. connected() reports the display name, so "codex-mcp-client" is listed under
// the name the table maps it to.
TEST(Events, IdsAreFreshAndTheTableKeepsJoinOrder) {
  Events bus;
  EXPECT_EQ(bus.joined("claude-code", "shop"), 1u);
  EXPECT_EQ(bus.joined("zed", "blog"), 2u);
  bus.left(1);
  EXPECT_EQ(bus.joined("codex-mcp-client", "shop"), 3u);
  EXPECT_EQ(bus.connected(), (std::vector<Connected>{{"zed", "blog"}, {"Codex CLI", "shop"}}));
}

// Removing the middle id leaves the other two listed in the order their ids were issued.
TEST(Events, ConnectedListsRemainingClientsInIdOrder) {
  Events bus;
  bus.joined("a", "n1");
  bus.joined("b", "n2");
  bus.joined("c", "n3");
  bus.left(2);
  EXPECT_EQ(bus.connected(), (std::vector<Connected>{{"a", "n1"}, {"c", "n3"}}));
}

// The subscription is made before the join so that it sees the connected event. try_next returns
// at once with a state, never waiting.
TEST(Events, JoinAndLeavePublishTheirEvents) {
  Events bus;
  Subscription sub = bus.subscribe();
  const std::uint64_t id = bus.joined("claude-code", "shop");

  auto joined = sub.try_next();
  ASSERT_EQ(joined.state, State::event);
  const Event& c = joined.event->event;
  EXPECT_EQ(c.kind, "connected");
  EXPECT_EQ(c.client, "Claude Code");
  EXPECT_EQ(c.client_id, "claude-code");
  EXPECT_EQ(c.namespace_, "shop");
  EXPECT_TRUE(c.ok);

  // Leaving with an id that was never issued, or one already removed, publishes nothing. Only one
  // disconnected event arrives, and the queue is then empty.
  bus.left(99);  // never issued
  bus.left(id);
  bus.left(id);  // already gone
  auto left = sub.try_next();
  ASSERT_EQ(left.state, State::event);
  const Event& d = left.event->event;
  EXPECT_EQ(d.kind, "disconnected");
  EXPECT_EQ(d.client, "Claude Code");
  // The disconnected event carries the display name and namespace from the table but, unlike the
  // connected one, no client_id.
  EXPECT_FALSE(d.client_id);
  EXPECT_EQ(d.namespace_, "shop");
  EXPECT_TRUE(d.ok);
  EXPECT_FALSE(d.time.empty());
  EXPECT_EQ(sub.try_next().state, State::empty);
  EXPECT_TRUE(bus.connected().empty());
}

// append_json appends to the given string, and value() builds a JSON value whose compact form must
// be the same text. Hello writes the clients in the order given and escapes the quote inside a
// name.
TEST(ConnectedAndHello, Json) {
  Connected c{"Claude Code", ""};
  std::string out;
  c.append_json(out);
  EXPECT_EQ(out, R"({"client":"Claude Code","namespace":""})");
  EXPECT_EQ(support::json::compact(c.value()), out);

  EXPECT_EQ((Hello{4242, {}}.json()),
            R"({"schema":1,"kind":"hello","version":"0.3.0","port":4242,"clients":[]})");
  EXPECT_EQ((Hello{1, {{"Zed", "a"}, {"x\"y", "b"}}}.json()),
            R"({"schema":1,"kind":"hello","version":"0.3.0","port":1,"clients":)"
            R"([{"client":"Zed","namespace":"a"},{"client":"x\"y","namespace":"b"}]})");
}

// publish cuts each text field longer than kTextLimit bytes to at most kTextLimit bytes, ending in
// the three-byte ellipsis. detail, at kTextLimit + 1 bytes, becomes kTextLimit - 3 'd's plus the
// ellipsis: exactly kTextLimit. key, at exactly kTextLimit, is left whole.
TEST(Events, LongTextsAreCutOnACharacterBoundary) {
  Events bus;
  Subscription sub = bus.subscribe();
  Event e = Event::about("lorimet-cli", "shop");
  // 10 MB of two-byte characters: the limit falls inside one.
  e.error.emplace();
  for (int i = 0; i < 5'000'000; ++i) *e.error += "é";
  e.key = std::string(kTextLimit, 'k');        // exactly at the limit: kept whole
  e.detail = std::string(kTextLimit + 1, 'd');  // one over: cut
  bus.publish(std::move(e));

  auto got = sub.try_next();
  ASSERT_EQ(got.state, State::event);
  const Event& g = got.event->event;
  // In error the limit falls inside a two-byte é, which is dropped whole. That leaves fewer bytes
  // than the limit, so only an upper bound and valid UTF-8 are checked.
  EXPECT_LE(g.error->size(), kTextLimit);
  EXPECT_TRUE(g.error->ends_with("é…"));
  EXPECT_TRUE(support::unicode::valid_utf8(*g.error));
  EXPECT_EQ(g.key->size(), kTextLimit);
  EXPECT_EQ(*g.detail, std::string(kTextLimit - 3, 'd') + "…");
  // The subscriber also gets a ready-rendered json string, and it must be the rendering of the cut
  // event, not the original.
  EXPECT_EQ(got.event->json, g.json());

  // The connected-clients table keeps its names bounded too.
  const std::string huge(100'000, 'n');
  // joined cuts the client and namespace as well. These names are plain ASCII, so each is left at
  // exactly kTextLimit bytes.
  bus.joined(huge, huge);
  auto listed = bus.connected();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].client.size(), kTextLimit);
  EXPECT_EQ(listed[0].namespace_.size(), kTextLimit);
}

}  // namespace
}  // namespace lorimet::events
