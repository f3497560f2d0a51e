/*
 * Checks how event() renders one events::Event as a single line under a style::Style. Each line
 * starts with the clock time of the event's timestamp. Connect and disconnect events then give a
 * marker, the client and, on connect only, the project. Other events give a padded client cell, a
 * padded operation cell, then the key, detail, branch or failure text. The fixture pins the time
 * zone and builds events from one fixed timestamp, and later tests cover colour roles and the
 * escaping of control bytes on a terminal.
 */
#include "app/render/event.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace lorimet::render {
namespace {

class EventLine : public ::testing::Test {
 protected:
  // TZ is set to UTC, with overwrite 1, so any conversion to local time turns the fixed timestamp
  // into 09:30:15 whatever the machine's own zone is.
  void SetUp() override { ::setenv("TZ", "UTC", 1); }

  // Every event gets the same timestamp; the expected lines show only hours, minutes and seconds,
  // so the milliseconds are dropped.
  static events::Event ev(std::string kind, std::string client) {
    events::Event e;
    e.time = "2024-05-01T09:30:15.042Z";
    e.kind = std::move(kind);
    e.client = std::move(client);
    return e;
  }
  // A default Style with only unicode chosen. unicode picks "●"/"○" over "*"/"o", and the colour
  // test relies on this style producing no escape bytes.
  static style::Style plain(bool unicode = true) {
    style::Style s;
    s.unicode = unicode;
    return s;
  }
};

TEST_F(EventLine, ConnectAndDisconnect) {
  auto c = ev("connected", "Claude Code");
  EXPECT_EQ(event(c, plain()), "09:30:15  ● Claude Code connected");
  EXPECT_EQ(event(c, plain(false)), "09:30:15  * Claude Code connected");
  c.namespace_ = "shop";
  EXPECT_EQ(event(c, plain()), "09:30:15  ● Claude Code connected  project shop");
  auto d = ev("disconnected", "Claude Code");
  d.namespace_ = "shop";
  // The disconnect line leaves the project out even though namespace_ is set, unlike the connect
  // line above.
  EXPECT_EQ(event(d, plain()), "09:30:15  ○ Claude Code disconnected");
  EXPECT_EQ(event(d, plain(false)), "09:30:15  o Claude Code disconnected");
}

TEST_F(EventLine, OperationCells) {
  struct Case {
    const char* what;
    events::Event e;
    std::string line;
  };
  auto op = [](std::string client, std::optional<std::string> operation) {
    auto e = ev("operation", std::move(client));
    e.operation = std::move(operation);
    return e;
  };
  // Takes a pointer to a string member, so one helper can fill key, detail or branch.
  auto with = [](events::Event e, auto field, std::string v) {
    e.*field = std::move(v);
    return e;
  };
  auto failed = [](events::Event e, std::optional<std::string> error) {
    e.ok = false;
    e.error = std::move(error);
    return e;
  };
  // The client cell is padded to 14 bytes plus two blanks, and the operation cell to 9 characters.
  // The key, detail, "on <branch>" and failure text follow, each after two blanks. Padding counts
  // bytes: "Zöë" is 5 bytes, so it gets 11 blanks to reach 16, not 13. With nothing after the
  // operation its padding stays, giving trailing blanks. Longer cells are not cut, only followed
  // by the two blanks.
  const Case cases[] = {
      {"plain put", with(op("Cline", "put"), &events::Event::key, "shop:a"),
       "09:30:15  Cline           put        shop:a"},
      {"no operation", op("Cline", std::nullopt), "09:30:15  Cline           ?        "},
      {"14-byte client", op("Fourteen bytes", "get"), "09:30:15  Fourteen bytes  get      "},
      {"longer client", op("A much longer name", "get"), "09:30:15  A much longer name  get      "},
      {"non-ASCII client padded by bytes", op("Zöë", "get"), "09:30:15  Zöë           get      "},
      {"operation of 9 or more", op("x", "maintenance"), "09:30:15  x               maintenance"},
      {"detail and branch",
       with(with(op("x", "get"), &events::Event::detail, "fresh"), &events::Event::branch, "dev"),
       "09:30:15  x               get        fresh  on dev"},
      {"failure without error", failed(op("x", "put"), std::nullopt),
       "09:30:15  x               put        failed: unknown error"},
      {"failure with error", failed(op("x", "put"), "no such branch: y"),
       "09:30:15  x               put        failed: no such branch: y"},
      {"another kind looks like an operation", op("x", "put"), "09:30:15  x               put      "},
  };
  for (const Case& c : cases) EXPECT_EQ(event(c.e, plain()), c.line) << c.what;
  auto odd_time = op("x", "get");
  odd_time.time = "yesterday";
  // A time that cannot be read is shown as given in place of the clock.
  EXPECT_EQ(event(odd_time, plain()), "yesterday  x               get      ");
}

TEST_F(EventLine, ColourRolesAndNoEscapeWithColourOff) {
  style::Style on;
  on.color = true;
  auto e = ev("operation", "x");
  e.operation = "merge";
  e.detail = "stale";
  const std::string line = event(e, on);
  // The operation cell's padding comes after the reset, so the escape bytes do not count toward
  // its width of 9.
  EXPECT_NE(line.find("\x1b[38;2;61;220;151mmerge\x1b[0m    "), std::string::npos);  // accent, padded after reset
  EXPECT_NE(line.find("\x1b[38;2;232;163;61mstale\x1b[0m"), std::string::npos);     // warn
  e.operation = "discard";
  EXPECT_NE(event(e, on).find("\x1b[38;2;232;163;61mdiscard"), std::string::npos);
  e.operation = "get";
  e.detail = "other";
  EXPECT_NE(event(e, on).find("\x1b[38;2;158;179;194mget"), std::string::npos);
  EXPECT_NE(event(e, on).find("\x1b[38;2;28;114;147mother"), std::string::npos);
  // The connect and disconnect lines wrap the client in different sequences; each is checked as a
  // whole, reset included.
  auto c = ev("connected", "Ann");
  EXPECT_NE(event(c, on).find("\x1b[1;38;2;158;179;194mAnn\x1b[0m"), std::string::npos);
  auto d = ev("disconnected", "Ann");
  EXPECT_NE(event(d, on).find("\x1b[38;2;158;179;194mAnn\x1b[0m"), std::string::npos);
  // With colour off, none of the three events may put an escape byte into its line.
  for (const auto& x : {e, c, d}) EXPECT_EQ(event(x, plain()).find('\x1b'), std::string::npos);
}

TEST_F(EventLine, ControlCharactersFromClientsAreShownNotObeyed) {
  style::Style tty = plain();
  tty.terminal = true;
  auto e = ev("connected", "evil\x1b]0;pwned\x07");
  e.namespace_ = "a\x1b[2Jb";
  EXPECT_EQ(event(e, tty), "09:30:15  ● evil\\u{1b}]0;pwned\\u{7} connected  project a\\u{1b}[2Jb");
  auto op = ev("operation", "x");
  op.operation = "put";
  op.key = "k\n";
  op.ok = false;
  op.error = "bad\x1b[31m";
  EXPECT_EQ(event(op, tty), "09:30:15  x               put        k\\u{a}  failed: bad\\u{1b}[31m");
}

}  // namespace
}  // namespace lorimet::render
