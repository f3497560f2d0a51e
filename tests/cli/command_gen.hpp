#pragma once
// Random commands of every variant, for round trips through the wire form. Floats are finite
// (a non-finite one is written as null by design, so it cannot come back equal).
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/cli/command.hpp"

namespace lorimet_test {

class CommandGen {
 public:
  explicit CommandGen(std::uint64_t seed) : rng_(seed) {}

  lorimet::cli::Command command(std::size_t index);
  lorimet::cli::Command any() { return command(below(lorimet::cli::Command::kVariants)); }

 private:
  using Cmd = lorimet::cli::Command;

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }
  std::string text() {
    static const char* pieces[] = {"a", "key", " ", "\"", "\\", "\n", "\t", "/", "é", "日本",
                                   "😀", "\x01", "=", ",", "{}", "0.5", ""};
    std::string s;
    for (std::size_t n = below(5); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }
  std::optional<std::string> opt_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::vector<std::string> texts() {
    std::vector<std::string> v(below(4));
    for (auto& s : v) s = text();
    return v;
  }
  std::uint64_t u64() {
    switch (below(3)) {
      case 0: return below(10);
      case 1: return std::numeric_limits<std::uint64_t>::max() - below(3);
      default: return rng_();
    }
  }
  std::optional<std::uint64_t> opt_u64() { return coin() ? std::optional(u64()) : std::nullopt; }
  float f32() {
    static const float picks[] = {0.0f, 1.0f, 0.7f, 0.1f, -0.0f, 1e-30f, 3.4e38f, 0.5f};
    if (coin()) return picks[below(std::size(picks))];
    return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng_);
  }
  double f64() {
    static const double picks[] = {1000.0, 0.0, -0.0, 1e300, 1e-300, 0.1, 1e16, 1e-7};
    if (coin()) return picks[below(std::size(picks))];
    return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
  }
  lorimet::cli::PersistArgs persist() {
    return {coin(), opt_text(), text(), u64(), opt_u64(), f64(), u64()};
  }
  lorimet::board::plans::PlanTask plan_task() {
    return {text(), text(), opt_text(), texts(), opt_text(), opt_u64()};
  }
  lorimet::board::plans::Acceptance acceptance() {
    std::optional<std::int32_t> code;
    if (coin()) code = static_cast<std::int32_t>(rng_());
    return {text(), code, coin(), u64(), text()};
  }
  lorimet::cli::TaskAction task_action();
  lorimet::cli::PlanAction plan_action();
  lorimet::cli::AutopilotAction autopilot_action();

  std::mt19937_64 rng_;
};

inline lorimet::cli::TaskAction CommandGen::task_action() {
  using A = lorimet::cli::TaskAction;
  switch (below(6)) {
    case 0: return A::Add{text(), opt_text(), opt_text(), texts(), opt_text(), opt_u64()};
    case 1: return A::Claim{text(), u64()};
    case 2: return A::Renew{text()};
    case 3: return A::Release{text()};
    case 4: {
      std::optional<lorimet::board::plans::Acceptance> acc;
      if (coin()) acc = acceptance();
      return A::Done{text(), opt_text(), acc};
    }
    default: return A::List{text()};
  }
}

inline lorimet::cli::PlanAction CommandGen::plan_action() {
  using A = lorimet::cli::PlanAction;
  switch (below(5)) {
    case 0: {
      std::optional<std::vector<lorimet::board::plans::PlanTask>> tasks;
      if (coin()) {
        tasks.emplace();
        for (std::size_t n = below(3); n > 0; --n) tasks->push_back(plan_task());
      }
      return A::Write{opt_text(), tasks, opt_text()};
    }
    case 1: return A::Check{opt_text()};
    case 2: return A::Show{};
    case 3: return A::New{text(), opt_text(), coin()};
    default: return A::Templates{};
  }
}

inline lorimet::cli::AutopilotAction CommandGen::autopilot_action() {
  using A = lorimet::cli::AutopilotAction;
  switch (below(6)) {
    case 0: return A::Status{};
    case 1: return A::On{};
    case 2: return A::Off{};
    case 3: return A::Rules{};
    case 4: return A::Check{text()};
    default: return A::Hook{text()};
  }
}

inline lorimet::cli::Command CommandGen::command(std::size_t index) {
  switch (index) {
    case 0: {
      std::optional<float> importance;
      if (coin()) importance = f32();
      std::optional<lorimet::cli::SourceHashes> hashes;
      if (coin()) {
        hashes.emplace();
        for (std::size_t n = below(3); n > 0; --n) (*hashes)[text()] = opt_text();
      }
      return Cmd::Put{text(), text(), importance, opt_text(), opt_u64(), texts(), texts(),
                      hashes, opt_text()};
    }
    case 1: return Cmd::Get{text()};
    case 2: return Cmd::Del{text()};
    case 3: return Cmd::Ls{text(), opt_u64(), coin()};
    case 4: return Cmd::Search{text(), u64(), opt_text()};
    case 5: return Cmd::Fork{text(), opt_text(), opt_u64()};
    case 6: return Cmd::Merge{text(), opt_text(), text()};
    case 7: return Cmd::Discard{text(), opt_text(), opt_text()};
    case 8: return Cmd::Find{text(), u64(), opt_text()};
    case 9: return Cmd::Task{task_action(), opt_text(), opt_text()};
    case 10: return Cmd::Plan{plan_action(), opt_text(), opt_text()};
    case 11: return Cmd::Facts{opt_text(), opt_text()};
    case 12: return Cmd::Maintain{text(), opt_text()};
    case 13: return Cmd::Flags{opt_text()};
    case 14: return Cmd::Lessons{opt_text()};
    case 15: return Cmd::Stats{opt_text()};
    case 16: return Cmd::Branches{};
    case 17: return Cmd::Log{opt_u64(), coin()};
    case 18: return Cmd::At{u64(), opt_text(), opt_text(), coin()};
    case 19: return Cmd::Diff{text(), text()};
    case 20: return Cmd::Run{text()};
    case 21: return Cmd::Mcp{persist(), opt_text()};
    case 22: return Cmd::Tools{text()};
    case 23: return Cmd::Call{text(), text(), opt_text()};
    case 24: return Cmd::Init{coin(), texts(), text(), coin(), coin(), coin(), coin()};
    case 25: return Cmd::Autopilot{autopilot_action()};
    case 26: return Cmd::Doctor{coin()};
    case 27: return Cmd::CrashWriter{persist(), text(), u64()};
    case 28: return Cmd::Serve{persist(), static_cast<std::uint16_t>(rng_()), u64()};
    case 29: return Cmd::Stop{};
    case 30: return Cmd::Completions{text()};
    case 31: return Cmd::Watch{opt_u64()};
    case 32: return Cmd::Brain{coin()};
    default: return Cmd::Demo{coin(), coin(), coin(), opt_text()};
  }
}

}  // namespace lorimet_test
