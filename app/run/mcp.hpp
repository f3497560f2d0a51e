#pragma once
// `lorimet mcp`: an MCP server on this process's standard input and output. With the global
// `--ephemeral` a private server on a fresh in-memory store; otherwise the stdio proxy, which
// reaches the shared daemon of the data directory only when a tool is called (and starts it
// then). Standard output carries MCP alone; everything for a person goes to standard error.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cli/command.hpp"
#include "app/cli/options.hpp"
#include "app/launch/launch.hpp"
#include "app/proxy/proxy.hpp"

namespace lorimet::run {

// Runs the command until the client quits: 0, or 1 after writing "lorimet: {failure}" (a
// one-line {"error": …} object with `--json`) to standard error. A failure before serving
// (namespace, data directory, a daemon of another version, a --branch that the private
// server's fresh store lacks) ends it before standard input is read.
int run_mcp(const cli::GlobalArgs& globals, const cli::Command::Mcp& command);

// The `serve` options that carry the store settings given to `mcp` (those other than the
// defaults): `--fsync`, `--retention`, `--memory-budget`, `--half-life`, each with its value.
std::vector<std::string> store_settings(const cli::PersistArgs& persist);

// The proxy's connector: finds or starts the daemon of `dir` (a start made here idles out
// after `idle_timeout` seconds and is given `settings`, store_settings), then opens an upstream
// session with the hello; a daemon that refused a message unrun as it stopped is passed by for
// the one that takes over. Settings given while a daemon already serves `dir` are told once on
// standard error: that daemon keeps its own. Each call works on its own copies.
proxy::Connector make_connector(std::filesystem::path dir, launch::Launch launch,
                                std::uint64_t idle_timeout,
                                std::vector<std::string> settings = {});

}  // namespace lorimet::run
