// Does what `lorimet serve` does around daemon::run (open the store, print its description, run,
// print the stop line), with test routes in place of the real ones:
//   /brain/app.js  a static page (no token)
//   /cli           body "put KEY VALUE": puts on branch main from the blocking pool, "ok\n";
//                  body "sleep MS": publishes an event with key "sleeping", holds the
//                  blocking pool that long, "slept\n"
//   /report        publishes one event whose key is the body, "published\n"
// With `--routes standard` it serves the production routes (daemon::standard_routes) instead.
// Standard output gets "handlers restored" when the signal handlers that were in place before
// daemon::run (this driver's markers) are back after it.
// Usage: serve_driver DIR [--idle S] [--session S] [--port P] [--fsync always|interval|never]
//                         [--nofile N] [--routes test|standard]
#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/daemon/routes.hpp"
#include "app/daemon/serve.hpp"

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

daemon::Routes test_routes(const daemon::Services& services) {
  daemon::Routes r;
  r.static_asset = [](std::string_view path, std::string_view method) -> std::optional<daemon::Response> {
    if (path != "/brain/app.js") return std::nullopt;
    auto answer = daemon::text(200, "// app\n");
    answer.set("content-type", "text/javascript");
    return answer;
  };
  r.cli = [services](daemon::Request&& request, daemon::Respond respond) {
    services.blocking([db = services.db, events = services.events, body = std::move(request.body),
                       respond]() mutable {
      if (body.starts_with("sleep ")) {
        auto started = events::Event::about("test", std::nullopt);
        started.key = "sleeping";
        events->publish(std::move(started));
        std::this_thread::sleep_for(std::chrono::milliseconds(number(body.c_str() + 6)));
        return respond(daemon::text(200, "slept\n"));
      }
      const auto space = body.find(' ', 4);
      if (!body.starts_with("put ") || space == std::string::npos)
        return respond(daemon::text(400, "bad test command\n"));
      lorimet::core::entry::Value value;
      value.value = lorimet::core::entry::Bytes(body.substr(space + 1));
      auto put = db.put("main", body.substr(4, space - 4), value);
      respond(put ? daemon::text(200, "ok\n") : daemon::text(500, put.error().to_string() + "\n"));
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
    else if (flag == "--nofile") {
      rlimit rl{static_cast<rlim_t>(number(v)), static_cast<rlim_t>(number(v))};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  int status = 0;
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
