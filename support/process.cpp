#include "support/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "support/child_groups.hpp"
#include "support/os_error.hpp"
#include "support/owned_fd.hpp"

extern char** environ;

namespace lorimet::support::process {

namespace {

using Clock = std::chrono::steady_clock;
using support::OwnedFd;

// After a timeout, how long processes outside the group may keep the pipes open.
constexpr std::chrono::milliseconds kDrainAfterTimeout{2000};

struct Tail {
  std::string data;
  std::uint64_t total = 0;
  std::size_t keep = 0;
  void add(const char* p, std::size_t n) {
    total += n;
    if (keep == 0) return;
    if (n >= keep) {
      data.assign(p + (n - keep), keep);
      return;
    }
    data.append(p, n);
    // Trim in batches so a chatty child does not cost a memmove per read.
    if (data.size() > 2 * keep) data.erase(0, data.size() - keep);
  }
  std::string finish() {
    if (data.size() > keep) data.erase(0, data.size() - keep);
    return std::move(data);
  }
};

std::vector<std::string> build_env(const Options& o) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string k(kv.substr(0, eq));
      if (vars.emplace(k, std::string(kv.substr(eq + 1))).second) order.push_back(k);
    }
  }
  for (const auto& k : o.env_unset) vars.erase(k);
  for (const auto& [k, v] : o.env_set) {
    if (!vars.contains(k)) order.push_back(k);
    vars[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& k : order) {
    auto it = vars.find(k);
    if (it != vars.end()) out.push_back(k + "=" + it->second);
  }
  return out;
}

// True when the child has ended (it stays a zombie, so its pid and group id stay reserved).
bool has_exited(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

// The file actions and attributes every child of ours starts with: its own process group,
// default signal handling and an empty mask whatever the host set up (an ignored SIGPIPE would
// otherwise be inherited through exec), and the descriptors the caller adds. A call that could
// not record its part is kept in `error`, and the spawn then fails with it: a child without its
// working directory or its descriptors must not run at all.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int error = 0;  // the first failure of a set-up call, as an errno
  SpawnSetup() {
    note(posix_spawn_file_actions_init(&actions));
    note(posix_spawnattr_init(&attr));
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) (void)sigaddset(&defaults, s);  // refuses libc-internal ones
    note(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETSIGDEF));
    note(posix_spawnattr_setpgroup(&attr, 0));
    note(posix_spawnattr_setsigmask(&attr, &none));
    note(posix_spawnattr_setsigdefault(&attr, &defaults));
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  void note(int rc) {
    if (error == 0) error = rc;
  }
  void stdio(int fd, const char* path, int flags) {
    note(posix_spawn_file_actions_addopen(&actions, fd, path, flags, 0));
  }
  void dup(int from, int to) { note(posix_spawn_file_actions_adddup2(&actions, from, to)); }
  void chdir(const char* dir) { note(posix_spawn_file_actions_addchdir_np(&actions, dir)); }
  // Makes the child lead a session of its own, not only a group: a new session is a new group
  // too, led by the child. The group flag goes, as a session leader may not change its group.
  void own_session() {
    short flags = 0;
    note(posix_spawnattr_getflags(&attr, &flags));
    flags = static_cast<short>((flags & ~POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSID);
    note(posix_spawnattr_setflags(&attr, flags));
  }
  void close_from_3() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    note(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
#endif
  }
};

// Starts argv with the environment given; argv[0] is searched on PATH when it holds no '/'.
[[nodiscard]]
std::expected<pid_t, int> spawn_with(const SpawnSetup& setup, std::vector<std::string> args,
                                std::vector<std::string> env) {
  if (setup.error != 0) return std::unexpected(setup.error);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool search = args[0].find('/') == std::string::npos;
  const int rc =
      search ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data())
             : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

std::vector<std::string> shell(std::string_view command_text) {
  return {"/bin/sh", "-c", std::string(command_text)};
}

void Stopper::stop() {
  Lock lock(mu_);
  stopped_ = true;
  for (pid_t group : groups_) ::kill(-group, SIGKILL);
}

bool Stopper::stopped() const {
  Lock lock(mu_);
  return stopped_;
}

bool Stopper::enter(pid_t group) {
  Lock lock(mu_);
  if (stopped_) return false;
  groups_.insert(group);
  return true;
}

void Stopper::leave(pid_t group) {
  Lock lock(mu_);
  groups_.erase(group);
}

std::expected<Result, std::string> run(const Options& options) {
  if (options.argv.empty()) return std::unexpected(os_error_text(EINVAL));

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  OwnedFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  OwnedFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnSetup setup;
  setup.stdio(0, "/dev/null", O_RDONLY);
  setup.dup(out_w.get(), 1);
  setup.dup(err_w.get(), 2);
  setup.close_from_3();
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    setup.chdir(cwd.c_str());
  }

  // While the child runs, a termination signal that would end this process at once kills the
  // child's group first.
  const child_groups::Running running;
  const auto start = Clock::now();
  const auto spawned =
      child_groups::start([&] { return spawn_with(setup, options.argv, build_env(options)); });
  if (!spawned) return std::unexpected(os_error_text(spawned.error()));
  const pid_t pid = *spawned;
  if (options.stopper && !options.stopper->enter(pid)) ::kill(-pid, SIGKILL);
  out_w.reset();
  err_w.reset();

  Result result;
  Tail tails[2];
  tails[0].keep = tails[1].keep = options.tail_bytes;
  OwnedFd* readers[2] = {&out_r, &err_r};
  std::optional<Clock::time_point> deadline;
  // A timeout too long for the clock to represent its deadline is no timeout at all.
  if (options.timeout &&
      *options.timeout <= std::chrono::duration_cast<std::chrono::milliseconds>(
                              Clock::time_point::max() - start)) {
    deadline = start + *options.timeout;
  }
  std::optional<Clock::time_point> drain_until;  // after a kill: stop waiting for stragglers
  std::optional<Clock::time_point> exited_at;
  bool killed = false;
  char buf[65536];
  // Readable once the child has exited, so the loop wakes at that moment instead of polling.
  OwnedFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Stops the whole group while the leader is still unreaped (its id cannot have been reused),
  // then reads what is left for at most `drain`.
  auto stop_group = [&](Clock::time_point now, std::chrono::milliseconds drain) {
    ::kill(-pid, SIGKILL);
    killed = true;
    drain_until = now + drain;
  };

  for (;;) {
    if (!exited_at && has_exited(pid)) exited_at = Clock::now();
    const bool open = out_r || err_r;
    if (!open && exited_at) break;
    auto now = Clock::now();
    if (deadline && !killed && now >= *deadline) {
      result.timed_out = !exited_at;
      stop_group(now, kDrainAfterTimeout);
    }
    if (exited_at && options.exit_grace && !killed && now >= *exited_at + *options.exit_grace) {
      // Something the command left running holds its output open.
      stop_group(now, std::chrono::milliseconds(0));
    }
    if (drain_until && now >= *drain_until) {
      // Something outside the group still holds the pipes; stop reading.
      out_r.reset();
      err_r.reset();
      continue;
    }

    // Sleep until output arrives, the child exits, or the next moment something is due.
    std::optional<Clock::time_point> due = drain_until;
    auto sooner = [&](Clock::time_point t) { due = due ? std::min(*due, t) : t; };
    if (deadline && !killed) sooner(*deadline);
    if (exited_at && options.exit_grace && !killed) sooner(*exited_at + *options.exit_grace);
    const bool watch_exit = !exited_at && exit_fd;
    // Without a process descriptor the exit is noticed by asking every few milliseconds.
    if (!exited_at && !watch_exit) sooner(now + std::chrono::milliseconds(open ? 20 : 5));
    int wait_ms = -1;
    if (due) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
    }
    pollfd fds[3];
    nfds_t n = 0;
    int which[3];
    for (int i = 0; i < 2; ++i)
      if (*readers[i]) {
        fds[n] = {readers[i]->get(), POLLIN, 0};
        which[n++] = i;
      }
    if (watch_exit) {
      fds[n] = {exit_fd.get(), POLLIN, 0};
      which[n++] = 2;
    }
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0 && errno != EINTR) {
      out_r.reset();
      err_r.reset();
      continue;
    }
    for (nfds_t k = 0; pr > 0 && k < n; ++k) {
      if (which[k] == 2 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        tails[which[k]].add(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        readers[which[k]]->reset();
      }
    }
  }

  if (options.stopper) options.stopper->leave(pid);
  child_groups::forget(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.elapsed_seconds =
      std::chrono::duration<double>(exited_at.value_or(Clock::now()) - start).count();
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.stdout_bytes = tails[0].total;
  result.stderr_bytes = tails[1].total;
  result.stdout_tail = tails[0].finish();
  result.stderr_tail = tails[1].finish();
  return result;
}

}  // namespace lorimet::support::process

namespace lorimet::support::process {

std::expected<pid_t, std::string> spawn_detached(
    const std::vector<std::string>& argv, int stderr_fd, int stdout_fd,
    const std::vector<std::pair<std::string, std::string>>& env_set) {
  if (argv.empty()) return std::unexpected(os_error_text(EINVAL));
  SpawnSetup setup;
  setup.stdio(0, "/dev/null", O_RDONLY);
  if (stdout_fd >= 0)
    setup.dup(stdout_fd, 1);
  else
    setup.stdio(1, "/dev/null", O_WRONLY);
  if (stderr_fd >= 0)
    setup.dup(stderr_fd, 2);
  else
    setup.stdio(2, "/dev/null", O_WRONLY);
  setup.close_from_3();
  setup.own_session();
  Options env;
  env.env_set = env_set;
  const auto pid = spawn_with(setup, argv, build_env(env));
  if (!pid) return std::unexpected(os_error_text(pid.error()));
  return *pid;
}

Reaped reap(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return {Reaped::Running};
  if (r < 0) return {Reaped::Gone};
  if (WIFEXITED(status)) return {Reaped::Exited, WEXITSTATUS(status)};
  return {Reaped::Signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace lorimet::support::process
