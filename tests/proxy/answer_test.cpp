// Reading the message of an MCP answer: a JSON body or an event stream, and settling an event
// stream as its bytes arrive.
#include "app/proxy/answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/json.hpp"

namespace {

using lorimet::proxy::AnswerScan;
using lorimet::proxy::parse_message;
using lorimet::support::json::compact;

constexpr const char* kNeither = "the Lorimet daemon answered unexpectedly: the answer was neither JSON nor an event stream: ";
constexpr const char* kBadPayload = "the Lorimet daemon answered unexpectedly: an event-stream payload did not parse: ";
constexpr const char* kNotParsed = "the Lorimet daemon answered unexpectedly: the answer did not parse: ";

struct Case {
  const char* name;
  std::string text;
  // The message as compact JSON, or the start of the failure's display text.
  std::optional<std::string> message;
  std::string failure = {};
};

TEST(ParseMessage, JsonBodiesAndEventStreams) {
  const std::string response = R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})";
  const Case cases[] = {
      {"plain JSON", response, response},
      {"leading spaces then JSON", "  \r\n\t" + response + " \n", response},
      {"leading Unicode white space then JSON", "\u3000\u00a0" + response, response},
      {"JSON that does not parse", "{\"a\":", std::nullopt, kNotParsed},
      {"a repeated member is refused", R"({"a":1,"a":2})", std::nullopt, kNotParsed},
      {"priming event, then the response",
       "id: 0\ndata:\n\nevent: message\ndata: " + response + "\n\n", response},
      {"carriage returns dropped", "data: " + response + "\r\n\r\n", response},
      {"two data lines take the first",
       "data: {\"id\":1,\"result\":1}\ndata: {\"id\":1,\"result\":2}\n", R"({"id":1,"result":1})"},
      {"a first payload that is not JSON fails", "data: nope\ndata: " + response + "\n",
       std::nullopt, kBadPayload},
      {"data: with only spaces is passed over", "data:    \t \ndata: " + response + "\n", response},
      {"a space before data: is no data line", " data: " + response + "\n", std::nullopt,
       kNeither},
      {"data without a colon is no data line", "data " + response + "\n", std::nullopt, kNeither},
      {"a last line without a line feed counts", "event: message\ndata: " + response, response},
      {"[ takes the event-stream path", "[1,2]", std::nullopt, std::string(kNeither) + "[1,2]"},
      {"an empty answer", "", std::nullopt, kNeither},
      {"a notification before the response",
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\ndata: " +
           response + "\n\n",
       response},
      {"a request before the response",
       "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\ndata: " + response + "\n",
       response},
      {"an error is a response",
       "data: 5\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":1,\"message\":\"m\"}}\n",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"m"}})"},
      {"no response: the first message",
       "data: {\"method\":\"a\"}\ndata: {\"method\":\"b\"}\n", R"({"method":"a"})"},
      {"a bad payload after a notification fails",
       "data: {\"method\":\"a\"}\ndata: {oops\ndata: " + response + "\n", std::nullopt,
       kBadPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_message(c.text);
    if (c.message) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(compact(*got), *c.message);
    } else {
      ASSERT_FALSE(got.has_value()) << compact(*got);
      EXPECT_TRUE(got.error().display().starts_with(c.failure)) << got.error().display();
    }
    // A scan of the same bytes keeps what settled it: the message parse_message reads from the
    // settled prefix, handed over once.
    AnswerScan scan;
    const auto at = scan.settled(c.text);
    auto kept = scan.take();
    EXPECT_EQ(kept.has_value(), at.has_value());
    if (!at || !kept) continue;
    auto again = parse_message(std::string_view(c.text).substr(0, *at));
    ASSERT_EQ(kept->has_value(), again.has_value());
    if (again)
      EXPECT_EQ(compact(**kept), compact(*again));
    else
      EXPECT_EQ(kept->error().display(), again.error().display());
    EXPECT_FALSE(scan.take().has_value());
  }
}

TEST(ParseMessage, TheExcerptIsTwoHundredCharactersNotBytes) {
  // 300 three-byte characters: the excerpt keeps 200 of them whole (600 bytes).
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\u20ac";
  auto got = parse_message(text);
  ASSERT_FALSE(got.has_value());
  std::string shown;
  for (int i = 0; i < 200; ++i) shown += "\u20ac";
  EXPECT_EQ(got.error().display(), kNeither + shown);
  // The excerpt is of the whole text, untrimmed.
  auto padded = parse_message("  x");
  ASSERT_FALSE(padded.has_value());
  EXPECT_EQ(padded.error().display(), std::string(kNeither) + "  x");
}

// Bytes fed one at a time settle at the end of the line that holds the response, and not
// before; the prefix they settle gives the same message as the whole text.
TEST(AnswerScan, SettlesAtTheResponseLine) {
  const std::string head = "id: 0\ndata:\n\ndata: {\"method\":\"n\"}\n\n";
  const std::string line = "data: {\"id\":2,\"result\":null}\r\n";
  const std::string text = head + line + "\ndata: more\n";
  AnswerScan scan;
  std::optional<std::size_t> at;
  std::size_t fed = 0;
  while (!at && fed < text.size()) at = scan.settled(std::string_view(text).substr(0, ++fed));
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, head.size() + line.size());
  EXPECT_EQ(fed, *at);
  auto got = parse_message(text.substr(0, *at));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(compact(*got), R"({"id":2,"result":null})");
}

TEST(AnswerScan, BadPayloadsSettleJsonBodiesNever) {
  {
    AnswerScan scan;
    EXPECT_EQ(scan.settled("data: {nope\nrest"), std::optional<std::size_t>(12));
  }
  {
    AnswerScan scan;
    // White space alone decides nothing; then "{" takes the JSON path, which only the end
    // of the body settles, line feeds or not.
    EXPECT_EQ(scan.settled("  \n"), std::nullopt);
    EXPECT_EQ(scan.settled("  \n{\"result\":1}\ndata: {\"result\":2}\n"), std::nullopt);
  }
  {
    AnswerScan scan;
    // The first byte of a three-byte white space character decides nothing yet.
    EXPECT_EQ(scan.settled("\xe3"), std::nullopt);
    const std::string body = "\xe3\x80\x80\ndata: {\"result\":1}\n";
    EXPECT_EQ(scan.settled(body), std::optional<std::size_t>(body.size()));
  }
}

}  // namespace
