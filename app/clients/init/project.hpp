#pragma once
// The managed block that `lorimet init --project` keeps in a repository's instruction files
// (AGENTS.md, CLAUDE.md, ...): its text, the plan for each file (create it, add the block,
// update it, leave it, take it out), and the write. Everything outside the markers is the
// repository's own text and is never changed; a file whose markers are broken is never touched.
//
//   auto plans = project::plan(clients::instruction_files(chosen), root, /*remove=*/false);
//   for (const FilePlan& p : *plans) { show(p.diff()); project::apply(p); }
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clients/instruction_files.hpp"
#include "app/clients/project_file.hpp"
#include "app/clients/writer/writer.hpp"

namespace lorimet::clients::init::project {

// The plan of one file is the clients library's, which the hook plans share.
using clients::project::Action;
using clients::project::FilePlan;
using clients::project::writes;

// The begin marker as written (102 bytes); any line starting with its first 18 bytes
// ("<!-- lorimet:begin") counts as a begin marker, so older wordings are recognised.
inline constexpr std::string_view kBeginMarker =
    "<!-- lorimet:begin (managed by `lorimet init --project`; edits between these markers are "
    "replaced) -->";
inline constexpr std::string_view kBeginPrefix = "<!-- lorimet:begin";
// The end marker: only a line that is exactly this (white space around it aside).
inline constexpr std::string_view kEndMarker = "<!-- lorimet:end -->";

// The compiled-in body (1,017 bytes, ten lines joined by line feeds, no final line break).
std::string_view body();
// The begin marker, the body and the end marker, every line followed by `line_break` ("\n" or
// "\r\n") except the end marker, which has none.
std::string block(std::string_view line_break);

// What to do with one file's text: the action and the text to write.
struct Planned {
  Action action = Action::UpToDate;
  std::string new_text;
};
// The plan for the whole text of an existing file (`shown` names it in messages). Fails with
// "{shown} is not UTF-8 text, so Lorimet will not edit it", or "{shown}: it has more than one
// Lorimet block; leave one and run this again", "{shown}: it has a Lorimet end marker with no
// begin marker; fix it by hand", "{shown}: it has a Lorimet begin marker with no end marker; fix
// it by hand" (with or without removal). A byte-order mark stays in front. The block's line
// breaks are CRLF pairs when the text holds one (or ends in a lone carriage return), else line
// feeds; a block added to a non-empty text follows exactly one empty line.
[[nodiscard]]
std::expected<Planned, std::string> plan_text(std::string_view shown, std::string_view text,
                                              bool remove);

// One plan per file, in order, below `root`, or the first file's failure (later files are not
// planned). Besides plan_text's messages: "{file} is a link that leads outside the repository,
// so Lorimet will not edit it" (the file or a folder above it), "cannot read {file}: {why}"
// (only regular files are read, without blocking, up to writer::kMaxBytes: a fifo is "not a
// regular file"). A file that is the same file as an earlier one of the list (CLAUDE.md linked to
// AGENTS.md) is planned from the earlier plan's new text, so the block is written once.
[[nodiscard]]
std::expected<std::vector<clients::project::FilePlan>, std::string> plan(
    const std::vector<clients::InstructionFile>& files, const std::filesystem::path& root,
    bool remove);

// Writes a plan whose action writes (nothing for UpToDate and NoBlock) through writer::write:
// the file must still be what it was planned from, parent folders are made, a link inside the
// repository is written through (the link stays), one leading outside is refused, and the new
// text replaces the file through a uniquely named temporary file beside it, keeping its mode.
// With `backup` an existing file is first copied to "{path}.lorimet-backup-{seconds}", whose
// path is returned.
[[nodiscard]]
std::expected<std::optional<std::filesystem::path>, std::string> apply(
    const clients::project::FilePlan& plan, bool backup = false);

// The repository root a plan was made for: its path less the parts of its file name.
std::filesystem::path root_of(const clients::project::FilePlan& plan);

}  // namespace lorimet::clients::init::project
