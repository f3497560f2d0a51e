// The JSON form of the doctor report: the facts of the text forms in machine form, booleans and
// nulls where the text has wording, keys in a fixed order.
#include <fmt/format.h>

#include <variant>

#include "app/registry/registry.hpp"
#include "app/doctor/report.hpp"
#include "app/doctor/texts.hpp"
#include "support/unicode.hpp"

namespace lorimet::doctor {

namespace {

using support::json::Value;

Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// Null when no other process holds the lock; a holder without a port still shows its pid, with a
// null port.
Value lock_of(const Storage& s) {
  if (!s.owner) return nullptr;
  Value v = Value::object();
  v["pid"] = s.owner->pid;
  v["port"] = s.owner->port ? Value(*s.owner->port) : Value(nullptr);
  return v;
}

// Only a holder with a port counts as a daemon. The *_matches fields compare optionals with this
// program's values, so a daemon that published no version or page build reads as false.
Value daemon_of(const Storage& s, const Installation& inst) {
  if (!s.owner || !s.owner->port) return nullptr;
  const persist::lock::Endpoint& e = *s.owner;
  Value v = Value::object();
  v["port"] = *e.port;
  v["pid"] = e.pid;
  v["version"] = text_or_null(e.lorimet_version);
  v["version_matches"] = e.lorimet_version == version();
  v["page_build"] = text_or_null(e.page_build);
  v["page_build_matches"] = e.page_build == inst.page_build;
  return v;
}

// `allowed` is false when the policy could not be read, since the optional-like outcome is checked
// first. `url` is filled from the port only while a daemon serves and is null otherwise;
// fmt::runtime is used because the format is not a literal.
Value brain_of(const Storage& s, const Installation& inst) {
  Value v = Value::object();
  v["built"] = true;
  v["build"] = inst.page_build;
  v["allowed"] = inst.policy && inst.policy->allows(guard::policy::Feature::Brain);
  v["url"] = s.owner && s.owner->port ? Value(fmt::format(fmt::runtime(texts::kBrainUrl), *s.owner->port))
                                      : Value(nullptr);
  return v;
}

// A readable policy renders itself; an unreadable one becomes an object carrying the error text
// and the file it came from.
Value policy_of(const guard::policy::Outcome& p) {
  if (p) return p->to_json();
  Value v = Value::object();
  v["error"] = p.error().text();
  v["file"] = p.error().path;
  return v;
}

Value client_of(const ClientReport& c) {
  Value v = Value::object();
  v["id"] = c.id;
  v["display"] = c.display;
  v["command"] = text_or_null(c.command);
  v["command_on_path"] = c.command ? Value(c.command_on_path) : Value(nullptr);
  v["installed"] = c.installed;
  const auto* other = std::get_if<clients::AnotherCopy>(&c.registration);
  const auto* unknown = std::get_if<clients::Unknown>(&c.registration);
  // Null rather than false for an Unknown answer, so false here always means a definite answer
  // other than registered.
  v["registered"] = unknown ? Value(nullptr)
                            : Value(std::holds_alternative<clients::Registered>(c.registration));
  v["switched_off"] = std::holds_alternative<clients::SwitchedOff>(c.registration);
  // Null for every other registration, and also for another copy whose target is not known.
  v["points_at"] = other ? text_or_null(other->target) : Value(nullptr);
  v["unknown_because"] = unknown ? Value(unknown->reason) : Value(nullptr);
  Value checked = Value::object();
  // Both keys are always present: `how` names the method, and `detail` holds the command run, the
  // file read, or null when nothing was checked.
  if (const auto* asked = std::get_if<clients::Asked>(&c.checked)) {
    checked["how"] = texts::kHowCommand;
    checked["detail"] = asked->command;
  } else if (const auto* read = std::get_if<clients::Read>(&c.checked)) {
    checked["how"] = texts::kHowFile;
    checked["detail"] = read->path;
  } else {
    checked["how"] = texts::kHowNothing;
    checked["detail"] = nullptr;
  }
  v["checked"] = std::move(checked);
  v["user_config"] = text_or_null(c.user_config);
  v["project_config"] = text_or_null(c.project_config);
  v["verified"] = c.verified;
  v["unverified"] = text_or_null(c.unverified);
  v["docs"] = c.docs;
  return v;
}

}  // namespace

Value json(const Facts& f) {
  const Installation& inst = f.installation;
  Value v = Value::object();
  v["version"] = version();
  v["engine"] = engine_version();
  v["binary"] = inst.launch.program_text();
  v["launch_command"] = inst.launch.display({"mcp"});
  v["home"] = text_or_null(f.home);
  v["mcp_tools"] = inst.tools;
  // The path goes through lossy_utf8 before becoming a JSON string; its source is given only when
  // both directory and origin are known.
  v["data_dir"] = f.storage.dir ? Value(support::unicode::lossy_utf8(f.storage.dir->native()))
                                : Value(nullptr);
  v["data_dir_source"] = f.storage.dir && f.storage.origin
                             ? Value(persist::datadir::text(*f.storage.origin))
                             : Value(nullptr);
  // Only when an open set something aside, like the daemon's own notices.
  if (!f.storage.set_aside.empty()) {
    Value cut = Value::array();
    for (const auto& s : f.storage.set_aside) cut.push_back(s.to_json());
    v["set_aside"] = std::move(cut);
  }
  v["lock"] = lock_of(f.storage);
  v["daemon"] = daemon_of(f.storage, inst);
  v["brain"] = brain_of(f.storage, inst);
  v["autopilot"] = f.autopilot ? f.autopilot->to_json() : Value(nullptr);
  Value persistence = Value::object();
  persistence["enabled"] = true;
  persistence["note"] = texts::kPersistence;
  v["persistence"] = std::move(persistence);
  v["policy"] = policy_of(inst.policy);
  // True when any client needs registration, even one whose settings file blocks init; the text
  // closing, by contrast, lists those apart.
  bool needs_init = false;
  for (const ClientReport& c : f.clients) needs_init = needs_init || needs_registration(c);
  v["needs_init"] = needs_init;
  Value list = Value::array();
  for (const ClientReport& c : f.clients) list.push_back(client_of(c));
  v["clients"] = std::move(list);
  return v;
}

// The clients are checked against the installation's launch command, which already carries
// --data-dir when `requested` is the option's choice. Storage and autopilot are gathered after
// them, unlike Facts::here.
Value json(const std::optional<std::filesystem::path>& requested) {
  // The home directory and the clients first, then the rest as the keys need them.
  Facts f;
  f.home = registry::home_dir();
  f.installation = Installation::here(requested);
  f.clients = gather(f.home, f.installation.launch);
  f.storage = storage(requested);
  f.autopilot = autopilot(requested);
  return json(f);
}

}  // namespace lorimet::doctor
