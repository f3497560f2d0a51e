#pragma once
// Opening the Brain's address in a browser: the program LORIMET_BROWSER names (split like a
// command line, "none" for nothing), else the system's opener, started on its own, given a
// moment to say it failed and then left to run; it is reaped the moment it ends.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace lorimet::brain {

namespace opener_texts {
inline constexpr std::string_view kVariable = "LORIMET_BROWSER";
inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kSystemOpener = "xdg-open";
// Placeholders: the variable's name, the splitter's message.
inline constexpr std::string_view kUnparsed = "{} could not be parsed: {}";
// Placeholder: the variable's name.
inline constexpr std::string_view kNoProgram = "{} names no program";
// Placeholder: the operating system's reason, or how the opener ended.
inline constexpr std::string_view kCannotOpen = "cannot open a browser ({}); open the address above yourself";
// Placeholders: the program as named, its exit status or the signal that ended it.
inline constexpr std::string_view kExited = "{} exited with status {}";
inline constexpr std::string_view kSignalled = "{} was ended by signal {}";
}  // namespace opener_texts

// Whether LORIMET_BROWSER says `none`: opening then starts nothing.
bool opens_nothing();

// How long `lorimet brain` waits for the opener's verdict. An opener that hands the address to
// a browser (xdg-open) ends within it; one that fails says so by its status. One still running
// then is taken to be the browser itself, showing the page.
inline constexpr std::chrono::milliseconds kVerdictWait{5000};

// Starts the browser on `address` (given as its last argument). It waits up to `verdict` for
// the program to end: an exit status other than 0, or a signal, is a failure to open; a
// program still running then is left to run (and reaped when it ends). With no wait it returns
// as soon as the program has started. A program named without a "/" is looked up in the
// absolute directories of PATH only, never in the working directory. Standard input, output
// and error are the null device.
[[nodiscard]] std::expected<void, std::string> open_in_browser(
    std::string_view address, std::chrono::milliseconds verdict = std::chrono::milliseconds{0});

}  // namespace lorimet::brain
