#pragma once
// The demo's session: the throwaway directory with a store and a small source tree, the private
// daemon on it (told this process's id, so that it cleans up after a kill), the Brain's address
// shown and opened, the script played; then the ending every way out leads to: unless told to
// exit, a wait for the interrupt; the daemon ended and the directory removed.
#include <expected>
#include <string>
#include <utility>

#include "app/demo/demo.hpp"
#include "app/demo/interrupt.hpp"
#include "app/style/style.hpp"

namespace lorimet::demo {

// The session with the two display names: success also when interrupted; a failed step's
// text, or the removal's ("the demo's directory could not be removed: {why}").
[[nodiscard]]
std::expected<void, std::string> run_session(const Writer& out, const Options& options,
                                             const style::Style& style,
                                             std::pair<std::string, std::string> names,
                                             Interrupt& interrupt);

}  // namespace lorimet::demo
