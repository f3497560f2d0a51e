#pragma once
// Credential guard: every text a write would store is checked against the compiled-in
// credential rules (app/assets/secret_rules.toml) and the classes of credentials
// (app/guard/classes.hpp) before anything is stored; the same recognizer
// (app/guard/recognizer.hpp) gives what a record withholds.
//
//   check(field, text, allow)      first rule or class (in the order of `ids`) that matches one
//                                  field
//   check_all(fields, allow)       the fields in order; the first refusal wins
//   Allow::parse(override)         the allow_secret / --allow-secret override, policy-checked
//   Refused::text()                what the user is shown; never contains the matched text
//   withhold(text)                 a command, check or output line as a record may keep it (and a
//                                  refused command line's word as its error shows it)
//   client_name(name)              a client's name as it may be recorded
//
// The rules are compiled once per process at their first use; a load failure is kept and
// refuses every checked write (RulesNotLoaded) instead of letting writes through unchecked.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace re2 {
class RE2;
}

namespace lorimet::guard::secrets {

// One rule as written in the rules document.
struct RuleSpec {
  std::string id;
  std::string description;
  std::string pattern;
  bool value_group = false;
};

// The rules document as read: its `rule` array in document order.
struct RuleFile {
  std::vector<RuleSpec> rule;
};

// One compiled rule. The pattern is shared (and safe to search from several threads at once).
struct Rule {
  std::string id;
  std::string description;
  std::shared_ptr<const re2::RE2> pattern;
  bool value_group = false;
};

using Rules = std::vector<Rule>;
using Loaded = std::expected<Rules, std::string>;

// Reads and compiles the compiled-in rules document.
[[nodiscard]] Loaded load();
// Reads and compiles any rules document (the compiled-in one goes through here too).
[[nodiscard]] Loaded load_document(std::string_view toml_text);

// The process's rules: `load()` run once, at the first use, and kept (an error included).
const Loaded& rules();
// The rule ids in document order, then the ids of the classes of credentials that are not the
// document's (app/guard/classes.hpp); empty when the rules did not load.
std::vector<std::string> ids();

// The randomness test applied to the value of a `value_group` rule.
bool looks_random(std::string_view value);

// One credential match. The matched text is never kept.
struct Found {
  std::string rule;
  std::string description;
  std::string field;
  std::uint64_t line = 0;    // 1-based
  std::uint64_t column = 0;  // 1-based, counted in characters

  // {"rule":…,"field":…,"line":…,"column":…}: no description, no matched text.
  support::json::Value to_json() const;
  bool operator==(const Found&) const = default;
};

// Why a write or an override was refused.
struct UnknownRule {
  std::string id;  // the id as written (trimmed)
  bool operator==(const UnknownRule&) const = default;
};
struct OverridesOff {
  std::string text;  // the policy's refusal for secret overrides
  bool operator==(const OverridesOff&) const = default;
};
struct RulesNotLoaded {
  std::string error;  // the load error
  bool operator==(const RulesNotLoaded&) const = default;
};

struct Refused {
  std::variant<Found, UnknownRule, OverridesOff, RulesNotLoaded> reason;

  // The text shown to the user (the rule list of UnknownRule comes from `ids()`).
  std::string text() const;
  const Found* found() const { return std::get_if<Found>(&reason); }
  bool operator==(const Refused&) const = default;
};

// An override: the rule ids a write may match, in the order given (repeats kept).
struct Allow {
  std::vector<std::string> ids;

  bool allows(std::string_view rule_id) const;

  // `override_text` is the override as given, or nullopt when none was given. An override that
  // is given at all (even empty) needs the policy to allow secret overrides.
  [[nodiscard]]
  static std::expected<Allow, Refused> parse(std::optional<std::string_view> override_text);

  // The refusal this process's own policy gives any override, before its ids are looked at
  // (parse's first step); nothing when overrides are allowed here. A command line asks it before
  // it sends an override on: the daemon may run under another policy (one started with another
  // LORIMET_POLICY_FILE, or one that has not yet noticed a change).
  static std::optional<Refused> refused_here();
};

// Which classes of credentials a road takes (app/guard/classes.hpp).
enum class Road {
  Write,   // a write refuses every rule and every class but those that read too little context
  Record,  // a record of a step and the Brain's export withhold every class
};

// Checks one field against the process's rules and the classes of credentials a road takes: the
// first rule or class, in the order `ids` lists them, that matches where the allowance does not
// allow it, at its leftmost match. A class that did not compile refuses every check
// (RulesNotLoaded), as rules that did not load do.
std::optional<Refused> check(std::string_view field, std::string_view text, const Allow& allow,
                             Road road = Road::Write);
// Against given rules alone, no class (no load involved).
std::optional<Found> check_against(const Rules& rules, std::string_view field,
                                   std::string_view text, const Allow& allow);

// One named text of a write. The name is owned (names such as "meta.owner" are built); the
// text is borrowed from the write.
struct Field {
  std::string name;
  std::string_view text;
};

// Checks the fields in order; the first refusal ends the walk. An empty list passes.
std::optional<Refused> check_all(std::span<const Field> fields, const Allow& allow);

// What a credential becomes wherever a text that held one is kept or shown.
inline constexpr std::string_view kWithheld = "[withheld: looked like a credential]";
// The name a client is recorded by when the name it gave looks like a credential.
inline constexpr std::string_view kUnnamedClient = "unnamed client";

// `text` as a record of a step may keep it (a command, a check command, a line of output): every
// span a rule or a class matches is replaced by kWithheld (for a rule or class that judges a
// value given to a name, the value alone: "DB_PASSWORD=" stays), the class a write is not
// refused for (a token by its look alone) included. A URL's password is withheld alone, so the
// scheme, the user and the host stay. The record keeps the words around each span. The result
// passes `check`; without rules it is kWithheld whole.
std::string withhold(std::string_view text);
// `name`, or kUnnamedClient when `withhold` would change anything in it (or the rules did not
// load).
std::string client_name(std::string_view name);

namespace for_tests {
// Makes the process's rules come from `toml_text` instead of the compiled-in document.
// Only has an effect before the first use of the rules; returns whether it took effect.
bool use_document(std::string toml_text);
}  // namespace for_tests

}  // namespace lorimet::guard::secrets
