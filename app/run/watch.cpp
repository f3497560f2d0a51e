#include "app/run/watch.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "app/daemon/client/daemon.hpp"
#include "app/daemon/client/lifecycle.hpp"
#include "app/events/events.hpp"
#include "app/render/event.hpp"
#include "app/run/context.hpp"
#include "support/os_error.hpp"
#include "support/stderr.hpp"
#include "support/stop_signals.hpp"

namespace lorimet::run {

namespace {

namespace json = support::json;

// Between two attempts to find a daemon, and after a stream has ended.
constexpr std::chrono::milliseconds kPause{250};

// What `watch` says about the daemon on standard error, side by side.
std::string waiting_line(const std::filesystem::path& dir) {
  return fmt::format(
      "lorimet: no daemon is running for {}; waiting for one to start (a client's first tool "
      "call starts it)\n",
      style::path(dir));
}
constexpr std::string_view kStoppedLine =
    "lorimet: the daemon stopped; waiting for another to start\n";
std::string lost_line(std::string_view why) {
  return fmt::format("lorimet: lost the daemon ({}); waiting for it to come back\n", why);
}

// A member of `object` when it is text, else "?".
std::string text_or_unknown(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return "?";
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return "?";
  return it->get<std::string>();
}

bool is_hello(const json::Value& v) {
  if (!v.is_object()) return false;
  const auto it = v.find("kind");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "hello";
}

// The pause between attempts, cut short when a termination signal is caught (`stop_fd` turns
// readable): whether one was.
bool pause(int stop_fd) {
  pollfd p{stop_fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + kPause;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

std::string watch_banner(const json::Value& hello, const std::filesystem::path& dir,
                         const style::Style& st) {
  const auto port = hello.is_object() ? hello.find("port") : hello.end();
  const std::string port_text = hello.is_object() && port != hello.end() ? json::compact(*port)
                                                                         : std::string("null");
  const std::string detail =
      fmt::format("127.0.0.1:{}, version {}, store {}", st.safe(port_text, false),
                  st.safe(text_or_unknown(hello, "version"), false), style::path(dir));
  std::string out = st.accent(st.unicode ? "●" : "*") + " " + st.strong("daemon connected") +
                    " " + st.dim(detail) + "\n";

  const auto clients = hello.is_object() ? hello.find("clients") : hello.end();
  if (hello.is_object() && clients != hello.end() && clients->is_array() && !clients->empty()) {
    out += "  clients connected: ";
    bool first = true;
    for (const json::Value& c : *clients) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{} ({})", st.safe(text_or_unknown(c, "client"), false),
                         st.safe(text_or_unknown(c, "namespace"), false));
    }
    out += "\n";
  } else {
    out += "  " + st.dim("no clients connected yet") + "\n";
  }
  return out;
}

std::expected<void, int> watch_header(support::stdout_lock::Locked& out, const json::Value& hello,
                                      const std::filesystem::path& dir, const style::Style& st) {
  (void)out;  // held: the banner goes to descriptor 1 under the lock
  return support::stdout_lock::write_all(1, watch_banner(hello, dir, st));
}

std::expected<void, std::string> run_watch(support::stdout_lock::Locked& out,
                                           const cli::GlobalArgs& globals,
                                           std::optional<std::size_t> count,
                                           const style::Style& st) {
  // SIGINT, SIGTERM and SIGHUP end the watch, one that came before it began too. It does not
  // take them: at their default action they end the process at once, as always; caught for a
  // host (a Python program's handler), they end the watch and reach that handler as it returns.
  const support::stop_signals::Catching catching;
  const int stop_fd = support::stop_signals::fd();
  if (stop_fd < 0) return std::unexpected(std::string("cannot wait for a signal: no descriptor could be made"));
  auto dir = data_dir(globals.data_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const bool json = globals.json;
  const auto stopped = [] { return support::stop_signals::caught() != 0; };

  bool waiting = false;    // the last attempt found no daemon, and said so
  std::uint64_t seen = 0;  // events handled, across reconnections
  const auto reached = [&] { return count && seen >= *count; };
  std::string line_out;

  for (;;) {
    if (stopped()) return {};
    auto found = daemon::client::usable(*dir);
    if (!found) return std::unexpected(found.error().text());
    // An owner that has published no port yet is a daemon still binding its listener (or a
    // process that holds the store without serving): nothing to follow yet, so wait for it.
    if (!*found || !(*found)->port) {
      if (!waiting) support::stderr_lock::write(waiting_line(*dir));
      waiting = true;
      pause(stop_fd);
      continue;
    }
    waiting = false;

    auto daemon = daemon::client::Daemon::create(**found);
    if (!daemon) return std::unexpected(std::move(daemon.error()));

    std::optional<int> output_failure;  // errno of the first failed write, kept to the end
    auto ended = daemon->stream_lines("/events", [&](std::string_view line, const json::Value& v) {
      const bool hello = is_hello(v);
      std::expected<void, int> written;
      if (json) {
        line_out.assign(line);
        line_out += '\n';
        written = support::stdout_lock::write_all(1, line_out);
      } else if (hello) {
        written = watch_header(out, v, *dir, st);
      } else if (auto event = events::Event::read(line)) {
        line_out = render::event(*event, st);
        line_out += '\n';
        written = support::stdout_lock::write_all(1, line_out);
      }
      // Every write goes straight to the descriptor, so each line shows at once also in a pipe.
      if (!written) {
        output_failure = written.error();
        return false;
      }
      if (!hello) ++seen;
      return !reached();
    }, stop_fd);

    if (output_failure) {
      if (*output_failure == EPIPE) return {};
      return std::unexpected(io_err(support::os_error_text(*output_failure)));
    }
    if (reached() || stopped()) return {};
    support::stderr_lock::write(ended ? std::string(kStoppedLine) : lost_line(ended.error()));
    pause(stop_fd);
  }
}

}  // namespace lorimet::run
