// `run_doctor` and its flag query against a scripted daemon: what the flags summary counts, the
// request it sends, and every way the daemon can fail to give a count, each of which leaves the
// flags out and still prints the whole report. Standard output is caught in a file per call.
#include "app/run/doctor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/persist/lock.hpp"
#include "support/json_read.hpp"
#include "tests/clients/init/private_home.hpp"
#include "tests/common/fake_http.hpp"
#include "tests/common/scoped_env.hpp"

namespace lorimet::run::doctor_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorimet_test::FakeConn;
using lorimet_test::FakeHttpServer;
using lorimet_test::http_answer;
using support::json::Value;

Value parse(std::string_view text) {
  auto v = support::json_read::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(DoctorFlags, CountsTheAnswersFlagsList) {
  struct Row {
    std::string_view answer;
    std::uint64_t count;
  };
  const Row rows[] = {
      {R"({"json": {"flags": [{"key": "a"}, {"key": "b"}]}})", 2},
      {R"({"json": {"flags": []}})", 0},
      {R"({"json": {"flags": "two"}})", 0},
      {R"({"json": {}})", 0},
      {R"({"json": [1, 2]})", 0},
      {R"({"text": "x"})", 0},
      {R"([1, 2, 3])", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    const Value summary = doctor_flags("shop", parse(row.answer));
    EXPECT_EQ(support::json::compact(summary),
              R"({"namespace":"shop","count":)" + std::to_string(row.count) + "}");
  }
}

class RunDoctor : public lorimet_test::PrivateHome {
 public:
  void SetUp() override {
    PrivateHome::SetUp();
    data_ = dir_ / "data";
    fs::create_directories(data_);
    globals_.data_dir = data_.native();
  }

  // What `run_doctor` wrote, and its result.
  std::pair<std::string, std::expected<void, std::string>> doctor(bool verbose,
                                                                  std::chrono::milliseconds limit) {
    EXPECT_TRUE(ready());
    const fs::path file = dir_ / "stdout";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
    std::expected<void, std::string> result;
    {
      support::stdout_lock::Locked out;
      result = run_doctor(out, globals_, verbose, style::Style{}, limit);
    }
    ::dup2(saved, 1);
    ::close(saved);
    return {lorimet_test::slurp(file), std::move(result)};
  }

  // Holds the data directory as a daemon would, serving on `port` with `token`.
  void own(std::optional<std::uint16_t> port, std::optional<std::string> token = "tok") {
    auto lock = persist::lock::DirLock::acquire(data_);
    ASSERT_TRUE(lock) << lock.error().message();
    persist::lock::Endpoint e = persist::lock::Endpoint::for_this_process();
    e.port = port;
    e.token = std::move(token);
    ASSERT_TRUE(lock->publish(e));
    lock_.emplace(std::move(*lock));
  }

  fs::path data_;
  cli::GlobalArgs globals_;
  lorimet::testing::ScopedEnv ns_{"LORIMET_NAMESPACE", "shop"};
  lorimet::testing::ScopedEnv data_env_{"LORIMET_DATA_DIR", std::nullopt};
  std::optional<persist::lock::DirLock> lock_;
};

constexpr std::string_view kFlagsBlock = "\nFlags\n  shop  2 worth a look; `lorimet flags` lists them\n";
constexpr std::string_view kHint = "\n`lorimet doctor --verbose` has the full report.\n";

TEST_F(RunDoctor, ADaemonThatAnswersGivesTheCount) {
  const std::string body = R"({"json": {"flags": [{"key": "a"}, {"key": "b"}]}})";
  FakeHttpServer server(FakeHttpServer::answer(http_answer(200, "OK", body)));
  own(server.port());
  globals_.branch = "feature";

  auto [text, result] = doctor(false, 10s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(text.ends_with(std::string(kFlagsBlock) + std::string(kHint))) << text;
  // The flags, then the stats (whose `unsaved` this answer lacks).
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(server.requests()[1].ends_with(
      R"({"branch":"feature","command":{"Stats":{"project":null}},"namespace":null})"))
      << server.requests()[1];
  const std::string request = server.requests()[0];
  EXPECT_TRUE(request.starts_with("POST /cli HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nauthorization: Bearer tok\r\n"), std::string::npos) << request;
  // What `lorimet flags` sends, with the project's namespace beside it.
  EXPECT_TRUE(request.ends_with(
      R"({"branch":"feature","command":{"Flags":{"namespace":null}},"namespace":"shop"})"))
      << request;
}

TEST_F(RunDoctor, FlagsInEveryForm) {
  const std::string body = R"({"json": {"flags": [{"key": "a"}, {"key": "b"}]}})";
  FakeHttpServer server([&body](FakeConn& c) {
    while (c.read_request()) c.send(http_answer(200, "OK", body));
  });
  own(server.port());

  auto [verbose, r1] = doctor(true, 10s);
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_TRUE(verbose.ends_with(kFlagsBlock)) << verbose;
  EXPECT_NE(verbose.find("\nPersistence\n"), std::string::npos);

  globals_.json = true;
  auto [json, r2] = doctor(false, 10s);
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_TRUE(json.ends_with(R"(,"flags":{"namespace":"shop","count":2}})"
                             "\n"))
      << json;
  EXPECT_EQ(json.find('\n'), json.size() - 1);
}

// No daemon, one without a port or token, one that answers otherwise than 200 or never: the
// report without flags, status 0. The daemon that never answers is given up on at the limit.
TEST_F(RunDoctor, NoCountWithoutAnAnswer) {
  {
    auto [text, result] = doctor(false, 10s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(text.find("\nFlags\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\n`lorimet doctor --verbose` has the full report.\n")) << text;
  }
  struct Case {
    std::string name;
    FakeHttpServer::Script script;
    bool port = true;
    std::optional<std::string> token = "tok";
  };
  const auto silent = [](FakeConn& c) {
    if (c.read_request()) c.wait_closed();
  };
  const std::vector<Case> cases = {
      {"no port", FakeHttpServer::answer(http_answer(200, "OK", "{}")), false},
      {"no token", FakeHttpServer::answer(http_answer(200, "OK", "{}")), true, std::nullopt},
      {"status 500",
       FakeHttpServer::answer(http_answer(500, "Internal Server Error", R"({"json": {"flags": [1]}})"))},
      {"a body that is not JSON", FakeHttpServer::answer(http_answer(200, "OK", "flags: 1"))},
      {"never answers", silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(c.script);
    own(c.port ? std::optional<std::uint16_t>(server.port()) : std::nullopt, c.token);
    const auto started = std::chrono::steady_clock::now();
    auto [text, result] = doctor(false, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // only a hang takes that long
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(text.find("\nFlags\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(kHint)) << text;
    lock_.reset();
    fs::remove(data_ / "lorimet.endpoint");
  }
}

// A daemon that died left its endpoint: doctor removes it and sends nothing.
TEST_F(RunDoctor, ALeftOverEndpointIsRemoved) {
  FakeHttpServer server(FakeHttpServer::answer(http_answer(200, "OK", "{}")));
  own(server.port());
  const std::string endpoint = lorimet_test::slurp(data_ / "lorimet.endpoint");
  lock_.reset();  // a daemon that died frees the lock but leaves its endpoint behind
  lorimet_test::spit(data_ / "lorimet.endpoint", endpoint);
  auto [text, result] = doctor(false, 10s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(fs::exists(data_ / "lorimet.endpoint"));
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(text.find("\nFlags\n"), std::string::npos);
}

}  // namespace
}  // namespace lorimet::run::doctor_test
