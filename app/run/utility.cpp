#include "app/run/utility.hpp"

#include <fmt/format.h>

#include "app/brain/address.hpp"
#include "app/brain/opener.hpp"
#include "app/cli/completions.hpp"
#include "app/cli/tree.hpp"
#include "app/guard/policy.hpp"
#include "app/run/context.hpp"
#include "app/tools/table.hpp"
#include "app/tools/vendor.hpp"
#include "support/json.hpp"
#include "support/stderr.hpp"

namespace lorimet::run {

namespace {

std::string lower_ascii(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<void, std::string> written(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(io_err(done.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> run_tools(support::stdout_lock::Locked& out,
                                           std::string_view format) {
  const auto parsed = tools::vendor::Format::parse(format);
  if (!parsed)
    return std::unexpected(
        fmt::format("unknown format `{}`; expected openai, anthropic or gemini", format));
  std::string text;
  try {
    text = support::json::pretty(tools::vendor::render(tools::all(), *parsed));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot render the tool definitions: {}", e.what()));
  }
  text += '\n';
  return written(out.write(text));
}

std::expected<void, std::string> run_completions(support::stdout_lock::Locked& out,
                                                 std::string_view shell) {
  const auto which = cli::completions::shell_from_name(lower_ascii(shell));
  if (!which) return std::unexpected(fmt::format("no completion script for `{}`", shell));
  const std::string script = cli::completions::generate(*which, cli::Cli::command());
  return written(out.write(script));
}

std::expected<void, std::string> run_brain(support::stdout_lock::Locked& out,
                                           const cli::GlobalArgs& globals, bool no_open,
                                           style::ColorChoice choice) {
  if (!guard::policy::allows(guard::policy::Feature::Brain))
    return std::unexpected(guard::policy::refusal(guard::policy::Feature::Brain));
  auto dir = data_dir(globals.data_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto endpoint = daemon_for(*dir, choice);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  const std::optional<std::string> address = brain::url(*endpoint);
  if (!address)
    return std::unexpected(std::string(
        "the running daemon published no read token, so it is older than this command; run "
        "`lorimet stop`, then try again"));
  if (auto mismatch = brain::build_mismatch(*endpoint)) return std::unexpected(std::move(*mismatch));
  // LORIMET_BROWSER=none opens nothing, as --no-open does, and is told the same way.
  const bool opens = !no_open && !brain::opens_nothing();
  // The address alone on standard output, so `$(lorimet brain --no-open)` is a working link,
  // and first: it is there to open by hand whatever the opener does.
  if (!globals.json)
    if (auto done = written(out.write(*address + "\n")); !done) return done;
  // Whether the page was opened is told only once the opener has had its say: one that exits
  // with a failure opened nothing.
  std::expected<void, std::string> opened;
  if (opens) opened = brain::open_in_browser(*address, brain::kVerdictWait);
  if (globals.json) {
    support::json::Value answer = support::json::Value::object();
    answer["url"] = *address;
    answer["port"] = static_cast<std::uint64_t>(*endpoint->port);
    answer["opened"] = opens && opened.has_value();
    if (auto done = written(out.write(support::json::compact(answer) + "\n")); !done) return done;
  } else if (opened) {
    // The note goes to standard error, dimmed when colour is on for that stream; a failure to
    // open is the command's failure line instead.
    const style::Style note_style = style::Style::make_with(
        style::Surroundings::here().for_stderr(), choice, false, std::nullopt);
    support::stderr_lock::write(
        note_style.dim(opens ? "opening it in your browser; the address carries this daemon's "
                               "read token, which dies with the daemon"
                             : "open that address in a browser; it carries this daemon's read "
                               "token, which dies with the daemon") +
        "\n");
  }
  return opened;
}

}  // namespace lorimet::run
