// A daemon with the production routes (serve::standard_routes) on a data directory, for tests
// that drive the real routes over HTTP before `lorimet serve` exists in the build under test:
// opens the store, prints its description, serves, prints the stop line.
// Usage: standard_driver DIR [--idle S] [--session S] [--port P] [--fsync always|interval|never]
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/daemon/routes.hpp"
#include "app/daemon/serve.hpp"

using namespace lorimet;

namespace {

std::uint64_t number(const char* s) {
  std::uint64_t v = 0;
  std::from_chars(s, s + std::char_traits<char>::length(s), v);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fputs("usage: standard_driver DIR [options]\n", stderr);
    return 2;
  }
  std::uint64_t idle = 600, session = 1800;
  std::uint16_t port = 0;
  persist::Options options;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view v = argv[i + 1];
    if (flag == "--idle") idle = number(argv[i + 1]);
    else if (flag == "--session") session = number(argv[i + 1]);
    else if (flag == "--port") port = static_cast<std::uint16_t>(number(argv[i + 1]));
    else if (flag == "--fsync")
      options.fsync = v == "interval" ? persist::wal::FsyncPolicy::Interval
                      : v == "never"  ? persist::wal::FsyncPolicy::Never
                                      : persist::wal::FsyncPolicy::Always;
  }
  auto opened = persist::Store::open(argv[1], options);
  if (!opened) {
    fmt::print(stderr, "lorimet: {}\n", opened.error().message());
    return 1;
  }
  fmt::print(stderr, "lorimet: data directory {}\n", argv[1]);
  std::fflush(stderr);
  serve::Settings settings;
  settings.routes = serve::standard_routes;
  auto stopped = serve::run(opened->db, opened->store, idle, session, port, settings);
  if (!stopped) {
    fmt::print(stderr, "lorimet: {}\n", stopped.error());
    return 1;
  }
  fmt::print(stderr, "lorimet: daemon stopped ({})\n", serve::name(*stopped));
  return 0;
}
