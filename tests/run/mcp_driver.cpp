// Stands in for the `lorimet` program in the tests of `lorimet mcp`: parses its arguments as
// the program would and runs the mcp command.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/tree.hpp"
#include "app/run/mcp.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args{"lorimet"};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto cli = lorimet::cli::Cli::parse(std::move(args));
  if (!cli) {
    std::fputs("mcp_driver: cannot parse the arguments\n", stderr);
    return 2;
  }
  const auto* mcp = std::get_if<lorimet::cli::Command::Mcp>(&cli->subcommand.value);
  if (mcp == nullptr) {
    std::fputs("mcp_driver: only `mcp` is run here\n", stderr);
    return 2;
  }
  return lorimet::run::run_mcp(cli->globals, *mcp);
}
