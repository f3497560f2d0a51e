// The banner `watch` prints when it connects, byte for byte.
#include "app/run/watch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json_read.hpp"
#include "tests/common/sgr.hpp"

namespace lorimet::run {
namespace {

namespace sgr = lorimet_test::sgr;

// Sets only the three flags under test; every other field keeps its default.
style::Style make(bool unicode, bool color, bool terminal) {
  style::Style s;
  s.unicode = unicode;
  s.color = color;
  s.terminal = terminal;
  return s;
}

TEST(WatchBanner, Table) {
  const std::string esc = "\x1b";
  struct Case {
    const char* name;
    std::string hello;
    style::Style st;
    std::string want;
  };
  // Only none carries a schema member, and both give the same heading, so the banner does not
  // depend on it.
  const std::string none = R"({"schema":1,"kind":"hello","version":"0.3.0","port":4100,"clients":[]})";
  const std::string two =
      R"({"kind":"hello","version":"0.3.0","port":4100,"clients":[{"client":"Claude Code","namespace":"shop"},{"client":"Cursor","namespace":"blog"}]})";
  // The mark is ● with unicode and * without. Colour wraps the mark, the heading and the details
  // separately, while the clients line stays plain. The terminal flag alone changes nothing in
  // these cases. For example, "colour without unicode" has terminal false and is still coloured.
  const Case cases[] = {
      {"unicode, plain", none, make(true, false, true),
       "● daemon connected 127.0.0.1:4100, version 0.3.0, store /d\n"
       "  no clients connected yet\n"},
      {"LANG=C mark", none, make(false, false, true),
       "* daemon connected 127.0.0.1:4100, version 0.3.0, store /d\n"
       "  no clients connected yet\n"},
      {"colour", none, make(true, true, true),
       sgr::accent("●") + " " + sgr::strong("daemon connected") + " " +
           sgr::dim("127.0.0.1:4100, version 0.3.0, store /d") + "\n  " +
           sgr::dim("no clients connected yet") + "\n"},
      {"colour without unicode", none, make(false, true, false),
       sgr::accent("*") + " " + sgr::strong("daemon connected") + " " +
           sgr::dim("127.0.0.1:4100, version 0.3.0, store /d") + "\n  " +
           sgr::dim("no clients connected yet") + "\n"},
      {"two clients joined", two, make(true, false, true),
       "● daemon connected 127.0.0.1:4100, version 0.3.0, store /d\n"
       "  clients connected: Claude Code (shop), Cursor (blog)\n"},
      {"two clients, colour: the clients line stays plain", two, make(true, true, true),
       sgr::accent("●") + " " + sgr::strong("daemon connected") + " " +
           sgr::dim("127.0.0.1:4100, version 0.3.0, store /d") +
           "\n  clients connected: Claude Code (shop), Cursor (blog)\n"},
      {"client with ESC and a line feed, namespace with a C1 control",
       R"({"kind":"hello","version":"0.3.0","port":4100,"clients":[{"client":"ev\u001b[2Jil\nx","namespace":"n\u009bs"}]})",
       make(true, false, true),
       "● daemon connected 127.0.0.1:4100, version 0.3.0, store /d\n"
       "  clients connected: ev\\u{1b}[2Jil\\u{a}x (n\\u{9b}s)\n"},
      {"missing and non-text members", R"({"kind":"hello","version":3,"clients":[{"client":7},"x"]})",
       make(true, false, true),
       "● daemon connected 127.0.0.1:null, version ?, store /d\n"
       "  clients connected: ? (?), ? (?)\n"},
      {"port written as JSON", R"({"kind":"hello","port":"p","version":"0.3.0","clients":{}})",
       make(true, false, false),
       "● daemon connected 127.0.0.1:\"p\", version 0.3.0, store /d\n"
       "  no clients connected yet\n"},
  };
  for (const Case& c : cases) {
    // Each hello is parsed from text, so every case also has to pass the JSON reader.
    auto hello = support::json_read::parse(c.hello);
    ASSERT_TRUE(hello) << c.name;
    EXPECT_EQ(watch_banner(*hello, "/d", c.st), c.want) << c.name;
  }
}

TEST(WatchBanner, StoreShownLossy) {
  auto hello = support::json_read::parse(R"({"kind":"hello","version":"0.3.0","port":1,"clients":[]})");
  ASSERT_TRUE(hello);
  // An invalid byte in the store path becomes the UTF-8 replacement character, EF BF BD, in the
  // output.
  EXPECT_EQ(watch_banner(*hello, std::string("/d\xff"), make(false, false, false)),
            "* daemon connected 127.0.0.1:1, version 0.3.0, store /d\xEF\xBF\xBD\n"
            "  no clients connected yet\n");
}

}  // namespace
}  // namespace lorimet::run
