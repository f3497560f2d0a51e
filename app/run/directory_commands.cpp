#include "app/run/directory_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/daemon/client/lifecycle.hpp"
#include "app/daemon/routes.hpp"
#include "app/daemon/serve.hpp"
#include "app/demo/demo.hpp"
#include "app/run/context.hpp"
#include "core/entry.hpp"
#include "support/env.hpp"
#include "support/os_error.hpp"
#include "support/owned_fd.hpp"
#include "support/stderr.hpp"
#include "support/stdout.hpp"
#include "support/unicode.hpp"

namespace lorimet::run {

namespace {

using Failure = std::unexpected<std::string>;

void notice(std::string_view text) { support::stderr_lock::write(fmt::format("lorimet: {}\n", text)); }

// The progress file, opened for appending: every line goes to the end in one write, so a
// kill can tear only the last line, never interleave or overwrite one.
class Progress {
 public:
  static std::expected<Progress, std::string> open(const std::string& path) {
    const std::string shown = support::unicode::lossy_utf8(path);
    if (path.find('\0') != std::string::npos)
      return Failure(fmt::format("cannot open {}: {}", shown,
                                 "file name contained an unexpected NUL byte"));
    support::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return Failure(fmt::format("cannot open {}: {}", shown, support::os_error_text(errno)));
    return Progress(std::move(fd));
  }

  // One line: one write call. A short write (a full disk, a signal) goes on from where it
  // stopped; a reader counts only whole lines.
  std::expected<void, std::string> line(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return Failure(fmt::format("cannot write progress: {}",
                                   support::os_error_text(n == 0 ? EIO : errno)));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  explicit Progress(support::OwnedFd fd) : fd_(std::move(fd)) {}
  support::OwnedFd fd_;
};

}  // namespace

std::expected<void, std::string> run_serve(const cli::GlobalArgs& globals,
                                           const cli::Command::Serve& serve) {
  // Started by a client that waits for it: until it serves, what it says goes to that client
  // too (on standard output), so a failure reaches it even when the log could not be written.
  if (support::env::text(support::stderr_lock::kStartReportVar) == "stdout") {
    ::unsetenv(support::stderr_lock::kStartReportVar);
    support::stderr_lock::copy_to(1);
  }
  // `--ephemeral` never reaches here: the runner refuses it for a daemon with nothing to share.
  const cli::PersistArgs persist = merged_persist(globals, serve.persist);
  if (serve.demo_pid &&
      (*serve.demo_pid == 0 ||
       *serve.demo_pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())))
    return Failure(fmt::format("`--demo-pid` must name a process, not {}", *serve.demo_pid));
  auto opened = open_database(persist);
  if (!opened) return Failure(std::move(opened.error()));
  // A demo's daemon removes the demo's whole directory when it stops: only a directory the demo
  // made qualifies.
  std::optional<std::filesystem::path> demo_dir;
  if (serve.demo_pid) {
    const std::filesystem::path store = opened->store ? opened->store->dir() : std::filesystem::path();
    if (store.filename().native() != demo::kStoreFolder ||
        !store.parent_path().filename().native().starts_with(demo::kDirPrefix))
      return Failure(fmt::format(
          "`--demo-pid` is only for the daemon of a demo's store ({}*/store), and {} is not one",
          demo::kDirPrefix, support::unicode::lossy_utf8(store.native())));
    demo_dir = store.parent_path();
  }
  notice(opened->description);
  if (opened->privacy) notice(*opened->privacy);
  daemon::Settings settings;
  settings.routes = daemon::standard_routes;
  if (serve.demo_pid) settings.serves = static_cast<pid_t>(*serve.demo_pid);
  // The store goes into the daemon: when run returns, its last reference is gone, so the log
  // is flushed, the endpoint removed and the lock released before anything more is said.
  auto stopped = daemon::run(std::move(opened->db), std::move(opened->store),
                            persist.idle_timeout, serve.session_timeout, serve.port,
                            std::move(settings));
  if (stopped) notice(fmt::format("daemon stopped ({})", daemon::name(*stopped)));
  // Whatever stopped it (the demo's own ending asking, the demo gone, a signal, a failure), the
  // directory goes with it, now that nothing in it is held: a demo killed at any moment after
  // its daemon started, even while it was ending, leaves nothing behind. The demo removes what
  // is left only when no daemon of it ran.
  if (demo_dir) {
    std::error_code ec;
    std::filesystem::remove_all(*demo_dir, ec);
    if (ec && stopped)
      return Failure(fmt::format("the demo's directory could not be removed: {}",
                                 support::os_error_text(ec.value())));
  }
  if (!stopped) return Failure(std::move(stopped.error()));
  return {};
}

std::expected<void, std::string> run_stop(const cli::GlobalArgs& globals) {
  auto dir = data_dir(globals.data_dir);
  if (!dir) return Failure(std::move(dir.error()));
  auto said = daemon::client::stop(*dir);
  if (!said) return Failure(std::move(said.error()));
  support::stdout_lock::Locked out;
  return print(out, *said + "\n");
}

std::expected<void, std::string> run_crash_writer(const cli::GlobalArgs& globals,
                                                  const cli::Command::CrashWriter& writer) {
  auto opened = open_database(merged_persist(globals, writer.persist));
  if (!opened) return Failure(std::move(opened.error()));
  auto progress = Progress::open(writer.progress);
  if (!progress) return Failure(std::move(progress.error()));
  for (std::uint64_t i = 0; i < writer.limit; ++i) {
    lorimet::core::entry::Value value;
    value.value = lorimet::core::entry::Bytes(fmt::format("value {}", i));
    auto id = opened->db.put("main", fmt::format("key:{:08}", i), value);
    if (!id) return Failure(id.error().to_string());
    // Reported only once the commit's log record is on the disk, whatever the fsync policy.
    if (opened->store)
      if (auto flushed = opened->store->flush(); !flushed)
        return Failure(flushed.error().message());
    if (auto noted = progress->line(id->to_hex() + "\n"); !noted) return noted;
  }
  return {};
}

}  // namespace lorimet::run
