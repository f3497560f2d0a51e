/*
 * Loads the machine-wide policy. Each TOML file is read (a missing file is no error; an
 * unreadable, non-UTF-8 or malformed one is) and parsed into a File of optional switches. The
 * machine file and the LORIMET_POLICY_FILE file are then combined into one Policy, with the
 * machine file applied last so it wins. outcome() does this once per process under call_once and
 * keeps the Outcome, an Error included, for the process's life, stamping each source just before
 * reading it so changed_source() can compare later. The free allows, refusal, current, sources and
 * stops_command all go through outcome().
 */
#include "app/guard/policy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <unicode/ustring.h>

#include "support/env.hpp"
#include "app/guard/toml_errors.hpp"
#include "support/de_error.hpp"
#include "support/fs.hpp"
#include "support/os_error.hpp"
#include "support/thread_safety.hpp"
#include "support/unicode.hpp"

namespace lorimet::guard::policy {
namespace {

namespace de = support::de;

using guard::toml_errors::type_error;

// The keys of a policy file, in the order the reader names them.
constexpr std::array<std::string_view, 7> kKeys = {
    "brain", "race", "autopilot", "maintenance_tasks", "sampling", "secret_overrides", "data_dir"};

// Relies on Feature's enumerators standing in kKeys order from 0 to 5; kKeys[6], data_dir, has no
// Feature.
std::size_t index(Feature f) { return static_cast<std::size_t>(f); }

// Returns nullptr for data_dir as well as for an unknown key, so parse must test data_dir before
// calling this.
std::optional<bool>* feature_slot(File& file, std::string_view key) {
  if (key == "brain") return &file.brain;
  if (key == "race") return &file.race;
  if (key == "autopilot") return &file.autopilot;
  if (key == "maintenance_tasks") return &file.maintenance_tasks;
  if (key == "sampling") return &file.sampling;
  if (key == "secret_overrides") return &file.secret_overrides;
  return nullptr;
}

// The fields above the mutex are written only inside outcome()'s call_once, so readers that call
// outcome() first see them complete without a lock.
struct ProcessPolicy {
  std::once_flag once;
  std::optional<Outcome> value;
  std::vector<Source> sources;  // set with value, never changed after
  support::Mutex override_mutex;
  // Set as the load begins; from then on set_machine_file refuses, so the load and the override
  // never disagree.
  bool started GUARDED_BY(override_mutex) = false;
  bool machine_file_overridden GUARDED_BY(override_mutex) = false;
  std::optional<std::string> machine_file GUARDED_BY(override_mutex);
};

ProcessPolicy& process_policy() {
  static ProcessPolicy state;
  return state;
}

}  // namespace

std::string_view key(Feature f) { return kKeys[index(f)]; }

std::string_view display_name(Feature f) {
  static constexpr std::array<std::string_view, 6> names = {
      "the Brain", "race", "autopilot", "maintenance tasks", "sampling", "secret overrides"};
  return names[index(f)];
}

// Chooses by the display name's last letter: "maintenance tasks" gives "are", "the Brain" gives
// "is".
std::string_view verb(Feature f) { return display_name(f).ends_with('s') ? "are" : "is"; }

std::optional<bool> File::get(Feature f) const {
  switch (f) {
    case Feature::Brain: return brain;
    case Feature::Race: return race;
    case Feature::Autopilot: return autopilot;
    case Feature::MaintenanceTasks: return maintenance_tasks;
    case Feature::Sampling: return sampling;
    case Feature::SecretOverrides: return secret_overrides;
  }
  // Reached only for a value outside the six enumerators.
  return std::nullopt;
}

std::string Error::text() const {
  return fmt::format(
      "the policy file {} could not be read: {}\nLorimet stops rather than run with a "
      "machine-wide rule it cannot understand. An administrator would fix that file; "
      "`lorimet doctor` reports it in the meantime.",
      path, detail);
}

// ENOENT yields an empty optional (the file takes no part); any other errno, or content that is
// not valid UTF-8, is an Error naming the path converted lossily to UTF-8.
std::expected<std::optional<std::string>, Error> read(const std::filesystem::path& path) {
  const std::string shown = support::unicode::lossy_utf8(path.native());
  auto bytes = support::fs::read_file_errno(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<std::string>{};
    return std::unexpected(Error{shown, support::os_error_text(bytes.error())});
  }
  if (!support::unicode::valid_utf8(*bytes)) {
    return std::unexpected(Error{shown, std::string(support::kNotUtf8)});
  }
  return std::optional<std::string>(std::move(*bytes));
}

// Keys are walked in document order, so the first wrong type or unknown key as written is the one
// reported, and the parse stops there.
std::expected<File, Error> parse(std::string_view path, std::string_view text) {
  auto fail = [&](std::string detail) {
    return std::unexpected(Error{std::string(path), std::move(detail)});
  };
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return fail(guard::toml_errors::at(std::string(e.description()), e.source()));
  }
  File file;
  for (const auto& [k, node] : guard::toml_errors::in_document_order(root)) {
    const std::string_view name = k->str();
    if (name == "data_dir") {
      if (!node->is_string()) return fail(type_error(*node, "a string"));
      file.data_dir = node->as_string()->get();
    } else if (std::optional<bool>* slot = feature_slot(file, name)) {
      if (!node->is_boolean()) {
        return fail(type_error(*node, "a boolean"));
      }
      *slot = node->as_boolean()->get();
    } else {
      const std::string message =
          de::unknown_field(name, std::span<const std::string_view>(kKeys.data(), kKeys.size()));
      return fail(guard::toml_errors::at(message, k->source()));
    }
  }
  return file;
}

// apply first erases any entry the feature already has, then adds one only when the value is
// false. Because extra is applied before machine, the machine file wins. For example, if extra
// sets race = false and machine sets race = true, extra's entry is erased and none is added, so
// race is allowed. data_dir is overwritten the same way.
Policy combine(std::optional<std::string> machine_path, std::optional<File> machine,
               std::optional<std::pair<std::string, File>> extra) {
  Policy policy;
  auto apply = [&policy](const File& file, Origin origin) {
    for (Feature f : kFeatures) {
      const std::optional<bool> value = file.get(f);
      if (!value) continue;
      std::erase_if(policy.switched_off, [f](const auto& entry) { return entry.first == f; });
      if (!*value) policy.switched_off.emplace_back(f, origin);
    }
    if (file.data_dir) policy.data_dir = Pin{*file.data_dir, origin};
  };
  if (extra) apply(extra->second, Origin::Extra);
  if (machine) apply(*machine, Origin::Machine);
  // Entries were appended in the order files were applied; this restores Feature order, and the
  // erase in apply keeps each feature at most once.
  std::stable_sort(policy.switched_off.begin(), policy.switched_off.end(),
                   [](const auto& a, const auto& b) { return index(a.first) < index(b.first); });
  policy.machine_file = std::move(machine_path);
  if (extra) policy.extra_file = std::move(extra->first);
  policy.machine_file_present = machine.has_value();
  return policy;
}

// On Windows the first of the three variables that is set gives the base. Trailing separators are
// trimmed, so "C:\ProgramData\" becomes "C:\ProgramData\lorimet\policy.toml".
std::optional<std::string> machine_file_path(Family family, const support::env::Env& env) {
  std::string base;
  std::string_view separator = "/";
  switch (family) {
    case Family::MacOs: base = "/Library/Application Support"; break;
    case Family::Other: base = "/etc"; break;
    case Family::Windows: {
      std::optional<std::string> found;
      for (std::string_view name : {"ProgramData", "PROGRAMDATA", "ALLUSERSPROFILE"}) {
        if ((found = env.get(name))) break;
      }
      if (!found) return std::nullopt;
      base = std::move(*found);
      separator = "\\";
      break;
    }
  }
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  return fmt::format("{}{}lorimet{}policy.toml", base, separator, separator);
}

// An error in either file returns at once as the whole Outcome. A missing extra file is only noted
// in missing_extra_file.
Outcome load_from(std::optional<std::string> machine_file, const support::env::Env& env) {
  std::optional<File> machine;
  if (machine_file) {
    auto text = read(*machine_file);
    if (!text) return std::unexpected(text.error());
    if (*text) {
      auto file = parse(*machine_file, **text);
      if (!file) return std::unexpected(file.error());
      machine = std::move(*file);
    }
  }
  std::optional<std::pair<std::string, File>> extra;
  std::optional<std::string> missing_extra;
  if (std::optional<std::string> extra_path = env.get("LORIMET_POLICY_FILE")) {
    auto text = read(*extra_path);
    if (!text) return std::unexpected(text.error());
    if (*text) {
      auto file = parse(*extra_path, **text);
      if (!file) return std::unexpected(file.error());
      extra.emplace(std::move(*extra_path), std::move(*file));
    } else {
      missing_extra = std::move(*extra_path);
    }
  }
  Policy policy = combine(std::move(machine_file), std::move(machine), std::move(extra));
  policy.missing_extra_file = std::move(missing_extra);
  return policy;
}

Outcome load(Family family, const support::env::Env& env) {
  return load_from(machine_file_path(family, env), env);
}

const Outcome& outcome() {
  ProcessPolicy& state = process_policy();
  std::call_once(state.once, [&state] {
    std::optional<std::string> machine_file;
    bool overridden = false;
    {
      support::Lock lock(state.override_mutex);
      state.started = true;
      overridden = state.machine_file_overridden;
      machine_file = state.machine_file;
    }
    const support::env::RealEnv env;
    try {
      if (!overridden) machine_file = machine_file_path(kThisFamily, env);
      // Stamped before they are read: a change between the two shows at the next look.
      for (const auto& path : {machine_file, env.get("LORIMET_POLICY_FILE")})
        if (path) state.sources.push_back(Source{*path, Stamp::of(*path)});
      state.value = load_from(std::move(machine_file), env);
    } catch (const std::exception& e) {
      state.value = std::unexpected(Error{"(unknown)", e.what()});
    }
  });
  // Both branches of the call_once set value, so it is present here.
  return *state.value;
}

// When stat fails only errno is kept and every other field stays zero, so a file that disappears
// or appears compares unequal. Times are taken as seconds × 1e9 + nanoseconds.
Stamp Stamp::of(const std::string& path) {
  Stamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    stamp.error = errno;
    return stamp;
  }
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = ns(st.st_mtim);
  stamp.changed_ns = ns(st.st_ctim);
  return stamp;
}

const std::vector<Source>& sources() {
  outcome();  // the sources are noted as the policy loads
  return process_policy().sources;
}

// Returns the first path whose stamp no longer equals the one taken before the read.
std::optional<std::string> changed_source() {
  for (const Source& source : sources())
    if (Stamp::of(source.path) != source.stamp) return source.path;
  return std::nullopt;
}

std::expected<std::reference_wrapper<const Policy>, Error> current() {
  const Outcome& o = outcome();
  if (!o) return std::unexpected(o.error());
  return std::cref(*o);
}

bool Policy::allows(Feature f) const {
  for (const auto& entry : switched_off) {
    if (entry.first == f) return false;
  }
  return true;
}

// An Error outcome refuses every feature.
bool allows(Feature f) {
  const Outcome& o = outcome();
  return o && o->allows(f);
}

// If the feature is not switched off, origin stays Machine. When the chosen file's path is
// unknown, the text says "the policy" instead.
std::string Policy::refusal(Feature f) const {
  Origin origin = Origin::Machine;
  for (const auto& entry : switched_off) {
    if (entry.first == f) origin = entry.second;
  }
  const std::optional<std::string>& place = origin == Origin::Machine ? machine_file : extra_file;
  return fmt::format(
      "{} {} switched off by the machine policy at {}. Nothing on the command line, in the "
      "environment or in a project can turn it back on; an administrator would change that file.",
      first_upper(display_name(f)), verb(f), place ? std::string_view(*place) : "the policy");
}

std::string refusal(Feature f) {
  const Outcome& o = outcome();
  if (!o) return o.error().text();
  return o->refusal(f);
}

// "none" means neither file took part. For example, brain off with a pinned directory gives "the
// Brain off, data directory pinned to <path>".
std::string Policy::summary() const {
  if (!machine_file_present && !extra_file) return "none";
  std::vector<std::string> parts;
  for (const auto& entry : switched_off) parts.push_back(fmt::format("{} off", display_name(entry.first)));
  if (data_dir) parts.push_back(fmt::format("data directory pinned to {}", data_dir->path));
  if (parts.empty()) return "a policy file is present and switches nothing off";
  return fmt::format("{}", fmt::join(parts, ", "));
}

support::json::Value Policy::to_json() const {
  using support::json::Value;
  Value out = Value::object();
  out["machine_file"] = machine_file ? Value(*machine_file) : Value(nullptr);
  out["machine_file_present"] = machine_file_present;
  out["extra_file"] = extra_file ? Value(*extra_file) : Value(nullptr);
  // The policy is in force when either file was actually read.
  out["in_force"] = machine_file_present || extra_file.has_value();
  Value answers = Value::object();
  for (Feature f : kFeatures) answers[std::string(key(f))] = allows(f);
  out["allows"] = std::move(answers);
  out["data_dir"] = data_dir ? Value(data_dir->path) : Value(nullptr);
  return out;
}

// doctor returns before outcome(), so it runs without even loading the policy.
std::optional<Error> stops_command(std::string_view command) {
  if (command == "doctor") return std::nullopt;
  const Outcome& o = outcome();
  if (!o) return o.error();
  return std::nullopt;
}

// The first scalar is encoded as UTF-16 (one or two units) and upper-cased with ICU's root locale
// into room for 16 units, since a full mapping may expand it (ß becomes SS). The result is
// re-encoded as UTF-8 ahead of the rest of the text. Any ICU or encoding failure returns the text
// unchanged; "the Brain" becomes "The Brain".
std::string first_upper(std::string_view text) {
  if (text.empty()) return {};
  const support::unicode::Step step = support::unicode::next(text);
  if (!step.scalar) return std::string(text);
  UChar source[2];
  int32_t source_len = 0;
  UBool error = false;
  U16_APPEND(source, source_len, 2, *step.scalar, error);
  UChar upper[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t upper_len = u_strToUpper(upper, 16, source, source_len, "", &status);
  if (U_FAILURE(status) || error) return std::string(text);
  std::string out;
  for (int32_t i = 0; i < upper_len;) {
    UChar32 c;
    U16_NEXT(upper, i, upper_len, c);
    support::unicode::append_utf8(out, static_cast<char32_t>(c));
  }
  out.append(text.substr(step.len));
  return out;
}

namespace for_tests {
// Returns false once outcome() has started loading.
bool set_machine_file(std::optional<std::string> path) {
  ProcessPolicy& state = process_policy();
  support::Lock lock(state.override_mutex);
  if (state.started) return false;
  state.machine_file_overridden = true;
  state.machine_file = std::move(path);
  return true;
}
}  // namespace for_tests

}  // namespace lorimet::guard::policy
