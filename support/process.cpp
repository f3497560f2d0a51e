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

#include "support/os_error.hpp"

extern char** environ;

namespace lorimet::support::process {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor once, on every path out.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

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

}  // namespace

std::vector<std::string> shell(std::string_view command_text) {
  return {"/bin/sh", "-c", std::string(command_text)};
}

std::expected<Result, std::string> run(const Options& options) {
  if (options.argv.empty()) return std::unexpected(os_error_text(EINVAL));

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  // Own process group; default signal handling and an empty mask whatever the host set up
  // (an ignored SIGPIPE would otherwise be inherited through exec).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);  // refuses libc-internal ones
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> env = build_env(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = -1;
  const bool search = args[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error_text(rc));
  out_w.reset();
  err_w.reset();

  Result result;
  Tail tails[2];
  tails[0].keep = tails[1].keep = options.tail_bytes;
  Fd* readers[2] = {&out_r, &err_r};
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

  for (;;) {
    if (!exited_at && has_exited(pid)) exited_at = Clock::now();
    const bool open = out_r.fd >= 0 || err_r.fd >= 0;
    if (!open && exited_at) break;
    auto now = Clock::now();
    if (deadline && !killed && now >= *deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      result.timed_out = !exited_at;
      drain_until = now + std::chrono::seconds(2);
    }
    if (drain_until && now >= *drain_until) {
      // Something outside the group still holds the pipes; stop reading.
      out_r.reset();
      err_r.reset();
      continue;
    }
    // Wake at least every 20 ms to notice the child's exit once the pipes are closed.
    int wait_ms = 20;
    if (open) {
      wait_ms = exited_at ? 100 : 20;
      if (deadline && !killed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
        wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, wait_ms));
      }
      pollfd fds[2];
      nfds_t n = 0;
      int which[2];
      for (int i = 0; i < 2; ++i)
        if (readers[i]->fd >= 0) {
          fds[n] = {readers[i]->fd, POLLIN, 0};
          which[n++] = i;
        }
      int pr = ::poll(fds, n, wait_ms);
      if (pr < 0 && errno != EINTR) {
        out_r.reset();
        err_r.reset();
        continue;
      }
      for (nfds_t k = 0; pr > 0 && k < n; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
        if (got > 0) {
          tails[which[k]].add(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          readers[which[k]]->reset();
        }
      }
    } else {
      ::usleep(static_cast<useconds_t>(
          deadline && !killed
              ? std::clamp<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now)
                        .count(),
                    0, 5000)
              : 5000));
    }
  }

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
