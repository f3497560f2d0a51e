#pragma once
// `lorimet demo`: a throwaway directory with a store and a small source tree, a private daemon
// on it, the Brain opened on it, and a narrated script in which two fake clients work on one
// project; then, unless told to exit, a wait for Ctrl+C; then the daemon is stopped and the
// directory removed.
//
// Every way out leads to the same ending once the directory exists: Ctrl+C, SIGTERM and SIGHUP
// at any moment (each counts as an interruption and so as success), a failed step, a failed
// write. A pause wakes and a tool call in flight is stopped at once when a signal comes; a
// second signal during the ending changes nothing. The signal dispositions this process had
// are put back before `run` returns, and every thread it started is joined. A kill that leaves
// no ending to run is the daemon's to handle: it is told this process's id, and once that
// process is gone it stops and removes the directory (`serve --demo-pid`).
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/persist/lock.hpp"
#include "app/proxy/upstream.hpp"
#include "app/style/style.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::demo {

// The throwaway directory: in the temporary directory, named by this prefix and six random
// characters; the private daemon's data directory is its folder `store`.
inline constexpr std::string_view kDirPrefix = "lorimet-demo-";
inline constexpr std::string_view kStoreFolder = "store";

struct Options {
  bool no_open = false;
  bool fast = false;  // every pause returns at once
  bool exit = false;  // no wait for Ctrl+C after the script
  std::optional<std::string> agents;  // "A,B"
};

// Where the demo's lines go: all of a text, or the write error's text.
using Writer = std::function<std::expected<void, std::string>(std::string_view)>;

// What ends every blocked step at once: set by a signal (through a watcher thread) and waited
// on by pauses; a tool call in flight is stopped through the session it was registered with.
class Interrupt {
 public:
  void trigger();
  bool triggered() const;
  // Sleeps `ms`, or less when triggered: whether it was.
  bool sleep(std::chrono::milliseconds ms);
  // Until triggered.
  void wait();

  // A session whose calls a trigger stops, for as long as this lives.
  class Watch {
   public:
    Watch(Interrupt& interrupt, proxy::Upstream& session);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    Interrupt& interrupt_;
    proxy::Upstream& session_;
  };

 private:
  mutable support::Mutex mu_;
  std::condition_variable cv_;
  bool triggered_ GUARDED_BY(mu_) = false;
  std::set<proxy::Upstream*> sessions_ GUARDED_BY(mu_);
};

// The nine chapters: title and text.
struct Chapter {
  std::string_view title;
  std::string_view text;
};
inline constexpr std::size_t kChapters = 9;
extern const Chapter kChapterTable[kChapters];

// Chapter `index` (0 to 8): an empty line, "{n}/9 {title}", then the text.
std::expected<void, std::string> narrate(const Writer& out, const style::Style& style,
                                         std::size_t index);

// Sleeps `ms` unless `fast`; a trigger of `interrupt` ends it at once.
void pause(const Options& options, Interrupt& interrupt, std::chrono::milliseconds ms);

// What the script is played with.
struct Stage {
  persist::lock::Endpoint endpoint;
  std::filesystem::path repo;   // the clients' root
  std::filesystem::path login;  // repo/src/auth/login.rs
  std::string first, second;    // the two display names
};

// The script: success, or the first failure's text. After a trigger it stops where it stands
// (the script's result then does not matter).
std::expected<void, std::string> play(const Writer& out, const Options& options,
                                      const style::Style& style, const Stage& stage,
                                      Interrupt& interrupt);

// The two names of `--agents`: split at commas, trimmed, empty pieces dropped, the first two.
std::expected<std::pair<std::string, std::string>, std::string> agent_names(std::string_view text);

// The whole command.
std::expected<void, std::string> run(const Writer& out, const Options& options,
                                     const style::Style& style);

}  // namespace lorimet::demo
