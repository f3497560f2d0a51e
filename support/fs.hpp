#pragma once
// File helpers: atomic replace and whole-file read. Error values are os_error_text strings.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lorimet::support::fs {

// Atomic replace: writes `bytes` into `path + temp_suffix` (created with
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, then given exactly `mode` whatever the umask), fsyncs it,
// renames it over `path` and fsyncs the directory. A stale temp file from an earlier crash is
// removed once and the create retried. On failure the temp file is removed and `path` is left
// as it was.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode = 0644,
                                              std::string_view temp_suffix = ".tmp");
// The whole file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// The same, failing with the errno itself, for callers that tell errors apart (ENOENT).
std::expected<std::string, int> read_file_errno(const std::filesystem::path& path);
// fsync of a directory (after a create or rename inside it).
std::expected<void, std::string> fsync_dir(const std::filesystem::path& dir);

// A path's components, read as text the usual way: the root separator is one component, runs
// of separators are one, a trailing separator is ignored, and `.` is dropped except at the
// very start of a relative path. The views point into `path`.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace lorimet::support::fs
