// Feeds arbitrary bytes to the git reader as the texts of a repository's files: HEAD, a `.git`
// file, reflog lines, packed-refs lines, a reflog window read from an offset, and, written into
// a scratch repository, logs/HEAD and packed-refs read through Repo. Checks what the reader
// promises: messages are valid UTF-8 and read back into the line they came from, a window's end
// stops after its last line feed, a cursor never passes the file's size, a listing holds at most
// 1000 non-empty names; nothing throws or hangs.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/autopilot/git/repo.hpp"
#include "support/unicode.hpp"

namespace {

namespace fs = std::filesystem;
namespace git = lorimet::autopilot::git;

void check(bool ok) {
  if (!ok) std::abort();
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const fs::path& scratch() {
  static const fs::path root = [] {
    char pattern[] = "/tmp/lorimet-git-fuzz-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    fs::create_directories(dir / ".git/logs");
    fs::create_directories(dir / ".git/refs/heads");
    write(dir / ".git/HEAD", "ref: refs/heads/main\n");
    return dir;
  }();
  return root;
}

void check_line(std::string_view line) {
  auto parsed = git::parse_reflog_line(line);
  if (!parsed) return;
  const std::string& m = parsed->message;
  if (auto moved = parsed->checkout()) check(m == "checkout: moving from " + moved->first + " to " + moved->second);
  if (auto merged = parsed->merged_branch()) check(m.starts_with("merge " + *merged + ": "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto head = git::parse_head(text); head && head->branch) check(!head->branch->empty());
  (void)git::gitdir_of(text);
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t lf = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, lf - at);
    check_line(line);
    if (auto branch = git::packed_branch(line)) check(!branch->empty());
    at = lf + 1;
  }

  const std::uint64_t offset = size > 0 ? data[0] : 0;
  const bool line_start = size > 1 && (data[1] & 1);
  const git::ReflogRead window = git::take_lines(text, offset, line_start, 7);
  const std::size_t last = text.rfind('\n');
  check(window.end == (last == std::string_view::npos ? 7 : offset + last + 1));
  for (const auto& line : window.lines) check(lorimet::support::unicode::valid_utf8(line.message));

  // Through the files of a repository.
  const fs::path& root = scratch();
  write(root / ".git/logs/HEAD", text);
  write(root / ".git/packed-refs", text);
  auto repo = git::Repo::open(root);
  check(repo.has_value());
  for (std::optional<std::uint64_t> cursor : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                                              std::optional<std::uint64_t>(offset), std::optional<std::uint64_t>(size)}) {
    const git::ReflogRead read = repo->reflog_since(cursor);
    check(read.end <= size);
    for (const auto& line : read.lines) check(lorimet::support::unicode::valid_utf8(line.message));
  }
  (void)repo->came_from("main");
  const git::Branches branches = repo->branches();
  check(branches.names.size() <= git::kMaxBranches);
  for (const auto& name : branches.names) check(!name.empty());
  return 0;
}
