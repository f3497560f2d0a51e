#pragma once
// Opening the Brain's address in a browser: the program LORIMET_BROWSER names (split like a
// command line, "none" for nothing), else the system's opener, started on its own and left to
// run; it is reaped the moment it ends.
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
// Placeholder: the operating system's reason.
inline constexpr std::string_view kCannotOpen = "cannot open a browser ({}); open the address above yourself";
}  // namespace opener_texts

// Whether LORIMET_BROWSER says `none`: opening then starts nothing.
bool opens_nothing();

// Starts the browser on `address` (given as its last argument) and returns without waiting.
// A program named without a "/" is looked up in the absolute directories of PATH only, never
// in the working directory. Standard input, output and error are the null device.
[[nodiscard]] std::expected<void, std::string> open_in_browser(std::string_view address);

}  // namespace lorimet::brain
