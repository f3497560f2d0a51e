// `lorimet mcp --ephemeral` without the command runner, for the tests that drive the stdio
// server from outside: a private in-memory store, a tool session in the namespace given as the
// first argument ("default" without one), the working directory as the project root, then the
// stdio server until the input ends. A failure text goes to standard error with status 1.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/mcp/server.hpp"
#include "app/mcp/stdio.hpp"
#include "app/tools/session.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  namespace mcp = lorimet::mcp;
  const std::string ns = argc > 1 ? argv[1] : "default";
  auto session =
      lorimet::tools::dispatch::Session::in_namespace(lorimet::core::db::Db::build("main"), ns);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) session->root = cwd;
  auto served = mcp::serve_stdio(mcp::LorimetServer(session));
  if (!served) {
    fmt::print(stderr, "lorimet: {}\n", served.error());
    return 1;
  }
  return 0;
}
