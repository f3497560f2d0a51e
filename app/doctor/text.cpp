// The two text forms of the doctor report: the full report and the one-screen summary, with the
// header, the autopilot block and the closing line they share.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "app/brain_page/page.hpp"
#include "app/launch/resolve.hpp"
#include "app/registry/registry.hpp"
#include "app/doctor/report.hpp"
#include "app/doctor/texts.hpp"
#include "app/tools/table.hpp"
#include "support/fill.hpp"
#include "support/join.hpp"
#include "support/unicode.hpp"
#include "support/version.hpp"

namespace lorimet::doctor {

using support::fill;
using support::join;

using Json = support::json::Value;
using persist::datadir::Source;

// Both versions are the same constant, so the engine line always repeats the program's version.
std::string_view version() { return lorimet::support::kVersion; }
std::string_view engine_version() { return lorimet::support::kVersion; }

// The launch gains --data-dir only when the choice for `requested` succeeds and comes from the
// option. A choice pinned by policy, or one that fails, leaves the launch as resolved.
Installation Installation::here(const std::optional<std::filesystem::path>& requested) {
  Installation i{launch::resolve(), guard::policy::outcome(), brain_page::page_build(), tools::all().size()};
  // Registered for a directory named by --data-dir, a client runs the option too.
  if (requested)
    if (const auto chosen = persist::datadir::choose(requested); chosen && chosen->source == Source::Option)
      i.launch = launch::with_data_dir(std::move(i.launch), chosen->path);
  return i;
}

// Clients come last so their registration is checked against the launch command that
// Installation::here may have given --data-dir.
Facts Facts::here(const std::optional<std::filesystem::path>& requested) {
  Facts f;
  f.home = registry::home_dir();
  f.storage = doctor::storage(requested);
  f.autopilot = doctor::autopilot(requested);
  f.installation = Installation::here(requested);
  f.clients = gather(f.home, f.installation.launch);
  return f;
}

namespace {

using support::unicode::padded;

// A report being written: whole lines, and outside text made safe for the terminal.
class Text {
 public:
  explicit Text(const style::Style& out) : out_(out) {}

  std::string safe(std::string_view text) const { return out_.safe(text, true); }

  void line(std::string_view text) {
    text_ += text;
    text_ += '\n';
  }
  // Fills the format through support::fill, then appends it as one line, line feed included.
  void line(std::string_view format, auto&&... args) {
    line(std::string_view(fill(format, std::forward<decltype(args)>(args)...)));
  }
  void empty() { text_ += '\n'; }
  void add(std::string_view block) { text_ += block; }

  // Moves the text out; each Text is taken once, at the end of the function that built it.
  std::string take() { return std::move(text_); }

 private:
  const style::Style& out_;
  std::string text_;
};

// PerUser breaks to the final return, which also answers any value outside the listed cases.
std::string_view origin_words(Source s) {
  switch (s) {
    case Source::Policy: return texts::kOriginPolicy;
    case Source::Option: return texts::kOriginOption;
    case Source::Environment: return texts::kOriginEnvironment;
    case Source::Project: return texts::kOriginProject;
    case Source::PerUser: break;
  }
  return texts::kOriginPerUser;
}

// The message up to its first line feed, without a carriage return just before it.
std::string_view first_line(std::string_view message) {
  // With no line feed, find gives npos and substr keeps the whole message; for example
  // "bad\r\nmore" becomes "bad".
  message = message.substr(0, message.find('\n'));
  if (message.ends_with('\r')) message.remove_suffix(1);
  return message;
}

// Only the error's first line is shown, keeping the value on one header line. The unknown wording
// covers hand-made facts with neither a directory nor an error, which storage() does not produce.
std::string data_dir_value(const Storage& s, const Text& t) {
  if (s.dir && s.origin)
    return fill(texts::kDataDirChosen, t.safe(style::path(*s.dir)), origin_words(*s.origin));
  if (s.error) return fill(texts::kDataDirNone, t.safe(first_line(*s.error)));
  return std::string(texts::kDataDirUnknown);
}

// Three wordings: no holder; a holder without a port, shown by pid only; and a serving daemon.
std::string daemon_value(const Storage& s, const Installation& inst, const Text& t) {
  if (!s.owner) return std::string(texts::kDaemonNotRunning);
  const persist::lock::Endpoint& e = *s.owner;
  if (!e.port) return fill(texts::kDaemonNotServing, e.pid);
  // The version is judged first: another version gets kOtherVersion even if the build also
  // differs, and the build is compared only when the versions match. A missing value reads as
  // different and prints as kDaemonUnknownValue.
  std::string_view suffix;
  if (e.lorimet_version != version())
    suffix = texts::kOtherVersion;
  else if (e.page_build != inst.page_build)
    suffix = texts::kOtherBuild;
  const auto or_unknown = [&](const std::optional<std::string>& v) {
    return v ? t.safe(*v) : std::string(texts::kDaemonUnknownValue);
  };
  return fill(texts::kDaemonServing, *e.port, e.pid, or_unknown(e.lorimet_version),
              or_unknown(e.page_build), suffix);
}

// An unreadable policy allows nothing.
bool allows(const guard::policy::Outcome& p, guard::policy::Feature f) { return p && p->allows(f); }

std::string brain_value(const Storage& s, const Installation& inst) {
  // The policy is checked before the daemon, so the Brain shows as off even while a daemon serves.
  if (!allows(inst.policy, guard::policy::Feature::Brain)) return std::string(texts::kBrainOff);
  if (s.owner && s.owner->port) return fill(texts::kBrainAt, *s.owner->port);
  return std::string(texts::kBrainStarts);
}

std::string policy_value(const guard::policy::Outcome& p, const Text& t) {
  if (!p) return fill(texts::kPolicyUnreadable, t.safe(p.error().detail));
  // The summary is shown when a machine file exists or an extra file is named. Otherwise the
  // no-policy wording names where the machine file would be, or a fixed text when there is no such
  // place.
  if (p->machine_file_present || p->extra_file) return t.safe(p->summary());
  return fill(texts::kPolicyNone,
              p->machine_file ? t.safe(*p->machine_file) : std::string(texts::kMachineLocation));
}

void policy_block(Text& t, const guard::policy::Outcome& p) {
  // An unreadable policy shows only its file, the reason and that every command stops; features
  // and the pinned directory are skipped.
  if (!p) {
    t.line(texts::kPolicyFile, t.safe(p.error().path));
    t.line(texts::kPolicyFileUnreadable, t.safe(p.error().detail));
    t.line(texts::kEveryCommandStops);
    return;
  }
  t.line(texts::kMachineFile,
         p->machine_file ? t.safe(*p->machine_file) : std::string(texts::kNoMachineLocation),
         p->machine_file_present ? texts::kPresent : texts::kNotPresent);
  // Three cases for the extra file: named and read, named by the variable but missing, or not
  // named.
  if (p->extra_file)
    t.line(texts::kExtraFile, t.safe(*p->extra_file), texts::kPolicyVariable);
  else if (p->missing_extra_file)
    t.line(texts::kMissingExtraFile, texts::kPolicyVariable, t.safe(*p->missing_extra_file));
  else
    t.line(texts::kNoExtraFile, texts::kPolicyVariable);
  // One padded line per feature, so the allowed/off column lines up at kFeatureWidth.
  for (guard::policy::Feature f : guard::policy::kFeatures)
    t.line(fmt::format("  {} {}", padded(guard::policy::key(f), texts::kFeatureWidth),
                       p->allows(f) ? texts::kFeatureAllowed : texts::kFeatureOff));
  t.line(texts::kPinnedDataDir,
         p->data_dir ? t.safe(p->data_dir->path) : std::string(texts::kNotPinned));
}

// The daemon's answer read by key: a value that is not an object has no keys; a key that is
// missing or holds no text gives `missing`.
std::string text_at(const Json& v, std::string_view key, std::string_view missing) {
  // For example {"fork": 3} read for "fork" gives `missing`, because the value is not text.
  if (!v.is_object()) return std::string(missing);
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::string(missing);
  return it->get<std::string>();
}

// The list under `key`; an empty one when it is missing or not a list.
const Json& list_at(const Json& v, std::string_view key) {
  // A static empty array lets every missing or mistyped case return a reference that outlives the
  // call.
  static const Json kNone = Json::array();
  if (!v.is_object()) return kNone;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return kNone;
  return *it;
}

// Anything but text, null included, reads as empty.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Whether the daemon's answer holds anything a person should act on.
bool worth_showing(const Json& answer) {
  // Only orphans, open forks or kept forks make the short form show the autopilot block.
  return !list_at(answer, "orphans").empty() || !list_at(answer, "open").empty() ||
         !list_at(answer, "kept_forks").empty();
}

// `keep` owns the made-safe target, and the returned view points into it; each caller declares
// `keep` just before the call and uses the view while `keep` lives.
std::string_view points_at(const clients::AnotherCopy& other, const Text& t, std::string& keep) {
  if (!other.target) return texts::kAnotherLorimet;
  keep = t.safe(*other.target);
  return keep;
}

void client_block(Text& t, const ClientReport& c) {
  // The status word comes from status_word, so it follows the same precedence as the summary.
  t.line(texts::kClientTitle, c.display, c.id, status_word(c));
  if (!c.command)
    t.line(texts::kCommandNone);
  else
    t.line(c.command_on_path ? texts::kCommandFound : texts::kCommandMissing, t.safe(*c.command));
  std::string checked;
  if (const auto* asked = std::get_if<clients::Asked>(&c.checked))
    checked = fill(texts::kAsked, t.safe(asked->command));
  else if (const auto* read = std::get_if<clients::Read>(&c.checked))
    checked = fill(texts::kRead, t.safe(read->path));
  else
    checked = texts::kNotChecked;
  t.line(texts::kChecked, checked);
  // The reason is shown only for installed clients; for an uninstalled one the title already says
  // "not installed".
  if (const auto* unknown = std::get_if<clients::Unknown>(&c.registration); unknown && c.installed)
    t.line(texts::kWhy, t.safe(unknown->reason));
  // Advice to run init only where init can write; else what to mend first.
  const bool blocked = needs_registration(c) && c.init_blocked;
  if (const auto* other = std::get_if<clients::AnotherCopy>(&c.registration)) {
    std::string keep;
    t.line(texts::kPointsAt, points_at(*other, t, keep));
    if (!blocked) t.line(texts::kFix);
  }
  if (std::holds_alternative<clients::SwitchedOff>(c.registration) && !blocked)
    t.line(texts::kFixSwitchedOff);
  // A blocked client gets this single line instead of the usual advice for its state.
  if (blocked) t.line(texts::kFixByHand, t.safe(*c.init_blocked));
  if (c.user_config)
    t.line(texts::kUser, t.safe(*c.user_config));
  else
    t.line(texts::kUserKept);
  if (c.project_config) t.line(texts::kProject, t.safe(*c.project_config));
  t.line(texts::kVerified, c.verified, c.docs);
  if (c.unverified) t.line(texts::kUnverified, *c.unverified);
}

void summary_lines(Text& t, const std::vector<ClientReport>& clients) {
  // Widths count Unicode scalars, not bytes, so names with non-ASCII letters still align; padded
  // brings each name to the longest one's count.
  std::size_t width = 0;
  for (const ClientReport& c : clients)
    width = std::max(width, support::unicode::scalar_count(c.display));
  for (const ClientReport& c : clients) {
    std::string line = fmt::format("  {}{}{}", padded(c.display, width), texts::kSummaryGap, status_word(c));
    if (const auto* other = std::get_if<clients::AnotherCopy>(&c.registration)) {
      std::string keep;
      line += fill(texts::kSummaryPointsAt, points_at(*other, t, keep));
    }
    if (c.unverified) line += texts::kSummaryUnverified;
    t.line(line);
  }
}

}  // namespace

std::vector<std::string> wrap(std::string_view paragraph, std::size_t width) {
  std::vector<std::string> lines;
  std::string buffer;
  // Spaces, tabs and line breaks all separate words, and a run of them counts as one.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < paragraph.size()) {
    while (i < paragraph.size() && blank(paragraph[i])) ++i;
    std::size_t end = i;
    while (end < paragraph.size() && !blank(paragraph[end])) ++end;
    // Reached only when trailing blanks ran to the end of the paragraph.
    if (end == i) break;
    const std::string_view word = paragraph.substr(i, end - i);
    i = end;
    // Worked at width 5: "aa bb cc" gives "aa bb" (2+1+2 = 5 fits) and then "cc", because 5+1+2 =
    // 8 is too long. A word is only measured against a non-empty buffer, so one longer than the
    // width sits alone.
    if (!buffer.empty() && buffer.size() + 1 + word.size() > width) {
      lines.push_back(std::move(buffer));
      buffer.clear();
    } else if (!buffer.empty()) {
      buffer += ' ';
    }
    buffer += word;
  }
  if (!buffer.empty()) lines.push_back(std::move(buffer));
  return lines;
}

std::string header(const std::optional<std::string>& home, const Storage& storage,
                   const std::optional<autopilot_status::Report>& autopilot,
                   const Installation& inst, const style::Style& out) {
  Text t(out);
  t.line(texts::kTitle, version());
  t.line(texts::kBinary, t.safe(style::path(inst.launch.program)));
  // The launch line appears only when the launch command has arguments beyond the program.
  if (!inst.launch.args.empty()) t.line(texts::kLaunchesAs, t.safe(inst.launch.display({"mcp"})));
  t.line(texts::kHome, home ? t.safe(*home) : std::string(texts::kHomeNotFound));
  t.line(texts::kDataDir, data_dir_value(storage, t));
  // One line per copy that an open set aside.
  for (const auto& cut : storage.set_aside) t.line(texts::kSetAside, t.safe(cut.text()));
  t.line(texts::kDaemon, daemon_value(storage, inst, t));
  t.line(texts::kBrain, brain_value(storage, inst));
  t.line(texts::kPageBuild, inst.page_build);
  t.line(texts::kAutopilot, autopilot ? autopilot->summary(out) : std::string(texts::kNoRepository));
  // One line each, whatever the pattern holds: a line break in it is shown escaped.
  if (autopilot)
    for (const auto& skipped : autopilot->skipped_rules())
      t.line(texts::kSkippedRule, out.safe(skipped.error, false));
  t.line(texts::kPolicy, policy_value(inst.policy, t));
  return t.take();
}

std::string autopilot_section(const autopilot_status::Report& report, const style::Style& out) {
  Text t(out);
  t.line(texts::kAutopilotTitle);
  t.line(texts::kAutopilotState, report.summary(out));
  // Without a daemon answer only the state line and a note are shown; every list below comes from
  // that answer.
  if (!report.daemon) {
    t.line(texts::kAutopilotNoDaemon);
    return t.take();
  }
  const Json& answer = *report.daemon;
  for (const Json& fork : list_at(answer, "open"))
    t.line(texts::kOpenFork, t.safe(text_at(fork, "fork", texts::kMissing)),
           t.safe(text_at(fork, "action", texts::kMissing)),
           t.safe(text_at(fork, "rule", texts::kMissing)));
  std::vector<std::string> kept;
  // Entries that are not text are dropped from the kept forks.
  for (const Json& name : list_at(answer, "kept_forks"))
    if (name.is_string()) kept.push_back(t.safe(name.get<std::string>()));
  if (!kept.empty()) t.line(texts::kKeptForks, join(kept, texts::kNameSeparator));
  const Json& orphans = list_at(answer, "orphans");
  // A missing or empty orphan list prints the no-orphans line once.
  if (orphans.empty()) t.line(texts::kNoOrphans);
  for (const Json& orphan : orphans) {
    t.line(texts::kOrphan, t.safe(text_at(orphan, "branch", texts::kMissing)),
           t.safe(text_at(orphan, "why", "")));
    for (const Json& command : list_at(orphan, "merge_then_discard"))
      t.line(texts::kOrphanMerge, t.safe(text_of(command)));
    const std::string discard = t.safe(text_at(orphan, "discard", ""));
    // When orphan_merged reports the orphan merged, its discard command is shown under the merge
    // wording; otherwise under the discard wording.
    if (autopilot_status::orphan_merged(orphan))
      t.line(texts::kOrphanMerge, discard);
    else
      t.line(texts::kOrphanDiscard, discard);
  }
  return t.take();
}

std::string closing(const std::vector<ClientReport>& clients) {
  std::vector<std::string> needed;
  std::vector<std::string> unknown;
  std::string blocked;
  bool any_registered = false;
  for (const ClientReport& c : clients) {
    // A client needing registration goes either to the init line or, when its settings file is
    // blocked, to a line of its own saying what to mend; never to both.
    if (needs_registration(c) && c.init_blocked)
      blocked += fill(texts::kInitBlocked, c.display, c.user_config.value_or(""), *c.init_blocked) +
                 '\n';
    else if (needs_registration(c))
      needed.push_back(c.display);
    if (unknown_here(c)) unknown.push_back(c.display);
    if (std::holds_alternative<clients::Registered>(c.registration)) any_registered = true;
  }
  std::string lines;
  if (!needed.empty()) lines += fill(texts::kRunInit, join(needed, texts::kNameSeparator)) + '\n';
  lines += blocked;
  // "Every detected client" only when no detected client is left in doubt.
  if (!unknown.empty())
    lines += fill(texts::kSomeUnknown, unknown.size(), join(unknown, texts::kNameSeparator)) + '\n';
  if (!lines.empty()) return lines;
  // Only with nothing to report does the closing say every client is registered (when at least one
  // is) or that none was detected.
  return std::string(any_registered ? texts::kAllRegistered : texts::kNoClients) + '\n';
}

std::string text(const Facts& f, const style::Style& out) {
  Text t(out);
  t.add(header(f.home, f.storage, f.autopilot, f.installation, out));
  t.line(texts::kEngine, engine_version());
  t.line(texts::kMcpTools, f.installation.tools);
  t.line(texts::kLock,
         f.storage.owner ? fill(texts::kLockHeld, f.storage.owner->pid) : std::string(texts::kLockFree));
  t.empty();
  t.line(texts::kPersistenceTitle);
  for (const std::string& line : wrap(texts::kPersistence, texts::kWrapWidth))
    t.line(fmt::format("{}{}", texts::kParagraphIndent, line));
  t.empty();
  t.line(texts::kPolicyTitle);
  policy_block(t, f.installation.policy);
  t.empty();
  // The autopilot block appears only inside a repository, followed by its own blank line.
  if (f.autopilot) {
    t.add(autopilot_section(*f.autopilot, out));
    t.empty();
  }
  t.line(texts::kClientsTitle);
  for (const ClientReport& c : f.clients) client_block(t, c);
  t.empty();
  // The closing is made safe as a whole, since it carries display names and blocker texts.
  t.add(t.safe(closing(f.clients)));
  return t.take();
}

std::string short_(const Facts& f, const style::Style& out) {
  Text t(out);
  t.add(header(f.home, f.storage, f.autopilot, f.installation, out));
  t.empty();
  // The short form adds the autopilot block only when the daemon answered with something worth
  // acting on.
  if (f.autopilot && f.autopilot->daemon && worth_showing(*f.autopilot->daemon)) {
    t.add(autopilot_section(*f.autopilot, out));
    t.empty();
  }
  t.line(texts::kClientsTitle);
  summary_lines(t, f.clients);
  t.empty();
  t.add(t.safe(closing(f.clients)));
  return t.take();
}

// Facts are gathered afresh on each call, which may run clients' status commands.
std::string text(const style::Style& out, const std::optional<std::filesystem::path>& requested) {
  return text(Facts::here(requested), out);
}
std::string short_(const style::Style& out, const std::optional<std::filesystem::path>& requested) {
  return short_(Facts::here(requested), out);
}

}  // namespace lorimet::doctor
