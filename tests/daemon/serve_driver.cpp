// Does what `lorimet serve` does around daemon::run (open the store, print its description, run,
// print the stop line), with test routes in place of the real ones:
//   /brain/app.js  a static page (no token)
//   /cli           body "put KEY VALUE": puts on branch main from the blocking pool, "ok\n";
//                  body "sleep MS": publishes an event with key "sleeping", holds the
//                  blocking pool that long, "slept\n"; body "wait PATH": the same, until
//                  the file PATH exists (a minute at most);
//                  a body of several lines runs them in turn, each "put KEY VALUE" or "await
//                  refusal" (prints "awaiting refusal" on standard output, then waits until the
//                  store takes no more writes): "ok\n", or 500 with the first put's failure
//   /report        publishes one event whose key is the body, "published\n"
// With `--routes standard` it serves the production routes (daemon::standard_routes) instead.
// Standard output gets "handlers restored" when the signal handlers that were in place before
// daemon::run (this driver's markers) are back after it. `--fail-fold-dir-sync 1` fails (EIO)
// each directory sync right after a rename onto `lorimet.wal` (a fold starting the log anew).
// Usage: serve_driver DIR [--idle S] [--session S] [--port P] [--fsync always|interval|never]
//                         [--retention N] [--nofile N] [--routes test|standard]
//                         [--fail-fold-dir-sync 1]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/daemon/routes.hpp"
#include "app/daemon/serve.hpp"
#include "support/file_ops.hpp"

using namespace lorimet;

namespace {

extern "C" void marker(int) {}

bool markers_in_place() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != marker) return false;
  }
  return true;
}

std::uint64_t number(const char* s) {
  std::uint64_t v = 0;
  std::from_chars(s, s + std::char_traits<char>::length(s), v);
  return v;
}

// A directory sync after a rename onto the log fails.
struct FoldDirSyncFails {
  static inline std::atomic<bool> renamed{false};
  static int rename(const char* from, const char* to) {
    const int r = ::rename(from, to);
    if (r == 0 && std::string_view(to).ends_with("/lorimet.wal")) renamed = true;
    return r;
  }
  static int fsync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && renamed.exchange(false)) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
};

// Runs a /cli script: "ok\n", or the first failure.
daemon::Response script(lorimet::core::db::Db db, const persist::Store& store,
                        const std::string& body) {
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = std::min(body.find('\n', at), body.size());
    const std::string step = body.substr(at, end - at);
    at = end + 1;
    if (step == "await refusal") {
      std::fputs("awaiting refusal\n", stdout);
      std::fflush(stdout);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!store.refusing() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const auto space = step.find(' ', 4);
    if (!step.starts_with("put ") || space == std::string::npos)
      return daemon::text(400, "bad test command\n");
    lorimet::core::entry::Value value;
    value.value = lorimet::core::entry::Bytes(step.substr(space + 1));
    auto put = db.put("main", step.substr(4, space - 4), value);
    if (!put) return daemon::text(500, put.error().to_string() + "\n");
  }
  return daemon::text(200, "ok\n");
}

daemon::Routes test_routes(const daemon::Services& services) {
  daemon::Routes r;
  r.static_asset = [](std::string_view path, std::string_view method) -> std::optional<daemon::Response> {
    if (path != "/brain/app.js") return std::nullopt;
    auto answer = daemon::text(200, "// app\n");
    answer.set("content-type", "text/javascript");
    return answer;
  };
  r.cli = [services](daemon::Request&& request, daemon::Respond respond) {
    services.blocking([services, body = std::move(request.body), respond]() mutable {
      if (body.starts_with("sleep ") || body.starts_with("wait ")) {
        auto started = events::Event::about("test", std::nullopt);
        started.key = "sleeping";
        services.events->publish(std::move(started));
        if (body.starts_with("sleep ")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(number(body.c_str() + 6)));
        } else {
          const std::filesystem::path until_made = body.substr(5);
          const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
          while (!std::filesystem::exists(until_made) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return respond(daemon::text(200, "slept\n"));
      }
      respond(script(services.db, *services.store, body));
    });
  };
  r.report = [services](daemon::Request&& request, daemon::Respond respond) {
    auto event = events::Event::about("test", std::nullopt);
    event.key = request.body;
    services.events->publish(std::move(event));
    respond(daemon::text(200, "published\n"));
  };
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fputs("usage: serve_driver DIR [options]\n", stderr);
    return 2;
  }
  std::uint64_t idle = 600, session = 1800;
  std::uint16_t port = 0;
  persist::Options options;
  bool standard = false;
  bool fail_fold_dir_sync = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--idle") idle = number(v);
    else if (flag == "--session") session = number(v);
    else if (flag == "--port") port = static_cast<std::uint16_t>(number(v));
    else if (flag == "--fsync")
      options.fsync = std::string_view(v) == "interval" ? persist::wal::FsyncPolicy::Interval
                      : std::string_view(v) == "never" ? persist::wal::FsyncPolicy::Never
                                                        : persist::wal::FsyncPolicy::Always;
    else if (flag == "--routes")
      standard = std::string_view(v) == "standard";
    else if (flag == "--retention")
      options.retention = number(v);
    else if (flag == "--fail-fold-dir-sync")
      fail_fold_dir_sync = std::string_view(v) == "1";
    else if (flag == "--nofile") {
      rlimit rl{static_cast<rlim_t>(number(v)), static_cast<rlim_t>(number(v))};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  int status = 0;
  std::optional<support::file_ops::Override> failing;
  if (fail_fold_dir_sync)
    failing.emplace(support::file_ops::Ops{.fsync = &FoldDirSyncFails::fsync,
                                           .rename = &FoldDirSyncFails::rename});
  {
    auto opened = persist::Store::open(argv[1], options);
    if (!opened) {
      fmt::print(stderr, "lorimet: {}\n", opened.error().message());
      return 1;
    }
    fmt::print(stderr, "lorimet: data directory {}\n", argv[1]);
    std::fflush(stderr);
    daemon::Settings settings;
    settings.routes = standard ? daemon::standard_routes : test_routes;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, marker);
    auto stopped = daemon::run(opened->db, opened->store, idle, session, port, settings);
    std::fputs(markers_in_place() ? "handlers restored\n" : "handlers not restored\n", stdout);
    std::fflush(stdout);
    if (stopped) {
      fmt::print(stderr, "lorimet: daemon stopped ({})\n", daemon::name(*stopped));
    } else {
      fmt::print(stderr, "lorimet: {}\n", stopped.error());
      status = 1;
    }
  }
  return status;
}
