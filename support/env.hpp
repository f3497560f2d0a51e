#pragma once
// Lookup of environment variables, behind an interface so that rules reading the environment
// can be driven from a table in tests.
#include <optional>
#include <string>
#include <string_view>

namespace lorimet::support::env {

// The variable's value when it is set and valid UTF-8 (empty included); otherwise nullopt.
std::optional<std::string> text(std::string_view name);

class Env {
 public:
  virtual ~Env() = default;
  // The value when the variable is set, valid UTF-8 and not empty; otherwise nullopt.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Whether the variable is set at all (an empty or non-UTF-8 value included).
  virtual bool is_set(std::string_view name) const = 0;
};

// The process environment.
class RealEnv final : public Env {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  bool is_set(std::string_view name) const override;
};

}  // namespace lorimet::support::env
