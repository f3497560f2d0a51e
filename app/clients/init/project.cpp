/*
 * Keeps the Lorimet block in instruction files. `scan` finds the markers in a file's text, and
 * `plan_text` chooses the action and builds the new text, keeping the byte-order mark and the
 * file's line-break style. `plan` does this for each file below the root and chains files that are
 * one file on disk. `apply` checks again for links leading out of the root and hands the planned
 * old and new bytes to the writer.
 */
#include "app/clients/init/project.hpp"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "app/clients/init/inside.hpp"
#include "support/assets.hpp"
#include "support/fs.hpp"
#include "support/line_diff.hpp"
#include "support/unicode.hpp"

namespace lorimet::clients::init::project {

namespace fs = std::filesystem;

namespace {

// The UTF-8 byte-order mark: it is set aside before scanning so a marker on the first line is
// still found, and it is put back in front of the new text.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The length of the line break `text` ends with: 2 for "\r\n", 1 for "\n", else 0.
std::size_t break_at_end(std::string_view text) {
  if (text.ends_with("\r\n")) return 2;
  if (text.ends_with('\n')) return 1;
  return 0;
}

// Offsets count from just after any byte-order mark; `end` is only ever set once `start` is.
struct Scan {
  std::optional<std::size_t> start;  // the begin marker line's first byte
  std::optional<std::size_t> end;    // just past the end marker line, its break included
};

// Walks the lines once: a begin marker matches by prefix after trimming white space, an end marker
// only exactly. A second begin fails even after a complete block, and an end before any begin or
// after an earlier end fails. Example: "a\n" then the begin line, a body line and "<!--
// lorimet:end -->\n" gives start 2 and end at the text's length.
std::expected<Scan, std::string> scan(std::string_view shown, std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("{}: {}", shown, why));
  };
  Scan found;
  for (std::string_view line : support::line_diff::lines(text)) {
    // The offset comes from pointer arithmetic, so it is only right because `lines` hands out
    // views into `text` itself.
    const std::size_t offset = static_cast<std::size_t>(line.data() - text.data());
    const std::string trimmed = support::unicode::trim_white_space(line);
    if (trimmed.starts_with(kBeginPrefix)) {
      if (found.start) return fail("it has more than one Lorimet block; leave one and run this again");
      found.start = offset;
    } else if (trimmed == kEndMarker) {
      if (!found.start || found.end)
        return fail("it has a Lorimet end marker with no begin marker; fix it by hand");
      found.end = offset + line.size();
    }
  }
  if (found.start && !found.end)
    return fail("it has a Lorimet begin marker with no end marker; fix it by hand");
  return found;
}

// Device and inode through `stat`, which follows links, so two names reaching one file give equal
// ids. When `stat` fails there is no id, and the file is not matched with any other.
std::optional<std::pair<dev_t, ino_t>> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

fs::path below(const fs::path& root, std::string_view file) {
  fs::path path = root;
  for (std::string_view part : support::fs::path_components(file)) path /= fs::path(part);
  return path;
}

}  // namespace

std::string_view body() {
  return support::assets::find("instruction_block.md").value_or(std::string_view{});
}

// Only the line feed is cut from each body line before `line_break` is added, so the block takes
// the break style chosen for the file.
std::string block(std::string_view line_break) {
  std::string out(kBeginMarker);
  out += line_break;
  for (std::string_view line : support::line_diff::lines(body())) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    out += line;
    out += line_break;
  }
  out += kEndMarker;
  return out;
}

std::expected<Planned, std::string> plan_text(std::string_view shown, std::string_view text,
                                              bool remove) {
  if (!support::unicode::valid_utf8(text))
    return std::unexpected(fmt::format("{} is not UTF-8 text, so Lorimet will not edit it", shown));
  const std::string_view bom = text.starts_with(kBom) ? kBom : std::string_view{};
  const std::string_view rest = text.substr(bom.size());
  // A last line ending in a lone carriage return would become a CRLF pair once a line feed
  // follows it, and the file would read as CRLF from then on: it counts as CRLF already, so
  // that adding the block twice changes nothing the second time.
  const bool crlf = rest.find("\r\n") != std::string_view::npos || rest.ends_with('\r');
  const std::string_view line_break = crlf ? std::string_view("\r\n") : std::string_view("\n");
  auto found = scan(shown, rest);
  if (!found) return std::unexpected(std::move(found.error()));

  Planned out;
  // No block yet: an empty text gets the block alone; "abc" gets "abc\n\n" then the block; "abc\n"
  // gets "abc\n\n" then the block. Each case ends in one line break after the end marker.
  if (!found->start) {
    if (remove) return Planned{Action::NoBlock, std::string(text)};
    out.action = Action::AddBlock;
    out.new_text = std::string(text);
    if (!rest.empty()) {
      out.new_text += line_break;
      if (!rest.ends_with('\n')) out.new_text += line_break;
    }
    out.new_text += block(line_break);
    out.new_text += line_break;
    return out;
  }
  const std::size_t start = *found->start;
  const std::size_t end = *found->end;
  if (remove) {
    std::string_view before = rest.substr(0, start);
    const std::string_view after = rest.substr(end);
    // Adding put one empty line before a block that ends the file; taking it out takes that too.
    if (after.empty()) {
      const std::size_t last = break_at_end(before);
      if (last > 0 && break_at_end(before.substr(0, before.size() - last)) > 0)
        before.remove_suffix(last);
    }
    out.action = Action::RemoveBlock;
    out.new_text = fmt::format("{}{}{}", bom, before, after);
    return out;
  }
  const std::string_view region = rest.substr(start, end - start);
  std::string replacement = block(line_break);
  // The region ends in a break unless the end marker is the file's last line, so the replacement
  // gets one only when the region has one, and an unchanged block compares equal.
  if (region.ends_with('\n')) replacement += line_break;
  if (replacement == region) return Planned{Action::UpToDate, std::string(text)};
  out.action = Action::UpdateBlock;
  out.new_text = fmt::format("{}{}{}{}", bom, rest.substr(0, start), replacement, rest.substr(end));
  return out;
}

std::expected<std::vector<FilePlan>, std::string> plan(
    const std::vector<clients::InstructionFile>& files, const fs::path& root, bool remove) {
  std::vector<FilePlan> plans;
  // Each entry pairs a file's device and inode with the index of its plan, so a later name for the
  // same file can find the text planned for it.
  std::vector<std::pair<std::pair<dev_t, ino_t>, std::size_t>> seen;  // file identity -> plan
  for (const auto& [file, readers] : files) {
    FilePlan p;
    p.file = file;
    p.path = below(root, file);
    p.clients = readers;
    if (leads_outside(root, p.path)) return std::unexpected(outside_refusal(file, kRepository));
    auto bytes = clients::writer::read(p.path);
    if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", file, bytes.error()));
    // A missing file is created with line-feed breaks; a removal finds nothing to take out.
    if (!*bytes) {
      p.action = remove ? Action::NoBlock : Action::Create;
      if (!remove) p.new_text = block("\n") + "\n";
      plans.push_back(std::move(p));
      continue;
    }
    const auto id = file_id(p.path);
    if (id) {
      // A second name for a file already planned is planned from the first plan's new text. That
      // text also becomes its old text, so when the plans are applied in order the second write
      // finds exactly what the first one wrote.
      for (const auto& [other, index] : seen)
        if (other == *id) **bytes = plans[index].new_text;
    }
    auto planned = plan_text(file, **bytes, remove);
    if (!planned) return std::unexpected(std::move(planned.error()));
    p.old_text = std::move(**bytes);
    p.action = planned->action;
    p.new_text = std::move(planned->new_text);
    if (id) seen.emplace_back(*id, plans.size());
    plans.push_back(std::move(p));
  }
  return plans;
}

// Climbs one parent per component of the file name: a path of "/r/.github/x.md" with the file
// ".github/x.md" gives "/r".
fs::path root_of(const FilePlan& plan) {
  fs::path root = plan.path;
  for (std::size_t i = support::fs::path_components(plan.file).size(); i > 0; --i)
    root = root.parent_path();
  return root;
}

std::expected<std::optional<fs::path>, std::string> apply(const FilePlan& plan, bool backup) {
  if (!writes(plan.action)) return std::nullopt;
  // Checked again at write time, since a link can change between planning and writing.
  if (leads_outside(root_of(plan), plan.path))
    return std::unexpected(outside_refusal(plan.file, kRepository));
  return clients::writer::write({plan.path, plan.old_text, plan.new_text, backup});
}

}  // namespace lorimet::clients::init::project
