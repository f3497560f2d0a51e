#pragma once
// The matcher's result: for every argument id the values found or defaulted, and the chosen
// subcommand with matches of its own. Readers take values out one id at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lorimet::cli {

// text and words -> string; u64, usize, u16 -> uint64_t; f32 -> float; f64 -> double;
// flag -> bool.
using Value = std::variant<std::string, std::uint64_t, float, double, bool>;

struct ArgValues {
  std::string id;
  std::vector<Value> values;
  bool given = false;  // typed on the command line, not filled from a default
};

class Matches {
 public:
  // nullptr when the id has no entry (absent and without a default).
  const ArgValues* get(std::string_view id) const;
  bool given(std::string_view id) const;
  // Takes every value of `id` out (an empty list when none).
  std::vector<Value> take(std::string_view id);
  // Takes the chosen subcommand out: its word and its matches.
  std::optional<std::pair<std::string, Matches>> take_subcommand();

  const std::vector<ArgValues>& args() const { return args_; }
  const std::string* subcommand_name() const { return sub_ ? &sub_->first : nullptr; }
  const Matches* subcommand_matches() const { return sub_ ? sub_->second.get() : nullptr; }

  // Used by the matcher.
  ArgValues& entry(std::string_view id);
  void set_subcommand(std::string name, Matches m);

 private:
  ArgValues* get_mut(std::string_view id);

  std::vector<ArgValues> args_;
  std::optional<std::pair<std::string, std::unique_ptr<Matches>>> sub_;
};

}  // namespace lorimet::cli
