/*
 * Gathers the doctor's facts afresh on each call. storage() chooses the data directory, then asks
 * the lock who holds it and the log what was set aside. autopilot() finds the repository around
 * the working directory. gather() builds one ClientReport per registry client from its registry
 * entry, a PATH lookup, the client's registration check and write_blocked() on its user settings
 * file. status_word, needs_registration and unknown_here only read a finished ClientReport, while
 * await_policy_in_force stands apart and polls one directory's lock.
 */
#include "app/doctor/facts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <variant>

#include "app/clients/init/init.hpp"
#include "app/guard/policy.hpp"
#include "app/launch/path_search.hpp"
#include "app/launch/resolve.hpp"
#include "app/registry/registry.hpp"
#include "app/persist/namespace.hpp"
#include "app/doctor/texts.hpp"
#include "support/fill.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::doctor {

namespace fs = std::filesystem;
using support::fill;
using support::unicode::lossy_utf8;

// When the choice fails only `error` is set, and neither the lock nor the log is looked at;
// otherwise the holder and the set-aside copies are read for the very path that was chosen.
Storage storage(const std::optional<std::filesystem::path>& requested) {
  Storage s;
  auto here = persist::datadir::choose(requested);
  if (!here) {
    s.error = here.error().text();
    return s;
  }
  s.dir = here->path;
  s.origin = here->source;
  // A free lock: the probe removes a stale endpoint file and yields nothing.
  s.owner = persist::lock::owner(here->path);
  s.set_aside = persist::wal::set_aside(here->path);
  return s;
}

namespace {

// When a machine policy file last changed, as the file system tells: the status-change time of
// each that exists and, for one that does not, of the folder that would hold it, where its
// removal shows.
std::optional<std::chrono::system_clock::time_point> policy_changed_at() {
  // Newest status-change time in nanoseconds across all sources; value_or makes the first stamp
  // found compare with itself, so max simply takes it.
  std::optional<std::int64_t> latest;
  for (const guard::policy::Source& source : guard::policy::sources()) {
    auto stamp = guard::policy::Stamp::of(source.path);
    // A path with no directory part has an empty parent, so "." is stamped in its place.
    if (stamp.error != 0) {
      const fs::path parent = fs::path(source.path).parent_path();
      stamp = guard::policy::Stamp::of(parent.empty() ? std::string(".") : parent.string());
    }
    // A source whose own stamp and parent stamp both fail adds nothing; when no source stamps at
    // all the result is nullopt and no wait happens.
    if (stamp.error == 0) latest = std::max(latest.value_or(stamp.changed_ns), stamp.changed_ns);
  }
  if (!latest) return std::nullopt;
  // The count is read as time since the system clock's epoch; duration_cast truncates it to that
  // clock's resolution.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*latest)));
}

}  // namespace

void await_policy_in_force(const fs::path& dir) {
  using namespace std::chrono_literals;
  const auto changed = policy_changed_at();
  if (!changed) return;
  const auto now = std::chrono::system_clock::now();
  // A change stamped ahead of this clock counts from now.
  const auto left = std::min(*changed, now) + kPolicySettle - now;
  if (left <= 0s) return;
  const auto serving = persist::lock::owner(dir);
  // Only a holder that publishes a port could be serving under the old policy; a free lock or a
  // holder without a port means nothing to wait for.
  if (!serving || !serving->port) return;
  // The deadline is kept on the steady clock so a jump of the wall clock cannot stretch or cut the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + left;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(25ms);
    // Any difference from the first reading, the lock going free included, ends the wait early;
    // otherwise the lock is re-read every 25 ms until the deadline.
    if (persist::lock::owner(dir) != serving) return;
  }
}

// An unreadable working directory or one outside any repository gives nullopt before any report is
// asked for.
std::optional<autopilot_status::Report> autopilot(const std::optional<fs::path>& requested) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  const auto root = persist::namespace_::repository_root(cwd);
  if (!root) return std::nullopt;
  return autopilot_status::report(*root, requested);
}

std::optional<std::string> write_blocked(const fs::path& path) {
  struct stat st {};
  // Any lstat failure, a missing file among them, counts as nothing in the way.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
      // errno is saved at once, because read_symlink may change it; the message names the link's
      // target, or the link itself when even that cannot be read.
      const int err = errno;
      std::error_code ec;
      const fs::path to = fs::read_symlink(path, ec);
      return fill(texts::kLinkToNothing, lossy_utf8(ec ? path.native() : to.native()),
                  support::os_error_text(err));
    }
  }
  // access follows a link to its target, so this tests the file that init would really write.
  if (::access(path.c_str(), W_OK) != 0)
    return fill(texts::kCannotWrite, support::os_error_text(errno));
  return std::nullopt;
}

std::vector<ClientReport> gather(const std::optional<std::string>& home,
                                 const launch::Launch& launch, std::chrono::milliseconds limit) {
  std::vector<ClientReport> out;
  // Each report starts from the registry entry; a client without a CLI keeps no command and
  // command_on_path stays false.
  for (const registry::Client& client : registry::all()) {
    ClientReport r;
    r.id = client.id;
    r.display = client.display;
    r.docs = client.docs;
    r.verified = client.verified;
    r.unverified = client.unverified;
    if (client.cli) {
      r.command = client.cli->binary;
      r.command_on_path = launch::which(client.cli->binary).has_value();
    }
    if (home) {
      if (client.file) {
        r.user_config = client.file->path_here(registry::Scope::User, *home);
        r.project_config = client.file->path_here(registry::Scope::Project, *home);
        // Only the user-scope file is probed for a blocker; the project path is reported as the
        // registry gives it.
        if (r.user_config) r.init_blocked = write_blocked(*r.user_config);
      }
      auto [registration, checked] =
          clients::registration(client, registry::Scope::User, *home, launch, limit);
      r.registration = std::move(registration);
      r.checked = std::move(checked);
      r.installed = clients::init::is_installed(client, *home);
    } else {
      r.registration = clients::Unknown{std::string(kNoHome)};
      r.checked = clients::NotChecked{};
      r.installed = false;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ClientReport> gather(const std::optional<std::string>& home) {
  return gather(home, launch::resolve());
}

// Order matters. A registered, other-copy or switched-off answer is shown even for a client not
// detected as installed, while a not-registered or unknown answer yields to "not installed". For
// example, NotRegistered on an uninstalled client gives kNotInstalled.
std::string_view status_word(const ClientReport& c) {
  if (std::holds_alternative<clients::Registered>(c.registration)) return texts::kRegistered;
  if (std::holds_alternative<clients::AnotherCopy>(c.registration)) return texts::kAnotherCopy;
  if (std::holds_alternative<clients::SwitchedOff>(c.registration)) return texts::kSwitchedOff;
  if (!c.installed) return texts::kNotInstalled;
  if (std::holds_alternative<clients::NotRegistered>(c.registration)) return texts::kNotRegistered;
  return texts::kUnknown;
}

bool needs_registration(const ClientReport& c) {
  return c.installed && (std::holds_alternative<clients::NotRegistered>(c.registration) ||
                         std::holds_alternative<clients::AnotherCopy>(c.registration) ||
                         std::holds_alternative<clients::SwitchedOff>(c.registration));
}

// Unknown answers are counted here and never by needs_registration, so the closing can report them
// apart.
bool unknown_here(const ClientReport& c) {
  return c.installed && std::holds_alternative<clients::Unknown>(c.registration);
}

}  // namespace lorimet::doctor
