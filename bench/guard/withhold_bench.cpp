// What the hook spends withholding credentials from one step's record: the command, the check
// command and the step's last line of output go through `withhold` (what autopilot keeps of a
// step), over a mix of everyday commands and commands that carry a credential (some that only
// their context tells); beside it in the same run, the compiled-in rules alone over the same
// texts, and one long line of output (4 KiB) as a failing build prints.
//
// What a put's guard spends on a value of 1 KiB and 64 KiB made of memory notes that hold no
// credential (what nearly every put is): the key and the value checked (`check_all`), beside the
// compiled-in rules alone over the same fields; and 1 KiB of notes that all speak of credentials.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/guard/secrets.hpp"
#include "bench/guard/memory_values.hpp"

namespace {

using lorimet::guard::secrets::Allow;
using lorimet::guard::secrets::check_against;
using lorimet::guard::secrets::check_all;
using lorimet::guard::secrets::Field;
using lorimet::guard::secrets::rules;
using lorimet::guard::secrets::withhold;

struct Step {
  std::string command, check_command, last_line;
};

const std::vector<Step>& steps() {
  static const std::vector<Step> out = {
      {"rm -rf build && cmake -S . -B build -G Ninja && ninja -C build", "make test",
       "[412/412] Linking CXX executable tests/core_tests"},
      {"git push --force origin feature/JIRA-1234-add-login-page", "npm test",
       "FAIL tests/auth/test_token.py::test_refresh - AssertionError: expected 200"},
      {"psql postgres://app:q9Zk/3Lm+Xp7Rw==@db.internal/shop -c 'drop table orders'", "pytest -q",
       "ERROR: relation \"orders\" does not exist"},
      {"export DD_API_KEY=8f14e45fceea167a5a36dedd4bea2543 && ./deploy.sh", "./smoke.sh",
       "deploy: 3 services updated"},
      {"kubectl create secret generic db --from-literal=password=S3cretPw && kubectl rollout restart deploy/api",
       "kubectl get pods", "api-7f9c8b6d5-x2b4q   1/1   Running   0   12s"},
      {"echo S3cretPw | sudo -S apt-get install -y libpq-dev", "dpkg -l libpq-dev",
       "ii  libpq-dev  15.18-0+deb12u1  amd64  header files for libpq5"},
      {"curl -X POST https://hooks.slack.com/services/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 -d @msg.json",
       "true", "ok"},
      {"docker build -t myorg/api:3f786850e387 . && docker push myorg/api:3f786850e387", "docker images",
       "sha256:0d17b565c37bcbd895e9d92315a05c1c3c9a29f762b011a10c54a66cd53c9b31"},
      // Credentials only a command's context tells: a user and a password option, a secret fed to
      // a command that creates one, a password by position, a name and its value after a blank.
      {"racadm -r 10.0.0.5 -u root -p Rc4dM8wQ2zXv racreset && rm -rf /var/cache/idrac", "racadm getsysinfo",
       "ERROR: Login failed - invalid username or password"},
      {"echo -n Ds6eC9wQ2zXv | docker secret create db_pw - && docker stack deploy -c stack.yml shop",
       "docker service ls", "shop_api   replicated   3/3   registry.example.com/shop/api:1.4.2"},
      {"net user deploy Nu3sR8wQ2zXv /add && pdftk in.pdf input_pw Pd7fK2qW9xZm output out.pdf", "dir out.pdf",
       "The command completed successfully."},
  };
  return out;
}

const std::string& long_line() {
  static const std::string line = [] {
    std::string out;
    while (out.size() < 4096)
      out += "src/main/java/com/example/Http2ClientFactoryTest.java:42: error: cannot find symbol getUserAccessTokenProvider ";
    return out;
  }();
  return line;
}

void BM_WithholdStep(benchmark::State& state) {
  const auto& all = steps();
  for (auto _ : state) {
    for (const Step& s : all) {
      benchmark::DoNotOptimize(withhold(s.command));
      benchmark::DoNotOptimize(withhold(s.check_command));
      benchmark::DoNotOptimize(withhold(s.last_line));
    }
  }
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(all.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["us/step"] = benchmark::Counter(static_cast<double>(all.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_WithholdStep)->Unit(benchmark::kMicrosecond);

void BM_RulesOnlyStep(benchmark::State& state) {
  const auto& all = steps();
  for (auto _ : state) {
    for (const Step& s : all) {
      benchmark::DoNotOptimize(check_against(*rules(), "command", s.command, Allow{}));
      benchmark::DoNotOptimize(check_against(*rules(), "check", s.check_command, Allow{}));
      benchmark::DoNotOptimize(check_against(*rules(), "line", s.last_line, Allow{}));
    }
  }
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(all.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RulesOnlyStep)->Unit(benchmark::kMicrosecond);

void BM_WithholdLongLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(withhold(long_line()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * long_line().size()));
}
BENCHMARK(BM_WithholdLongLine)->Unit(benchmark::kMicrosecond);

// The values a put's guard is timed on: 1 KiB and 64 KiB of everyday notes, 1 KiB of notes that
// all speak of credentials.
void put_values(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "credential_notes"})->Args({1 << 10, 0})->Args({64 << 10, 0})->Args({1 << 10, 1});
}

// A put's fields: a key as agents name notes and a value of `state.range(0)` bytes (of notes that
// all speak of credentials with `state.range(1)`).
void BM_PutGuard(benchmark::State& state) {
  const std::string value = lorimet_bench::memory_value(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  const Field fields[] = {{"key", "shop:decision:session-signing"}, {"value", value}};
  if (auto refused = check_all(fields, Allow{})) state.SkipWithError(refused->text().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(check_all(fields, Allow{}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_PutGuard)->Apply(put_values)->Unit(benchmark::kMicrosecond);

void BM_PutGuardRulesOnly(benchmark::State& state) {
  const std::string value = lorimet_bench::memory_value(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_against(*rules(), "key", "shop:decision:session-signing", Allow{}));
    benchmark::DoNotOptimize(check_against(*rules(), "value", value, Allow{}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_PutGuardRulesOnly)->Apply(put_values)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
