#pragma once
// Whether a file that `init` is about to edit really lies where its name says: inside the
// repository (instruction files, hook settings, the autopilot file) or inside the working
// directory (a client's project configuration). A repository cloned from elsewhere can hold a
// `CLAUDE.md` that is a link to a shell profile; such a file is not edited.
#include <filesystem>
#include <string>
#include <string_view>

namespace lorimet::clients::init {

// True when `path`, with every link on the way followed (the folders above it and the file
// itself, as far as they exist), lies outside `base` (its links followed too), or when either
// cannot be resolved. A link to a place inside `base` is fine.
bool leads_outside(const std::filesystem::path& base, const std::filesystem::path& path);

// "{shown} is a link that leads outside {where}, so Lorimet will not edit it", where `where` is
// kRepository or "the working directory".
std::string outside_refusal(std::string_view shown, std::string_view where);

// How a refusal names the repository a file would lead out of.
inline constexpr std::string_view kRepository = "the repository";

}  // namespace lorimet::clients::init
