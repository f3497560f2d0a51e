// The tool session record: defaults, setters, the joined and left announcements, the namespace
// argument and session ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/tools/session.hpp"
#include "support/json_read.hpp"
#include "tests/common/published.hpp"

namespace lorimet::tools::dispatch {
namespace {

using support::json::Value;

// Checks the Session record that tools run in: what a new session holds, how writer names and
// session ids are trimmed and cut, and the connected and disconnected events it publishes. It also
// covers how the namespace argument is read, where counters land, and how ids are made when no
// randomness is available. A session holds a branch, a namespace, an optional writer, an optional
// event bus and a pointer to shared state. who() pairs the writer, or "unknown client", with the
// session id. repeat and lower_hex build and check strings for the length and format assertions.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

bool lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A created session takes the db's starting branch and the default namespace. Its id is 32
// lowercase hex characters and differs from session to session.
TEST(Session, NewSession) {
  auto db = lorimet::core::db::Db::build("trunk");
  auto s = Session::create(db);
  EXPECT_EQ(s->branch(), "trunk");
  EXPECT_EQ(s->namespace_(), "default");
  EXPECT_EQ(s->writer(), std::nullopt);
  EXPECT_EQ(s->root, std::nullopt);
  EXPECT_EQ(s->events, nullptr);
  ASSERT_NE(s->shared, nullptr);
  const auto [name, id] = s->who();
  EXPECT_EQ(name, "unknown client");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(lower_hex(id)) << id;
  EXPECT_NE(Session::create(db)->who().second, id);
  // Every session starts with its own in-memory shared state.
  EXPECT_NE(Session::create(db)->shared, s->shared);

  EXPECT_EQ(Session::in_namespace(db, "shop")->namespace_(), "shop");
  // set_branch stores any name without consulting the db.
  s->set_branch("not checked");
  EXPECT_EQ(s->branch(), "not checked");
}

// Trimming also removes Unicode spaces such as the ideographic and no-break spaces, and a value
// that trims to nothing is ignored, keeping the previous writer. Writers are cut to 128
// characters, not bytes: 128 é, which are 256 bytes, stay whole, and 130 four-byte emoji keep 128.
TEST(Session, WriterAndSessionIdAreTrimmedAndCut) {
  auto s = Session::create(lorimet::core::db::Db::build("main"));
  s->set_writer("  \u3000claude code\t ");
  EXPECT_EQ(s->writer(), "claude code");
  s->set_writer(" \u00a0\n ");
  EXPECT_EQ(s->writer(), "claude code");
  s->set_writer(repeat("w", 200));
  EXPECT_EQ(s->writer(), repeat("w", 128));
  s->set_writer(repeat("é", 128));
  EXPECT_EQ(s->writer(), repeat("é", 128));
  // Cut on a character boundary: 129 two-byte characters keep 128 whole ones.
  s->set_writer(repeat("é", 129));
  EXPECT_EQ(s->writer(), repeat("é", 128));
  s->set_writer(repeat("😀", 130));
  EXPECT_EQ(s->writer(), repeat("😀", 128));
  EXPECT_EQ(s->who().first, repeat("😀", 128));

  // Ids are cut at 64 characters, so 100 "i" keep 64, and 65 two-byte "ж" keep 64 characters,
  // which are 128 bytes.
  s->set_session_id(repeat("i", 100));
  EXPECT_EQ(s->who().second, repeat("i", 64));
  s->set_session_id("   ");
  EXPECT_EQ(s->who().second, repeat("i", 64));
  s->set_session_id(repeat("ж", 65));
  EXPECT_EQ(s->who().second, repeat("ж", 64));
  s->set_session_id(" cli ");
  EXPECT_EQ(s->who().second, "cli");
}

// announce publishes connected once however often it is called, and adds the session to the bus's
// connected list. Destroying the session at the closing brace publishes disconnected and removes
// it from the list.
TEST(Session, AnnounceOnceAndLeave) {
  auto bus = std::make_shared<events::Events>();
  auto sub = bus->subscribe();
  {
    auto s = Session::create(lorimet::core::db::Db::build("main"));
    s->events = bus;
    s->set_writer("claude-code");
    s->set_namespace("shop");
    s->announce();
    s->announce();
    auto got = lorimet_test::published(sub);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "connected");
    EXPECT_EQ(got[0].namespace_, "shop");
    ASSERT_EQ(bus->connected().size(), 1u);
    EXPECT_EQ(bus->connected()[0].namespace_, "shop");
  }
  auto got = lorimet_test::published(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "disconnected");
  EXPECT_TRUE(bus->connected().empty());

  // Announced without a hook: nothing now, nothing when it goes.
  { Session::create(lorimet::core::db::Db::build("main"))->announce(); }
  // With a hook but never announced: nothing either.
  {
    auto s = Session::create(lorimet::core::db::Db::build("main"));
    s->events = bus;
  }
  EXPECT_TRUE(lorimet_test::published(sub).empty());
}

// namespace_arg falls back to the session's namespace when the member is missing or null.
// Otherwise the value must be a non-empty string made only of lowercase letters, digits, ".", "_"
// and "-".
TEST(Session, NamespaceArgument) {
  auto s = Session::in_namespace(lorimet::core::db::Db::build("main"), "home");
  struct Case {
    const char* args;
    const char* want;  // the namespace, or the error text after "!"
  };
  const Case cases[] = {
      {R"({})", "home"},
      {R"({"namespace":null})", "home"},
      {R"({"namespace":"shop"})", "shop"},
      {R"({"namespace":"Shop"})",
       "!`namespace` `Shop` is not usable: only lowercase letters, digits, `.`, `_` and `-` are "
       "allowed"},
      {R"({"namespace":"my shop"})",
       "!`namespace` `my shop` is not usable: only lowercase letters, digits, `.`, `_` and `-` "
       "are allowed"},
      {R"({"namespace":""})", "!`namespace` `` is not usable: it is empty"},
      {R"({"namespace":7})", "!`namespace` must be a string, got 7"},
      {R"({"namespace":["a"]})", "!`namespace` must be a string, got [\"a\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = s->namespace_arg(*support::json_read::parse(c.args));
    const std::string_view want = c.want;
    if (want.starts_with("!")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, want);
    }
  }
}

// Each count goes to the session's namespace and the writer current at that moment, so the first
// lands under "unknown client" and the second under the writer set after it.
TEST(Session, CountsGoToItsOwnNamespaceAndClient) {
  auto s = Session::in_namespace(lorimet::core::db::Db::build("main"), "home");
  s->count(upkeep::sidecar::Counters{.finds = 1});
  s->set_writer("ann");
  s->count(upkeep::sidecar::Counters{.claims = 2});
  const Value stats = s->shared->sidecar.stats("home");
  EXPECT_EQ(stats["projects"]["home"]["unknown client"]["finds"], 1u);
  EXPECT_EQ(stats["projects"]["home"]["ann"]["claims"], 2u);
}

// Each call to autopilot() takes a fresh handle that is dropped at the end of its statement, and
// the pushed note is still there on the next call.
TEST(Session, AutopilotStateIsHandedOutLocked) {
  auto s = Session::create(lorimet::core::db::Db::build("main"));
  EXPECT_TRUE(s->autopilot()->notes.empty());
  s->autopilot()->notes.push_back("n");
  EXPECT_EQ((*s->autopilot()).notes.size(), 1u);
}

// Runs in a child process: the fallback counter is process-wide and starts at 1.
TEST(SessionId, FallsBackToProcessIdAndCounter) {
  // With the threadsafe style the child is a freshly started process, so the counter there is not
  // affected by anything the parent did.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With entropy failing, an id is the process id as 16 hex digits followed by a 16-digit hex
  // counter, and Session::create draws from the same counter, taking the third value. Once entropy
  // is restored, the id is random again and no longer starts with the pid. All four ids are echoed
  // to stderr for diagnosis, and the exit code carries the verdict.
  EXPECT_EXIT(
      {
        for_tests::fail_entropy(true);
        const std::string pid = fmt::format("{:016x}", static_cast<std::uint64_t>(::getpid()));
        const std::string a = new_session_id();
        const std::string b = new_session_id();
        const std::string c = Session::create(lorimet::core::db::Db::build("main"))->who().second;
        const bool ok = a == pid + "0000000000000001" && b == pid + "0000000000000002" &&
                        c == pid + "0000000000000003";
        for_tests::fail_entropy(false);
        const std::string d = new_session_id();
        const bool random_again = d.size() == 32 && !d.starts_with(pid);
        std::fprintf(stderr, "%s %s %s %s\n", a.c_str(), b.c_str(), c.c_str(), d.c_str());
        std::exit(ok && random_again ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lorimet::tools::dispatch
