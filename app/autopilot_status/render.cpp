// The report's three renderings: the one-line state, the text form and the JSON form.
#include <fmt/format.h>

#include <string_view>
#include <variant>

#include "app/autopilot_status/report.hpp"
#include "app/autopilot_status/texts.hpp"
#include "support/fill.hpp"
#include "support/join.hpp"
#include "support/rfc3339.hpp"
#include "support/unicode.hpp"

namespace lorimet::autopilot_status {

using support::fill;
using support::join;
using support::unicode::padded;

namespace json = support::json;
using clients::hooks::State;

namespace {

std::string_view truth(bool b) { return b ? "true" : "false"; }

// A value outside the three named states falls through to the not-installed text, as NotInstalled
// itself does.
std::string_view hook_line(State s) {
  switch (s) {
    case State::Installed: return texts::kHooksInstalled;
    case State::Partial: return texts::kHooksPartial;
    case State::NotInstalled: break;
  }
  return texts::kHooksNotInstalled;
}

// The same mapping as hook_line, but to the words the JSON form uses.
std::string_view hook_word(State s) {
  switch (s) {
    case State::Installed: return texts::kJsonInstalled;
    case State::Partial: return texts::kJsonPartial;
    case State::NotInstalled: break;
  }
  return texts::kJsonNotInstalled;
}

// The daemon's answer read by key: a value that is not an object has no keys, a key that is
// missing or holds no text gives `missing`.
std::string text_at(const json::Value& v, std::string_view key, std::string_view missing = "") {
  if (!v.is_object()) return std::string(missing);
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::string(missing);
  return it->get<std::string>();
}
// The array under `key`, or none when it is missing or not an array.
const json::Value* array_at(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return nullptr;
  return &*it;
}
// A non-text entry, such as a number among merge steps, renders as an empty string.
std::string text_of(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Builds the text form: every value from outside made safe by `out`.
class Lines {
 public:
  explicit Lines(const style::Style& out) : out_(out) {}

  // Every text taken from the daemon's answer, the config file or the registry passes through here
  // before it is written.
  std::string safe(std::string_view text) const { return out_.safe(text, false); }

  void plain(std::string line) { lines_.push_back(std::move(line)); }
  // `label` is our own word or a display name; it is made safe here.
  void labelled(std::string_view label, std::string_view value) {
    // The label is padded after it is made safe, so escaped characters count toward kLabelWidth
    // when the values are lined up.
    lines_.push_back(fmt::format("{}{} {}", texts::kIndent, padded(safe(label), texts::kLabelWidth), value));
  }

  void daemon(const json::Value& answer);
  // Hands the collected lines over by moving them out; Report::lines calls it once, as its last
  // step.
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  void open_forks(const json::Value& answer);
  void kept_forks(const json::Value& answer);
  void orphans(const json::Value& answer);
  void journal(const json::Value& answer);

  const style::Style& out_;
  std::vector<std::string> lines_;
};

void Lines::daemon(const json::Value& answer) {
  // Called only when the daemon answered; the sections follow in a fixed order: open forks, kept
  // forks, orphans, journal.
  labelled(texts::kDaemonLabel, texts::kConnected);
  open_forks(answer);
  kept_forks(answer);
  orphans(answer);
  journal(answer);
}

void Lines::open_forks(const json::Value& answer) {
  const json::Value* open = array_at(answer, "open");
  // A missing, non-array or empty `open` prints a single "none" line rather than being left out.
  if (!open || open->empty()) {
    labelled(texts::kOpenForksLabel, texts::kNone);
    return;
  }
  for (const json::Value& fork : *open) {
    std::string client;
    // The client part stays empty when the fork names no client as text, so the filled line lacks
    // it; each other field falls back to kUnknown.
    if (fork.is_object())
      if (const auto it = fork.find("client"); it != fork.end() && it->is_string())
        client = fill(texts::kOpenForkClient, safe(it->get<std::string>()));
    labelled(texts::kOpenForkLabel,
             fill(texts::kOpenFork, safe(text_at(fork, "fork", texts::kUnknown)),
                  safe(text_at(fork, "parent", texts::kUnknown)),
                  safe(text_at(fork, "action", texts::kUnknown)),
                  safe(text_at(fork, "rule", texts::kUnknown)), client));
  }
}

void Lines::kept_forks(const json::Value& answer) {
  const json::Value* kept = array_at(answer, "kept_forks");
  // Unlike the other sections, kept forks print nothing when the member is missing or holds no
  // text names.
  if (!kept) return;
  std::vector<std::string> names;
  for (const json::Value& name : *kept)
    if (name.is_string()) names.push_back(safe(name.get<std::string>()));
  if (!names.empty()) labelled(texts::kKeptForksLabel, fill(texts::kKeptForks, join(names, texts::kNameSeparator)));
}

void Lines::orphans(const json::Value& answer) {
  const json::Value* orphans = array_at(answer, "orphans");
  if (!orphans || orphans->empty()) {
    labelled(texts::kOrphansLabel, texts::kNoOrphans);
    return;
  }
  for (const json::Value& orphan : *orphans) {
    labelled(texts::kOrphanLabel, fill(texts::kOrphan, out_.warn(safe(text_at(orphan, "branch", texts::kUnknown))),
                                       safe(text_at(orphan, "why"))));
    // Any merge-then-discard steps are listed first, each on its own indented line.
    if (const json::Value* merge = array_at(orphan, "merge_then_discard"))
      for (const json::Value& step : *merge)
        plain(std::string(texts::kMergeAdviceIndent, ' ') + safe(text_of(step)));
    const std::string discard = safe(text_at(orphan, "discard"));
    // A merged orphan only needs the discard step, written as a plain step; otherwise discarding
    // is offered as the alternative, at its own indent.
    if (orphan_merged(orphan))
      plain(std::string(texts::kMergeAdviceIndent, ' ') + discard);
    else
      plain(std::string(texts::kDiscardAdviceIndent, ' ') + fill(texts::kOrDiscard, discard));
  }
}

void Lines::journal(const json::Value& answer) {
  const json::Value* journal = array_at(answer, "journal");
  if (!journal || journal->empty()) {
    labelled(texts::kJournalLabel, texts::kNothingYet);
    return;
  }
  labelled(texts::kJournalLabel, texts::kNewestLast);
  // Only the newest kJournalShown entries are shown: with 25 entries and a limit of 10, first is
  // 15 and entries 15 to 24 print.
  const std::size_t first = journal->size() > texts::kJournalShown ? journal->size() - texts::kJournalShown : 0;
  for (std::size_t i = first; i < journal->size(); ++i) {
    const json::Value& entry = (*journal)[i];
    // Each entry's time is shown on the local clock; the kind is padded to kKindWidth so the
    // details line up.
    plain(fmt::format("{}{}{}{} {}", texts::kJournalIndent,
                      out_.dim(safe(support::rfc3339::local_clock(text_at(entry, "time")))), texts::kJournalGap,
                      padded(safe(text_at(entry, "kind")), texts::kKindWidth), safe(text_at(entry, "detail"))));
  }
}

}  // namespace

bool orphan_merged(const json::Value& orphan) {
  // Only a JSON true counts as merged; a missing member, 1 or "yes" do not.
  if (!orphan.is_object()) return false;
  const auto it = orphan.find("merged");
  return it != orphan.end() && it->is_boolean() && it->get<bool>();
}

// Lists each skipped pattern with its compile error, in the order given, for the JSON form's
// skipped_rules.
json::Value skipped_json(const std::vector<autopilot::rules::Skipped>& skipped) {
  json::Value list = json::Value::array();
  for (const autopilot::rules::Skipped& rule : skipped) {
    json::Value entry = json::Value::object();
    entry["pattern"] = rule.pattern;
    entry["error"] = rule.error;
    list.push_back(std::move(entry));
  }
  return list;
}

// Null unless the project file was read into a usable Config; absent and unusable files both give
// null.
const autopilot::config::Config* Report::config() const { return std::get_if<autopilot::config::Config>(&file); }

std::vector<autopilot::rules::Skipped> Report::skipped_rules() const {
  const autopilot::config::Config* c = config();
  // With no extra patterns, or when the rule set cannot be built at all, nothing is reported as
  // skipped.
  if (!c || c->extra_rules.empty()) return {};
  auto in_force = autopilot::rules::RuleSet::in_force(c->extra_rules, c->ignore_rules);
  if (!in_force) return {};
  return std::move(in_force->skipped);
}

bool Report::follows_git() const {
  const autopilot::config::Config* c = config();
  // Following git needs the policy to allow autopilot, a usable file, enabled and git_branch all
  // at once.
  return policy_allows && c && c->enabled && c->git_branch;
}

bool Report::forks_before_risky() const {
  const autopilot::config::Config* c = config();
  if (!policy_allows || !c || !c->enabled || !c->before_risky) return false;
  // Forking before risky commands also needs at least one client whose hooks are in place; the
  // first such client settles it.
  for (const ClientHooksState& client : clients)
    if (client.in_place()) return true;
  return false;
}

std::string Report::summary() const {
  // The policy outranks the file: when it switches autopilot off, that is the whole state,
  // whatever the file says.
  if (!policy_allows) return std::string(texts::kPolicyOff);
  if (std::holds_alternative<autopilot::config::Absent>(file)) return fill(texts::kNoFile, autopilot::config::kFileName);
  if (const auto* unusable = std::get_if<autopilot::config::Unusable>(&file))
    return fill(texts::kFileUnusable, unusable->message);
  const autopilot::config::Config& c = std::get<autopilot::config::Config>(file);
  if (!c.enabled) return fill(texts::kDisabled, autopilot::config::kFileName);
  std::vector<std::string> parts;
  if (c.git_branch) parts.emplace_back(texts::kFollows);
  if (c.before_risky) {
    std::vector<std::string> names;
    for (const ClientHooksState& client : clients)
      if (client.in_place()) names.push_back(client.display);
    // Example: git_branch and before_risky set with no client hooks in place gives the follows
    // part and the no-hooks part, joined by kPartSeparator.
    parts.push_back(names.empty() ? std::string(texts::kForksNoHooks)
                                  : fill(texts::kForksThrough, join(names, texts::kNameSeparator)));
  }
  // An enabled file with both halves off reads as its own state, not as on.
  if (parts.empty()) return std::string(texts::kBothHalvesOff);
  return fill(texts::kOn, join(parts, texts::kPartSeparator));
}

// Our own words hold no control character, so making the whole line safe escapes exactly what
// came from outside (a display name, the project file's message).
std::string Report::summary(const style::Style& out) const { return out.safe(summary(), false); }

std::vector<std::string> Report::lines(const style::Style& out) const {
  Lines l(out);
  // The root path and the namespace are made safe like any value from outside.
  l.plain(fill(texts::kHeading, l.safe(style::path(root)), l.safe(namespace_)));
  l.labelled(texts::kStateLabel, summary(out));

  const autopilot::config::Config* c = config();
  if (std::holds_alternative<autopilot::config::Absent>(file))
    l.labelled(texts::kFileLabel, fill(texts::kFileAbsent, autopilot::config::kFileName));
  else if (const auto* unusable = std::get_if<autopilot::config::Unusable>(&file))
    l.labelled(texts::kFileLabel, fill(texts::kFileCannotBeUsed, autopilot::config::kFileName, l.safe(unusable->message)));
  else
    l.labelled(texts::kFileLabel, fill(texts::kFileConfig, autopilot::config::kFileName, truth(c->enabled),
                                       truth(c->git_branch), truth(c->before_risky)));
  if (c) {
    l.labelled(texts::kCheckLabel,
               c->check ? fill(texts::kCheck, l.safe(*c->check), c->timeout_seconds) : std::string(texts::kNoCheck));
    l.labelled(texts::kMaxFilesLabel, fill(texts::kMaxFiles, c->max_files));
    const std::vector<autopilot::rules::Skipped> skipped = skipped_rules();
    // The rules line counts the extra patterns given less those skipped and appears only when any
    // extra or ignore pattern is set; each skipped one then gets its own line with its error.
    if (!c->extra_rules.empty() || !c->ignore_rules.empty())
      l.labelled(texts::kRulesLabel,
                 fill(texts::kRules, c->extra_rules.size() - skipped.size(), c->ignore_rules.size()));
    for (const autopilot::rules::Skipped& rule : skipped)
      l.labelled(texts::kSkippedRuleLabel, l.safe(rule.error));
  }
  l.labelled(texts::kPolicyLabel, policy_allows ? texts::kPolicyAllows : texts::kPolicySwitchesOff);

  for (const ClientHooksState& client : clients)
    l.labelled(client.display, fill(texts::kClient, hook_line(client.hooks), l.safe(client.file)));
  // Registry clients without a hooks description are listed together, since their hook state is
  // not checked.
  if (!unverified_clients.empty()) {
    std::vector<std::string> names;
    for (const std::string& name : unverified_clients) names.push_back(l.safe(name));
    l.labelled(texts::kOtherClientsLabel, fill(texts::kOtherClients, join(names, texts::kNameSeparator)));
  }

  // A missing daemon view, whichever step of gathering gave none, shows as not running.
  if (daemon)
    l.daemon(*daemon);
  else
    l.labelled(texts::kDaemonLabel, texts::kNotRunning);
  return l.take();
}

json::Value Report::to_json() const {
  json::Value f = json::Value::object();
  if (std::holds_alternative<autopilot::config::Absent>(file)) {
    f["present"] = false;
  } else if (const auto* unusable = std::get_if<autopilot::config::Unusable>(&file)) {
    f["present"] = true;
    f["error"] = unusable->message;
  } else {
    const autopilot::config::Config& c = std::get<autopilot::config::Config>(file);
    f["present"] = true;
    f["path"] = style::path(c.path);
    f["enabled"] = c.enabled;
    f["follow_git"] = c.git_branch;
    f["fork_before_risky"] = c.before_risky;
    f["check"] = c.check ? json::Value(*c.check) : json::Value(nullptr);
    f["timeout_seconds"] = c.timeout_seconds;
    f["max_files"] = c.max_files;
    f["extra_rules"] = c.extra_rules;
    f["ignore_rules"] = c.ignore_rules;
    // skipped_rules is worked out again here from the config, as in the text form.
    f["skipped_rules"] = skipped_json(skipped_rules());
  }

  json::Value list = json::Value::array();
  for (const ClientHooksState& client : clients) {
    json::Value entry = json::Value::object();
    entry["id"] = client.id;
    entry["display"] = client.display;
    entry["file"] = client.file;
    entry["hooks"] = hook_word(client.hooks);
    list.push_back(std::move(entry));
  }

  json::Value out = json::Value::object();
  out["op"] = texts::kOp;
  out["root"] = style::path(root);
  out["namespace"] = namespace_;
  // `state` uses the plain summary, not the escaped one the text form prints.
  out["state"] = summary();
  out["follows_git"] = follows_git();
  out["forks_before_risky"] = forks_before_risky();
  out["policy_allows"] = policy_allows;
  out["file"] = std::move(f);
  out["clients"] = std::move(list);
  out["unverified_clients"] = unverified_clients;
  // The daemon's answer is passed through as it came, or null when there is none.
  out["daemon"] = daemon ? *daemon : json::Value(nullptr);
  return out;
}

}  // namespace lorimet::autopilot_status
