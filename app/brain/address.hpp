#pragma once
// Where the Brain of a running daemon is, and whether that daemon serves this build's page.
#include <optional>
#include <string>
#include <string_view>

#include "app/persist/lock.hpp"

namespace lorimet::brain {

namespace address_texts {
// Placeholders: the daemon's process id.
inline constexpr std::string_view kNoBuild =
    "the running daemon (process {}) published no page build, so it is older than this command; "
    "run `lorimet stop`, then try again";
// Placeholders: the daemon's process id, its page build, this build, this program's version.
inline constexpr std::string_view kOtherBuild =
    "the running daemon (process {}) serves page build {}, and this command carries page build "
    "{}: it was started from another build of Lorimet {}, probably before this binary was "
    "rebuilt. Run `lorimet stop`, then try again";
// Placeholders: the port, the page's path, the read token.
inline constexpr std::string_view kUrl = "http://127.0.0.1:{}{}#t={}";
}  // namespace address_texts

// Nothing when the daemon of `endpoint` serves this process's page build, else what to tell
// the user.
std::optional<std::string> build_mismatch(const persist::lock::Endpoint& endpoint);

// The page's address with the read token in the fragment (a browser never sends the fragment
// to the server); nothing before the daemon has published its port and read token.
std::optional<std::string> url(const persist::lock::Endpoint& endpoint);

}  // namespace lorimet::brain
