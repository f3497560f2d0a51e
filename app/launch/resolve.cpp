#include "app/launch/resolve.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/launch/path_search.hpp"
#include "support/env.hpp"
#include "support/fs.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::launch {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = "lorimet";

// The override: a JSON array of at least one string. Anything else is ignored, and so is an
// element holding a NUL byte, which could not be passed to the program intact.
std::optional<Launch> from_override(const std::optional<std::string>& value) {
  if (!value || !support::unicode::valid_utf8(*value)) return std::nullopt;
  auto words = support::json_read::decode<std::vector<std::string>>(*value);
  if (!words || words->empty()) return std::nullopt;
  for (const std::string& word : *words) {
    if (word.find('\0') != std::string::npos) return std::nullopt;
  }
  Launch launch{fs::path(words->front()), {}};
  launch.args.assign(words->begin() + 1, words->end());
  return launch;
}

// The last component when it names a file (not a root, `.` or `..`).
std::optional<std::string_view> file_name(std::string_view path) {
  const auto parts = support::fs::path_components(path);
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

// The directory holding the last component; none when the path ends in the root or is
// relative (a relative parent would make the working directory the place looked in).
std::optional<fs::path> parent_dir(std::string_view path) {
  const auto parts = support::fs::path_components(path);
  if (parts.size() < 2 || parts.front() != "/") return std::nullopt;
  fs::path dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) dir /= fs::path(parts[i]);
  return dir;
}

// The file name without its last extension; a name whose only dot leads is all stem.
std::string_view stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_host_stem(std::string_view stem) {
  std::string lower(stem);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.starts_with("python") || lower == "uv" || lower == "uvx";
}

// The installed launcher when the host runs it: a regular file named exactly `lorimet`.
std::optional<fs::path> launcher_script(const Inputs& in) {
  if (!in.host || in.host->argv0.empty()) return std::nullopt;
  const std::string& script = in.host->argv0;
  if (file_name(script) != kName) return std::nullopt;
  fs::path absolute(script);
  if (script.front() != '/') {
    if (in.working_dir.empty()) return std::nullopt;
    absolute = in.working_dir / script;
  }
  if (!regular_file_at(absolute)) return std::nullopt;
  return absolute;
}

}  // namespace

Inputs Inputs::here() {
  Inputs in;
  // An unset, empty or non-UTF-8 override is one that does not apply.
  in.launch_var = support::env::RealEnv().get("LORIMET_LAUNCH");
  in.host = recorded_host();
  // PATH as raw bytes: a directory's name need not be UTF-8.
  if (const char* path = std::getenv("PATH")) in.path_var = path;
  std::error_code ec;
  if (fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec) in.running_executable = exe;
  if (fs::path cwd = fs::current_path(ec); !ec) in.working_dir = cwd;
  return in;
}

Launch resolve(const Inputs& in) {
  if (auto launch = from_override(in.launch_var)) return *launch;
  if (auto script = launcher_script(in)) return Launch{*script, {}};

  std::optional<fs::path> exe = in.running_executable;
  if (in.host && !in.host->executable.empty()) exe = fs::path(in.host->executable);
  if (exe) {
    const std::optional<std::string_view> name = file_name(exe->native());
    if (!name) return Launch{*exe, {}};
    const std::string_view name_stem = stem(*name);
    if (!support::unicode::valid_utf8(name_stem) || !is_host_stem(name_stem)) {
      return Launch{*exe, {}};
    }
    if (auto dir = parent_dir(exe->native())) {
      for (const fs::path& candidate :
           {*dir / kName, *dir / "Scripts" / kName, *dir / "bin" / kName}) {
        if (regular_file_at(candidate)) return Launch{candidate, {}};
      }
    }
  }
  if (auto found = search_path(kName, in.path_var)) return Launch{*found, {}};
  return Launch{fs::path(kName), {}};
}

Launch resolve() { return resolve(Inputs::here()); }

}  // namespace lorimet::launch
