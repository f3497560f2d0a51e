#include "app/demo/session.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/brain/address.hpp"
#include "app/brain/opener.hpp"
#include "app/daemon/client/lifecycle.hpp"
#include "app/demo/script.hpp"
#include "app/launch/resolve.hpp"
#include "support/fs.hpp"
#include "support/os_error.hpp"

namespace lorimet::demo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoginSeeded =
    "pub fn login(user: &str) -> Session {\n"
    "    // the entry point\n"
    "}\n";

std::expected<fs::path, std::string> make_temp_dir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(fmt::format("cannot make a temporary directory: {}",
                                             support::os_error_text(ec.value())));
  std::string name = (base / fmt::format("{}XXXXXX", kDirPrefix)).native();
  if (::mkdtemp(name.data()) == nullptr)
    return std::unexpected(
        fmt::format("cannot make a temporary directory: {}", support::os_error_text(errno)));
  return fs::path(name);
}

class Session {
 public:
  Session(const Writer& out, const Options& options, const style::Style& style, fs::path dir,
          Interrupt& interrupt)
      : out_(out), options_(options), style_(style), dir_(std::move(dir)), interrupt_(interrupt) {}

  // Everything between the directory and the ending: success also when interrupted.
  std::expected<void, std::string> stage_and_play(std::pair<std::string, std::string> names);
  // The ending of every way out.
  std::expected<void, std::string> finish(std::expected<void, std::string> outcome);

 private:
  fs::path store() const { return dir_ / kStoreFolder; }
  std::expected<void, std::string> line(std::string_view text) {
    return out_(fmt::format("{}\n", text));
  }
  // Removes the daemon and the directory; the removal's error. A daemon that stops removes the
  // directory itself before it exits, and `end` waits for it to exit: what is left here is a
  // directory no daemon of it ran on, or one whose daemon was killed.
  std::optional<std::string> clean_up() {
    if (daemon_tried_) daemon::client::end(store());
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) return support::os_error_text(ec.value());
    return std::nullopt;
  }

  const Writer& out_;
  const Options& options_;
  const style::Style& style_;
  fs::path dir_;
  Interrupt& interrupt_;
  bool daemon_tried_ = false;
};

std::expected<void, std::string> Session::stage_and_play(std::pair<std::string, std::string> names) {
  const fs::path repo = dir_ / "repo";
  const fs::path login = repo / "src" / "auth" / "login.rs";
  const auto set_up_failed = [](const std::error_code& ec) {
    return std::unexpected(
        fmt::format("cannot set up the demo's directory: {}", support::os_error_text(ec.value())));
  };
  {
    std::error_code ec;
    fs::create_directory(store(), ec);
    if (ec) return set_up_failed(ec);
  }
  if (auto w = line(style_.dim(fmt::format("a throwaway store in {}; your own memory is not touched",
                                           style::path(dir_))));
      !w)
    return w;
  if (interrupt_.triggered()) return {};

  // No idle stop: the page stays open on this daemon, and page requests are not activity.
  // The daemon watches this process instead: whatever ends it, even a kill that leaves no
  // ending to run, the daemon notices within a quarter of a second and stops; and whenever it
  // stops, it removes the directory. It is started before anything more is written here, so
  // that from the earliest moment a kill leaves the directory to it.
  daemon_tried_ = true;
  auto endpoint = daemon::client::ensure(store(), launch::resolve(), 0,
                                         {"--demo-pid", std::to_string(::getpid())});
  if (interrupt_.triggered()) return {};
  if (!endpoint) return std::unexpected(endpoint.error().text());
  {
    std::error_code ec;
    fs::create_directories(login.parent_path(), ec);
    if (ec) return set_up_failed(ec);
  }
  if (auto seeded = support::fs::write_in_place(login, kLoginSeeded); !seeded)
    return std::unexpected(fmt::format("cannot write the demo's source file: {}", seeded.error()));
  const std::optional<std::string> address = brain::url(*endpoint);
  if (!address) return std::unexpected("the daemon published no read token");
  if (auto w = line(*address); !w) return w;
  if (options_.no_open) {
    if (auto w = line(style_.dim("open that address in a browser, then watch it here")); !w)
      return w;
  } else if (auto opened = brain::open_in_browser(*address); !opened) {
    return opened;
  }
  const Stage stage{*endpoint, repo, login, std::move(names.first), std::move(names.second)};
  return play(out_, options_, style_, stage, interrupt_);
}

std::expected<void, std::string> Session::finish(std::expected<void, std::string> outcome) {
  const bool interrupted = interrupt_.triggered();
  if (!outcome && !interrupted) {
    (void)clean_up();  // the failure that ended the demo is the one to report
    return outcome;
  }
  // The ending never waits on a line being written: a failed write is reported at the end.
  std::optional<std::string> write_error;
  const auto say = [&](std::string_view text) {
    if (write_error) return;
    if (auto w = line(text); !w) write_error = std::move(w.error());
  };
  if (!interrupted && !options_.exit) {
    say("");
    say(style_.dim("the page stays open on this store; press Ctrl+C to finish and remove it"));
    if (!write_error) interrupt_.wait();
  }
  say("");
  say(style_.dim("stopping the demo's daemon and removing its store"));
  const std::optional<std::string> removal = clean_up();
  if (write_error) return std::unexpected(std::move(*write_error));
  if (removal)
    return std::unexpected(fmt::format("the demo's directory could not be removed: {}", *removal));
  say(style_.dim("done; nothing was kept"));
  if (write_error) return std::unexpected(std::move(*write_error));
  return {};
}

}  // namespace

std::expected<void, std::string> run_session(const Writer& out, const Options& options,
                                             const style::Style& style,
                                             std::pair<std::string, std::string> names,
                                             Interrupt& interrupt) {
  auto dir = make_temp_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  Session session(out, options, style, std::move(*dir), interrupt);
  std::expected<void, std::string> outcome;
  try {
    outcome = session.stage_and_play(std::move(names));
  } catch (...) {
    // The exception rethrown says what went wrong; this only tidies up.
    (void)session.finish(std::unexpected(std::string("interrupted by an internal error")));
    throw;
  }
  return session.finish(std::move(outcome));
}

}  // namespace lorimet::demo
