#include "app/daemon/client/lifecycle.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/env.hpp"
#include "support/fs.hpp"
#include "support/join.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"
#include "support/os_error.hpp"
#include "support/owned_fd.hpp"
#include "support/process.hpp"
#include "support/reaper.hpp"
#include "support/stderr.hpp"
#include "support/unicode.hpp"
#include "support/version.hpp"

namespace lorimet::daemon::client {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTimeoutVar = "LORIMET_START_TIMEOUT";
constexpr std::string_view kSpawnVia = "LORIMET_SPAWN_VIA";
constexpr const char* kLogName = "lorimet-daemon.log";
// The log is kept across starts, so that what explains a failure is still there when it
// matters. A start that finds it at this size or more moves it aside to kOlderLogName
// (replacing the one there) and begins a new one: at most about twice this is kept.
constexpr off_t kLogCap = off_t{1} << 20;
constexpr const char* kOlderLogName = "lorimet-daemon.log.1";
constexpr auto kPoll = 25ms;
// How long `stop` gives a holder that does not serve to start serving or to let go.
constexpr auto kSettle = 2s;
// The longest start timeout kept: any more could not be added to a clock reading.
constexpr std::int64_t kMaxTimeoutSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 / 2;
constexpr std::size_t kLogTail = 64 * 1024;

std::string shown(const std::filesystem::path& p) { return support::unicode::lossy_utf8(p.native()); }

Clock::time_point after(Clock::time_point t, Clock::duration d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

// One look at a started child: its end, when it has ended (it is then reaped).
std::optional<support::process::Reaped> look_at(pid_t pid) {
  const auto r = support::process::reap(pid);
  if (r.state == support::process::Reaped::Running) return std::nullopt;
  return r;
}

// The child an ensure call watches: only its own call reaps it while it waits (so its exit
// status is there for the report); left running, it goes to the reaper, which reaps it the
// moment it ends.
struct Watched {
  std::optional<pid_t> pid;
  ~Watched() {
    if (pid) support::reaper::adopt(*pid);
  }
};

bool shell_special(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  return std::string_view("$`\"'\\!;&|<>()*?").find(static_cast<char>(c)) != std::string_view::npos;
}

// The last 8 lines of `text` that are not blank, each after six spaces, joined by line feeds;
// nothing when every line is blank.
std::optional<std::string> last_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\v' || line.back() == '\f'))
      line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (lines.empty()) return std::nullopt;
  const std::size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += "      " + lines[i];
  }
  return out;
}

// What a starting daemon says on the pipe it was given as its standard output (it copies its
// standard error there until it serves): read without blocking, the last 64 KiB kept.
class Said {
 public:
  // The pipe; the write end for the child, or -1 when none could be made.
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    // Blocking again for the child's end, which the child makes non-blocking itself.
    const int flags = ::fcntl(fds[1], F_GETFL);
    if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags & ~O_NONBLOCK) != 0) {
      read_.reset();
      write_.reset();
      return -1;
    }
    return fds[1];
  }
  // Once the child has its copy.
  void close_write() { write_.reset(); }
  void drain() {
    char buf[4096];
    while (read_) {
      const ssize_t n = ::read(read_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) read_.reset();  // the end: the child serves, or has gone
        return;
      }
      text_.append(buf, static_cast<std::size_t>(n));
      if (text_.size() > kLogTail) text_.erase(0, text_.size() - kLogTail);
    }
  }
  const std::string& text() const { return text_; }

 private:
  support::OwnedFd read_;
  support::OwnedFd write_;
  std::string text_;
};

// The log's size, where this start's lines begin (0 when it is missing or not a file).
off_t log_size(const std::filesystem::path& log) {
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

// Opens the daemon log for a start, for appending; one that has reached kLogCap is moved aside
// first. The log is the owner's alone, whatever the directory allows. Without one, why not.
std::expected<support::OwnedFd, std::string> open_log(const std::filesystem::path& dir) {
  const std::filesystem::path log = dir / kLogName;
  auto open = [&] { return support::fs::open_file(log, O_WRONLY | O_CREAT | O_APPEND, 0600); };
  auto opened = open();
  if (!opened) return std::unexpected(std::move(opened.error().text));
  support::OwnedFd fd = std::move(*opened);
  struct stat st {};
  // Moved aside only while the name is still the file just looked at (another start may have
  // moved it meanwhile).
  if (::fstat(fd.get(), &st) == 0 && st.st_size >= kLogCap && support::fs::names_open_file(log, fd.get()) &&
      ::rename(log.c_str(), (dir / kOlderLogName).c_str()) == 0) {
    opened = open();
    if (!opened) return std::unexpected(std::move(opened.error().text));
    fd = std::move(*opened);
  }
  // A log others may read is not written to.
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid() &&
      ::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(support::os_error_text(errno));
  return fd;
}

// The last lines of the log worth showing from offset `begin` on (where this start's lines
// begin), or nullopt when it cannot be read (or is not UTF-8) or holds nothing but blank lines
// there.
std::optional<std::string> log_tail(const std::filesystem::path& log, off_t begin) {
  auto opened = support::fs::open_file(log, O_RDONLY);
  if (!opened) return std::nullopt;
  const support::OwnedFd fd = std::move(*opened);
  struct stat st {};
  std::string text;
  if (::fstat(fd.get(), &st) == 0) {
    // A log shorter than that was begun anew meanwhile (another start moved it aside).
    if (begin > st.st_size) begin = 0;
    const off_t cap = static_cast<off_t>(kLogTail);
    const off_t from = std::max(begin, st.st_size > cap ? st.st_size - cap : off_t{0});
    text.resize(static_cast<std::size_t>(st.st_size - from));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n =
          ::pread(fd.get(), text.data() + got, text.size() - got, from + static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (from > begin) {  // the first line is cut: start at the next whole one
      const auto nl = text.find('\n');
      text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
  }
  if (!support::unicode::valid_utf8(text)) return std::nullopt;
  return last_lines(text);
}

// How the report speaks of the daemon's own output: the log's last lines; or, when they are
// not there (the log could not be opened, or nothing reached it), what the daemon said on its
// pipe; or that nothing was said.
std::string output_part(const std::filesystem::path& log, off_t begin,
                        const std::optional<std::string>& log_error, const std::string& said_text) {
  const auto tail = log_tail(log, begin);
  const auto said = last_lines(support::unicode::lossy_utf8(said_text));
  // The log keeps every line; it is shown unless it lacks what the daemon said last.
  const bool log_has_it = tail && (!said || tail->ends_with(said->substr(said->rfind('\n') + 1)));
  if (log_has_it) return fmt::format("  Its own output is in {}, which ends:\n{}", shown(log), *tail);
  if (said && log_error)
    return fmt::format("  Its own output could not go to {} ({}); it said:\n{}", shown(log), *log_error, *said);
  if (said) return fmt::format("  What it said did not reach {}; it said:\n{}", shown(log), *said);
  if (log_error) return fmt::format("  Its own output could not go to {} ({}).", shown(log), *log_error);
  return fmt::format("  Its own output goes to {} (nothing was written there).", shown(log));
}

// The spawn helper named by LORIMET_SPAWN_VIA, when it names one.
std::optional<std::vector<std::string>> spawn_helper() {
  const auto text = support::env::text(kSpawnVia);
  if (!text) return std::nullopt;
  auto words = support::json_read::decode<std::vector<std::string>>(*text);
  if (!words || words->empty()) return std::nullopt;
  return *words;
}

}  // namespace

std::string DaemonError::text() const {
  if (const auto* o = std::get_if<OtherVersion>(&v))
    return fmt::format(
        "a Lorimet daemon from version {} already owns {}, and this is version {}.\nTwo versions "
        "must not share one store: the formats they write need not match, and guessing is how "
        "data gets corrupted.\nRun `lorimet stop` to shut the running one down, then try again. "
        "If you upgraded with pip or cargo, any tool still running the old `lorimet mcp` keeps "
        "the old version until that tool is restarted.",
        o->running, o->dir, o->ours);
  if (const auto* d = std::get_if<DidNotStart>(&v)) return d->report;
  if (const auto* n = std::get_if<NotTakenOver>(&v))
    return fmt::format(
        "the Lorimet daemon (process {}) refused the request unrun while stopping, and no other "
        "daemon took over {} within {} seconds",
        n->pid, n->dir, n->waited.count());
  if (const auto* s = std::get_if<StillStopping>(&v))
    return fmt::format(
        "the Lorimet daemon (process {}) was still stopping {}, so nothing was sent to it: it "
        "folds its history before it lets go of {}, which can take a while in a store of many "
        "branches, and the next daemon starts then. Try again once it has stopped (`{}` waits "
        "for it).",
        s->pid, s->waited, s->dir, s->stop);
  return fmt::format("cannot start the Lorimet daemon: {}", std::get<CannotStart>(v).reason);
}

namespace {

std::expected<std::optional<Endpoint>, DaemonError> owner_of(const std::filesystem::path& dir) {
  auto held = persist::lock::holder(dir);
  if (!held) return std::optional<Endpoint>{};
  // Held with no record to read: a daemon that has not published yet, or one whose record was
  // removed under it (it puts it back within a moment). Either way an owner that does not
  // serve, known by the id its lock file gives.
  if (!held->endpoint) {
    Endpoint unpublished;
    unpublished.pid = held->pid;
    return std::optional<Endpoint>(std::move(unpublished));
  }
  std::optional<Endpoint> owner = std::move(held->endpoint);
  if (!owner->port) return owner;
  const std::string version = owner->lorimet_version.value_or("unknown");
  if (version == support::kVersion) return owner;
  return std::unexpected(DaemonError{OtherVersion{version, std::string(support::kVersion), shown(dir)}});
}

}  // namespace

std::expected<std::optional<Endpoint>, DaemonError> usable(const std::filesystem::path& dir) {
  return owner_of(dir);
}

std::expected<std::chrono::seconds, DaemonError> start_timeout_of(
    const std::optional<std::string>& value) {
  if (!value) return std::chrono::seconds(60);
  const std::string trimmed = support::unicode::trim_white_space(*value);
  if (trimmed.empty()) return std::chrono::seconds(60);
  std::string_view digits = trimmed;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t n = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok || n == 0)
    return std::unexpected(DaemonError{CannotStart{fmt::format(
        "{} must be a whole number of seconds above zero, got `{}`", kTimeoutVar, *value)}});
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(n, kMaxTimeoutSeconds)));
}

std::expected<std::chrono::seconds, DaemonError> start_timeout() {
  return start_timeout_of(support::env::text(kTimeoutVar));
}

std::vector<std::string> start_command(const std::filesystem::path& dir,
                                       const launch::Launch& launch, std::uint64_t idle,
                                       const std::vector<std::string>& more) {
  // The directory goes in as its bytes: a path that is not UTF-8 must name the same place.
  std::vector<std::string> words = {"serve", "--data-dir", dir.native(), "--port", "0",
                                    "--idle-timeout", std::to_string(idle)};
  words.insert(words.end(), more.begin(), more.end());
  return launch.spawn_argv(words);
}

std::string tried(const std::vector<std::string>& command) {
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i) out += ' ';
    const std::string word = support::unicode::lossy_utf8(command[i]);
    if (std::any_of(word.begin(), word.end(), [](char c) { return shell_special(c); })) {
      // Advice to paste: single quotes keep every special character as it is.
      out += '\'';
      for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      out += '\'';
    } else if (word.find(' ') != std::string::npos) {
      out += '"' + word + '"';
    } else {
      out += word;
    }
  }
  return out;
}

std::expected<Endpoint, DaemonError> ensure_reporting(const std::filesystem::path& dir,
                                                      const launch::Launch& launch,
                                                      std::uint64_t idle_timeout_seconds,
                                                      const Progress& progress,
                                                      const std::vector<std::string>& more) {
  auto first = usable(dir);
  if (!first) return std::unexpected(first.error());
  if (*first && (*first)->port) return **first;
  const bool owned = first->has_value();  // by something that does not serve yet

  const auto timeout = start_timeout();
  if (!timeout) return std::unexpected(timeout.error());
  const std::vector<std::string> command = start_command(dir, launch, idle_timeout_seconds, more);
  const std::string shown_command = tried(command);
  const std::filesystem::path log = dir / kLogName;

  Watched watched;
  std::optional<pid_t>& child = watched.pid;
  Said said;
  std::optional<std::string> log_error;  // why the log could not be opened
  off_t log_begin = 0;                    // where this start's lines begin in the log
  const auto began = Clock::now();

  // Starts the daemon, directly (its log and its report pipe) or through the spawn helper.
  auto start = [&]() -> std::optional<DaemonError> {
    if (auto helper = spawn_helper()) {
      for (const std::string& word : command)
        if (!support::unicode::valid_utf8(word))
          return DaemonError{CannotStart{fmt::format(
              "cannot encode the daemon command: `{}` is not valid UTF-8",
              support::unicode::lossy_utf8(word))}};
      support::json::Value array = support::json::Value::array();
      for (const std::string& word : command) array.push_back(word);
      // What the daemon the helper starts writes to the log, if anything, follows what is there.
      log_begin = log_size(log);
      support::process::Options o;
      o.argv = *helper;
      o.argv.push_back(support::json::compact(array));
      o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<std::chrono::seconds>(*timeout, std::chrono::seconds(kMaxTimeoutSeconds / 1000)));
      auto ran = support::process::run(o);
      if (!ran) return DaemonError{CannotStart{fmt::format("cannot run the spawn helper: {}", ran.error())}};
      if (ran->timed_out)
        return DaemonError{CannotStart{fmt::format(
            "the spawn helper failed: it did not finish within {}s", timeout->count())}};
      if (!ran->success())
        return DaemonError{CannotStart{fmt::format(
            "the spawn helper failed: {}", support::unicode::trim_white_space(ran->stderr_tail))}};
      return std::nullopt;
    }
    if (command.empty()) return DaemonError{CannotStart{"there is no command to start a daemon with"}};
    // The directory first, as the store makes it: on a first start nothing else has yet, and
    // the log inside it is all a failed start leaves to read.
    const int made = persist::lock::create_dir(dir);
    auto opened = open_log(dir);
    const support::OwnedFd fd = opened ? std::move(*opened) : support::OwnedFd();
    if (fd) {
      const off_t end = ::lseek(fd.get(), 0, SEEK_END);
      log_begin = end > 0 ? end : 0;
      // Read lossily once joined: a blank never joins an invalid sequence, so each word reads as
      // it would alone.
      const std::string words = support::unicode::lossy_utf8(support::join(command, " "));
      support::stderr_lock::write_to(fd.get(),
                                     fmt::format("lorimet: starting the daemon: {}\n", words));
    } else {
      // A directory that could not be made says why better than the log inside it.
      log_error = made != 0 ? support::os_error_text(made) : opened.error();
    }
    // Until it serves, the daemon also says on a pipe of ours what it writes to its log: a
    // failure reaches us even when the log cannot be written.
    const int report = said.open();
    std::vector<std::pair<std::string, std::string>> env;
    if (report >= 0) env.emplace_back(support::stderr_lock::kStartReportVar, "stdout");
    auto pid = support::process::spawn_detached(command, fd.get(), report, env);
    said.close_write();
    if (!pid) return DaemonError{CannotStart{pid.error()}};
    child = *pid;
    return std::nullopt;
  };

  // A directory held without serving (a daemon still starting, or one stopping) is waited for:
  // a second daemon could only lose the lock race. One that lets go meanwhile gets its
  // successor started then.
  bool started = false;
  if (!owned) {
    if (auto failed = start()) return std::unexpected(*failed);
    started = true;
  }

  auto deadline = after(began, *timeout);
  std::string reason = "no endpoint file appeared";
  std::optional<bool> told_stopping;  // what progress said last: a stop, or a start
  bool ended = false;  // the process started here ended before it served
  // A daemon that stops keeps the token in its record and has no port: until it lets go, the
  // wait is for its stop, not for a start.
  std::optional<std::uint32_t> stopping;
  for (;;) {
    said.drain();
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto seen = owner_of(dir);
    if (!seen) return std::unexpected(seen.error());
    const bool owner_waiting = seen->has_value() && !(*seen)->port;
    if (*seen && (*seen)->port) return **seen;
    stopping = owner_waiting && !started && (*seen)->token ? std::optional((*seen)->pid) : std::nullopt;
    if (!started && !seen->has_value()) {
      if (auto failed = start()) return std::unexpected(*failed);
      started = true;
    }
    if (child) {
      if (auto gone = look_at(*child)) {
        child.reset();
        ended = true;
        reason = gone->state == support::process::Reaped::Exited
                     ? fmt::format("its process exited with code {} before serving", gone->code)
                     : std::string("its process was ended before serving");
        // Our process lost; a daemon that took the directory meanwhile still gets its time.
        if (!owner_waiting) deadline = std::min(deadline, after(now, 2s));
      }
    }
    if (owner_waiting) reason = "something owns the directory but is not serving";
    if (progress && now - began >= 3s && told_stopping != stopping.has_value()) {
      told_stopping = stopping.has_value();
      progress(Waiting{now - began, stopping});
    }
    std::this_thread::sleep_for(kPoll);
  }
  said.drain();

  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  elapsed = std::clamp(elapsed, std::chrono::seconds(1), *timeout);
  const std::string phrase = elapsed < *timeout ? fmt::format("after {}s", elapsed.count())
                                                : fmt::format("within {}s", timeout->count());
  // A daemon still stopping is no start that failed, nor one a slow machine delays.
  if (stopping) return std::unexpected(DaemonError{StillStopping{*stopping, shown(dir), phrase, stop_command(dir)}});
  // More time helps only a start that ran out of it; a process that ended has said why.
  const std::string slow =
      ended ? std::string()
            : fmt::format("; and if this machine is simply slow to start a new program (an "
                          "antivirus scan of a new executable, say), allow longer with {}=180 and "
                          "try again",
                          kTimeoutVar);
  return std::unexpected(DaemonError{DidNotStart{fmt::format(
      "the Lorimet daemon did not start {} ({}).\n  Tried: {}\n{}\n  What to do: run that "
      "command yourself to see it fail in front of you; run `{}` to see the state of the data "
      "directory{}.",
      phrase, reason, shown_command, output_part(log, log_begin, log_error, said.text()),
      doctor_command(dir), slow)}});
}

std::string still_starting_text(const Waiting& waiting) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waiting.elapsed).count();
  if (waiting.stopping)
    return fmt::format(
        "waiting for the Lorimet daemon (process {}) to finish stopping ({}s so far); it folds its "
        "history before it lets go of the data directory, and the next daemon starts then",
        *waiting.stopping, seconds);
  return fmt::format(
      "still starting the Lorimet daemon ({}s so far); a first start can take a while as the "
      "system checks a new program and the store is read",
      seconds);
}

void still_starting(const Waiting& waiting) {
  support::stderr_lock::write(fmt::format("lorimet: {}\n", still_starting_text(waiting)));
}

std::expected<Endpoint, DaemonError> ensure(const std::filesystem::path& dir,
                                            const launch::Launch& launch,
                                            std::uint64_t idle_timeout_seconds,
                                            const std::vector<std::string>& more) {
  return ensure_reporting(dir, launch, idle_timeout_seconds, still_starting, more);
}

std::filesystem::path log_file(const std::filesystem::path& dir) { return dir / kLogName; }

std::string doctor_command(const std::filesystem::path& dir) {
  return tried({"lorimet", "--data-dir", dir.native(), "doctor"});
}

std::string stop_command(const std::filesystem::path& dir) {
  return tried({"lorimet", "--data-dir", dir.native(), "stop"});
}

bool same_daemon(const Endpoint& a, const Endpoint& b) {
  return a.pid == b.pid && a.port == b.port && a.token == b.token;
}

std::expected<std::optional<Endpoint>, DaemonError> passed_by(const Endpoint& refused,
                                                              const std::filesystem::path& dir,
                                                              Clock::time_point since,
                                                              std::chrono::seconds limit) {
  const auto deadline = after(since, limit);
  for (;;) {
    auto seen = usable(dir);
    if (!seen || !*seen || !(*seen)->port || !same_daemon(**seen, refused)) return seen;
    if (Clock::now() >= deadline)
      return std::unexpected(DaemonError{NotTakenOver{refused.pid, shown(dir), limit}});
    std::this_thread::sleep_for(kPoll);
  }
}

std::expected<Endpoint, DaemonError> ensure_instead_of(
    const Endpoint& refused, const std::filesystem::path& dir, const launch::Launch& launch,
    std::uint64_t idle_timeout_seconds, const Progress& progress,
    const std::vector<std::string>& more, std::chrono::seconds limit) {
  const auto began = Clock::now();
  for (;;) {
    auto owner = passed_by(refused, dir, began, limit);
    if (!owner) return std::unexpected(owner.error());
    if (*owner && (*owner)->port) return **owner;
    auto found = ensure_reporting(dir, launch, idle_timeout_seconds, progress, more);
    // The refused daemon named again (its record was put back) is waited out once more.
    if (!found || !same_daemon(*found, refused)) return found;
  }
}

namespace {

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// A blocking TCP connection to 127.0.0.1:port made within `limit`; the socket, or errno.
std::expected<support::OwnedFd, int> connect_local(std::uint16_t port,
                                                   std::chrono::milliseconds limit) {
  support::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::unexpected(errno);
  const int fd = socket.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    int err = ETIMEDOUT;
    socklen_t len = sizeof err;
    if (r > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(err);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return socket;
}

// Waits, up to ten seconds, until the daemon `owner` (asked to stop, or found stopping) lets go
// of `dir` and its process is gone: the stop's line, or why not.
std::expected<std::string, std::string> let_go(const std::filesystem::path& dir,
                                               const Endpoint& owner,
                                               support::reaper::Watch& process, bool asked) {
  const std::string where = shown(dir);
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    // A daemon folds its history before it lets go: the line after the one every caller knows
    // says so, and what to do.
    if (Clock::now() >= deadline)
      return std::unexpected(fmt::format(
          "{0}, and it still holds {1} ten seconds later\nIt may still be folding its history, "
          "which can take longer in a store of many branches; it lets go of the directory once "
          "that is done. To end it at once, `kill -9 {2}` loses no acknowledged write (the next "
          "daemon folds instead).",
          asked ? fmt::format("asked process {} to stop", owner.pid)
                : fmt::format("process {} was stopping already", owner.pid),
          where, owner.pid));
    if (!persist::lock::holder(dir)) break;
    std::this_thread::sleep_for(kPoll);
  }
  // Stopped means gone: ended, and reaped when this process started it.
  if (!process.wait_gone(deadline))
    return std::unexpected(fmt::format(
        "process {} let go of {} but had not ended ten seconds after {}", owner.pid, where,
        asked ? "it was asked to stop" : "it was found stopping"));
  return fmt::format("stopped the daemon (process {}) on {}", owner.pid, where);
}

}  // namespace

std::expected<std::string, std::string> stop(const std::filesystem::path& dir) {
  const std::string where = shown(dir);
  // A holder that does not serve right now may be a daemon between two states: starting (its
  // port comes), stopping (it lets go), or serving with its record removed under it (it puts
  // the record back within 250 ms). It gets a moment to become one or the other. A daemon that
  // stops says so at once: its record keeps the daemon token and has no port.
  std::optional<persist::lock::Holder> held = persist::lock::holder(dir);
  auto serving = [&] { return held->endpoint && held->endpoint->port && held->endpoint->token; };
  auto stopping = [&] { return held->endpoint && !held->endpoint->port && held->endpoint->token; };
  const auto settle_by = Clock::now() + kSettle;
  while (held && !serving() && !stopping() && Clock::now() < settle_by) {
    std::this_thread::sleep_for(kPoll);
    held = persist::lock::holder(dir);
  }
  if (!held) return fmt::format("nothing is running on {}", where);
  if (!held->endpoint)
    return std::unexpected(fmt::format(
        "{} holds {} but published no endpoint, so it cannot be asked to stop.\nIt will release "
        "the directory when it exits.",
        held->pid ? fmt::format("process {}", held->pid) : std::string("a process"), where));
  const auto owner = std::move(held->endpoint);
  if (!owner->token)
    return std::unexpected(fmt::format(
        "process {} owns {} but is not a daemon, so there is nothing to stop.\nIt will release "
        "the directory when it exits.",
        owner->pid, where));
  // Watched from before it is asked, so that its id names this process until it is gone.
  support::reaper::Watch process(static_cast<pid_t>(owner->pid));
  // Already stopping: nothing to ask, only the same wait.
  if (!owner->port) return let_go(dir, *owner, process, false);
  if (!visible_ascii(*owner->token))
    return std::unexpected(
        "cannot send the shutdown request: the endpoint file's token holds a byte that cannot go "
        "into a request header");
  const std::string address = fmt::format("127.0.0.1:{}", *owner->port);
  auto connected = connect_local(*owner->port, 10s);
  if (!connected)
    return std::unexpected(fmt::format("cannot reach the daemon on {}: {}", address,
                                       support::os_error_text(connected.error())));
  const int fd = connected->get();
  timeval tv{10, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(fmt::format("cannot set a timeout on the connection: {}",
                                       support::os_error_text(errno)));
  const std::string request = fmt::format(
      "POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n",
      *owner->port, *owner->token);
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("cannot send the shutdown request: {}", support::os_error_text(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (answer.starts_with("HTTP/1.1 401"))
    return std::unexpected("the daemon rejected the token in its own endpoint file");
  return let_go(dir, *owner, process, true);
}

namespace {

// Ends a process and waits until it is gone (reaped, when it is a child handed to the reaper).
void end_process(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return;
  support::reaper::Watch process(pid);
  ::kill(pid, SIGKILL);
  // `end` never fails: one still there ten seconds after SIGKILL (held in the kernel) ends by
  // itself once let go, and a child handed to the reaper is reaped then; nothing waits on it.
  (void)process.wait_gone(support::reaper::Clock::now() + 10s);
}

}  // namespace

std::vector<pid_t> children_started_for(const std::filesystem::path& dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = support::fs::read_file(entry.path() / "stat");
    if (!stat) continue;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // After the name: the state, then the parent's id.
    unsigned long parent = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %lu", &state, &parent) != 2) continue;
    if (parent != static_cast<unsigned long>(::getpid())) continue;
    auto cmdline = support::fs::read_file(entry.path() / "cmdline");
    if (!cmdline) continue;
    std::vector<std::string_view> args;
    for (std::size_t from = 0; from < cmdline->size();) {
      const std::size_t end = std::min(cmdline->find('\0', from), cmdline->size());
      args.emplace_back(std::string_view(*cmdline).substr(from, end - from));
      from = end + 1;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--data-dir" && args[i + 1] == dir.native()) {
        found.push_back(static_cast<pid_t>(std::stoul(name)));
        break;
      }
  }
  return found;
}

void end(const std::filesystem::path& dir) {
  (void)stop(dir);  // best effort: what is left running is ended by its process id below
  if (const auto held = persist::lock::holder(dir)) {
    std::uint32_t pid = held->pid;
    if (pid == 0 && held->endpoint) pid = held->endpoint->pid;
    end_process(static_cast<pid_t>(pid));
  }
  for (pid_t child : children_started_for(dir)) end_process(child);
}

}  // namespace lorimet::daemon::client
