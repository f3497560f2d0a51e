// Opening a browser: which program LORIMET_BROWSER starts with which arguments, what it refuses,
// that PATH's relative entries are never searched, and that the children are reaped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/brain/opener.hpp"
#include "tests/common/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using lorimet::testing::ScopedEnv;
using Args = std::vector<std::string>;

constexpr std::string_view kAddress = "http://127.0.0.1:41234/brain#t=0123";

// A directory with recorder programs: each writes its arguments (NUL-separated) to
// "<dir>/<its name>.args", then notes one more run in "<dir>/runs". They need no PATH.
struct Recorders {
  fs::path dir;
  Recorders() {
    dir = fs::temp_directory_path() / ("lorimet-opener-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
  }
  ~Recorders() { fs::remove_all(dir); }
  fs::path add(const std::string& name, const fs::path& where) const {
    const fs::path p = where / name;
    std::ofstream(p) << "#!/bin/sh\nout=\"" << (dir / name).string() << ".args\"\n"
                     << "printf '%s\\0' \"$@\" > \"$out.tmp\" && /bin/mv \"$out.tmp\" \"$out\"\n"
                     << "echo run >> \"" << (dir / "runs").string() << "\"\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path add(const std::string& name) const { return add(name, dir); }
  // The arguments `name` was run with, once it has written them (nothing after 10 s).
  std::optional<Args> args_of(const std::string& name, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + within;
    const fs::path p = dir / (name + ".args");
    while (!fs::exists(p)) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    Args out;
    std::string all = s.str(), word;
    for (char c : all) {
      if (c == '\0') {
        out.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return out;
  }
  std::size_t runs() const {
    std::ifstream in(dir / "runs");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

TEST(BrainOpener, WhatRunsWithWhichArguments) {
  Recorders r;
  r.add("xdg-open");
  r.add("rec");
  ScopedEnv path("PATH", r.dir.string());
  const std::string a(kAddress);
  struct Case {
    std::optional<std::string> browser;
    std::string program;  // whose arguments to expect; empty: none runs
    Args args;
    std::string error;    // empty: success
  } cases[] = {
      {std::nullopt, "xdg-open", {a}, ""},
      {"", "xdg-open", {a}, ""},
      {"   \t ", "xdg-open", {a}, ""},
      {"\xff\xfe", "xdg-open", {a}, ""},  // not Unicode: as if unset
      {" none ", "", {}, ""},
      {"rec --flag 'a b'", "rec", {"--flag", "a b", a}, ""},
      {"rec \"x\\\"y\" z", "rec", {"x\"y", "z", a}, ""},
      {"rec 'unclosed", "", {}, "LORIMET_BROWSER could not be parsed: line ends inside an unclosed quote"},
      {"rec \\", "", {}, "LORIMET_BROWSER could not be parsed: line ends with a trailing backslash"},
      // Only the word in lower case means nothing: this is a program's name, and there is none.
      {"None", "", {}, "cannot open a browser (No such file or directory (os error 2)); open the address above yourself"},
      {r.dir.string() + "/rec x", "rec", {"x", a}, ""},
      {r.dir.string() + "/absent", "", {},
       "cannot open a browser (No such file or directory (os error 2)); open the address above yourself"},
  };
  for (const auto& c : cases) {
    for (auto name : {"xdg-open", "rec"}) fs::remove(r.dir / (std::string(name) + ".args"));
    ScopedEnv browser("LORIMET_BROWSER", c.browser);
    const auto got = lorimet::brain::open_in_browser(kAddress);
    const std::string what = c.browser.value_or("(unset)");
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << what << ": " << got.error();
    } else {
      EXPECT_EQ(got, std::unexpected(c.error)) << what;
    }
    if (!c.program.empty()) {
      EXPECT_EQ(r.args_of(c.program), c.args) << what;
    }
  }
  // "none" and the refusals started nothing at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.runs(), 7u);
}

TEST(BrainOpener, NeverRunsAProgramFromTheWorkingDirectory) {
  Recorders r;
  const fs::path here = r.dir / "checkout";
  fs::create_directories(here);
  r.add("xdg-open", here);
  const auto before = fs::current_path();
  fs::current_path(here);
  for (auto p : {"::", "", ".:bin", "::."}) {
    ScopedEnv path("PATH", std::string(p));
    ScopedEnv browser("LORIMET_BROWSER", std::nullopt);
    EXPECT_EQ(lorimet::brain::open_in_browser(kAddress),
              std::unexpected(std::string("cannot open a browser (No such file or directory (os error 2)); open the "
                                          "address above yourself")))
        << p;
  }
  fs::current_path(before);
  EXPECT_EQ(r.args_of("xdg-open", std::chrono::milliseconds(200)), std::nullopt);
}

// Our children: those that have ended and not been reaped, or all of them.
std::size_t children(bool zombies_only = false) {
  std::size_t n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::ifstream in(p.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if ((!zombies_only || state == "Z") && ppid == me) ++n;
  }
  return n;
}
std::size_t zombies() { return children(true); }

// An opener's own verdict: given time to end, a failing status or a signal is a failure to
// open; one still running when the time is up is left to run, and reaped when it ends.
TEST(BrainOpener, WaitsForTheOpenersVerdict) {
  Recorders r;
  const auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = r.dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  const std::string fails = script("fails", "echo no method available >&2; exit 3");
  const std::string killed = script("killed", "kill -9 $$");
  const std::string slow = script("slow", "exec sleep 1");
  const std::string fine = r.add("rec").string();
  using std::chrono::milliseconds;
  struct Case {
    std::string browser;
    milliseconds verdict;
    std::string error;  // empty: success
  } cases[] = {
      {fails, milliseconds(20'000),
       "cannot open a browser (" + fails + " exited with status 3); open the address above yourself"},
      {killed, milliseconds(20'000),
       "cannot open a browser (" + killed + " was ended by signal 9); open the address above yourself"},
      {fine, milliseconds(20'000), ""},
      {slow, milliseconds(50), ""},
      // Without a wait nothing is known but that it started.
      {fails, milliseconds(0), ""},
  };
  for (const auto& c : cases) {
    ScopedEnv browser("LORIMET_BROWSER", c.browser);
    const auto got = lorimet::brain::open_in_browser(kAddress, c.verdict);
    if (c.error.empty())
      EXPECT_TRUE(got.has_value()) << c.browser << ": " << got.error();
    else
      EXPECT_EQ(got, std::unexpected(c.error)) << c.browser;
  }
  // The one left to run is reaped as it ends: then no child of ours is left, running or not.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (children() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(children(), 0u);
}

TEST(BrainOpener, EveryChildIsReapedAsItEnds) {
  Recorders r;
  r.add("rec");
  ScopedEnv path("PATH", r.dir.string());
  ScopedEnv browser("LORIMET_BROWSER", "rec");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(lorimet::brain::open_in_browser(kAddress));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((r.runs() < 20 || zombies() > 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.runs(), 20u);
  EXPECT_EQ(zombies(), 0u);
}

}  // namespace
