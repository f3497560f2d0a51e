// The managed block in a repository's instruction files: its text, the plan for each kind of
// file, the diff shown for a dry run, and the write with its guards.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/clients/init/project.hpp"
#include "tests/clients/init/private_home.hpp"

namespace lorimet::clients::init::project {
namespace {

namespace fs = std::filesystem;
using lorimet_test::slurp;
using lorimet_test::spit;

// LORIMET_SOURCE_DIR points the goldens at the source tree, so the expected block and diffs are
// read from the same files whichever folder the tests run in.
fs::path golden_dir() { return fs::path(LORIMET_SOURCE_DIR) / "tests/clients/golden/init"; }
std::string golden(const std::string& name) { return slurp(golden_dir() / name); }

// The block as the golden file holds it, with its lines joined by `line_break`.
std::string golden_block(const std::string& line_break) {
  // The golden file holds the block with line feeds; each line feed is swapped for `line_break`,
  // so one golden serves both styles. For example, "a\nb" with "\r\n" becomes "a\r\nb".
  std::string text = golden("block.md");
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += line_break;
    else
      out += c;
  }
  return out;
}

// `text` with "{B}" standing for the block in line feeds and "{BR}" for it in CRLF pairs.
std::string with_block(std::string text) {
  // Each pair maps a mark to the full block in one line-break style. The file's cases write "{B}"
  // or "{BR}" so a long block never has to be spelled out.
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{BR}", golden_block("\r\n")},
                                    std::pair<std::string, std::string>{"{B}", golden_block("\n")}}) {
    // The search resumes just past the inserted block, not at the mark's position. Text inside the
    // block is therefore never scanned again, and the loop ends even if the block itself contained
    // a mark.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// Pins the exact byte sizes of the body and both markers, so any edit to the managed text is
// noticed here as well as in the golden comparison.
TEST(InstructionBlock, Text) {
  EXPECT_EQ(body().size(), 1017u);
  EXPECT_EQ(kBeginMarker.size(), 102u);
  EXPECT_EQ(kEndMarker.size(), 20u);
  EXPECT_EQ(block("\n"), golden_block("\n"));
  EXPECT_EQ(block("\r\n"), golden_block("\r\n"));
  const std::string crlf = block("\r\n");
  // Every line feed in the CRLF block must follow a carriage return. The test would fail if a line
  // feed inside the body were left unconverted.
  for (std::size_t i = 0; i < crlf.size(); ++i)
    if (crlf[i] == '\n') { ASSERT_EQ(crlf[i - 1], '\r') << "a bare line feed at " << i; }
}

TEST(InstructionBlock, PlanText) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string text;
    bool remove;
    Action action;
    std::string expected;  // the new text, or the failure message
  };
  const std::string two = "it has more than one Lorimet block; leave one and run this again";
  const std::string stray_end = "it has a Lorimet end marker with no begin marker; fix it by hand";
  const std::string open_begin = "it has a Lorimet begin marker with no end marker; fix it by hand";
  // Failure rows still need an `Action` to fill the struct. The loop never looks at it once the
  // expected text starts with "F: ", so NoBlock only fills the slot.
  const Action failed = Action::NoBlock;  // with an expected text starting "F: " (the message)
  // Adding puts one empty line between the old text and the block, and it supplies a final break
  // when one is missing. The break style is copied from the file, a byte-order mark stays in
  // front, and a lone trailing carriage return counts as CRLF ("# Notes\r" gains "\r\n\r\n" before
  // the block). Marker lines match when indented or with blanks around the end marker, but not
  // when text follows them. Every ambiguous marker layout fails, whether adding or removing.
  const Case cases[] = {
      {"empty file", "", false, Action::AddBlock, "{B}\n"},
      {"a final line feed", "# Notes\n", false, Action::AddBlock, "# Notes\n\n{B}\n"},
      {"no final line feed", "# Notes", false, Action::AddBlock, "# Notes\n\n{B}\n"},
      {"ending in an empty line", "# Notes\n\n", false, Action::AddBlock, "# Notes\n\n\n{B}\n"},
      {"CRLF", "# Notes\r\nmore\r\n", false, Action::AddBlock, "# Notes\r\nmore\r\n\r\n{BR}\r\n"},
      {"CRLF without a final break", "a\r\nb", false, Action::AddBlock, "a\r\nb\r\n\r\n{BR}\r\n"},
      {"a byte-order mark", bom + "# Notes\n", false, Action::AddBlock, bom + "# Notes\n\n{B}\n"},
      {"a last line ending in a lone carriage return", "# Notes\r", false, Action::AddBlock,
       "# Notes\r\r\n\r\n{BR}\r\n"},
      {"only a byte-order mark", bom, false, Action::AddBlock, bom + "{B}\n"},
      {"what adding wrote is up to date", "# Notes\n\n{B}\n", false, Action::UpToDate, "# Notes\n\n{B}\n"},
      {"up to date in CRLF", "x\r\n{BR}\r\n", false, Action::UpToDate, "x\r\n{BR}\r\n"},
      {"an older begin wording", "x\n<!-- lorimet:begin (an older wording) -->\nold\n<!-- lorimet:end -->\ny\n",
       false, Action::UpdateBlock, "x\n{B}\ny\n"},
      {"the current block in the middle", "x\n{B}\ny\n", false, Action::UpToDate, "x\n{B}\ny\n"},
      {"a hand edit inside", "x\n<!-- lorimet:begin (managed) -->\n## Mine\n<!-- lorimet:end -->\n", false,
       Action::UpdateBlock, "x\n{B}\n"},
      {"the end marker as the last line without a break",
       "x\n<!-- lorimet:begin -->\nold\n<!-- lorimet:end -->", false, Action::UpdateBlock, "x\n{B}"},
      {"an indented begin marker, blanks around the end marker",
       "x\n   <!-- lorimet:begin -->\nold\n  <!-- lorimet:end -->  \ny\n", false, Action::UpdateBlock,
       "x\n{B}\ny\n"},
      {"an update keeps the byte-order mark and CRLF",
       bom + "a\r\n<!-- lorimet:begin -->\r\nold\r\n<!-- lorimet:end -->\r\nb\r\n", false,
       Action::UpdateBlock, bom + "a\r\n{BR}\r\nb\r\n"},
      {"a line that only starts like the begin marker counts as one",
       "<!-- lorimet:beginning -->\n", false, failed, "F: " + open_begin},
      {"an end marker with text after it is no end marker",
       "<!-- lorimet:begin -->\n<!-- lorimet:end --> and more\n", false, failed, "F: " + open_begin},
      {"two blocks", "{B}\n{B}\n", false, failed, "F: " + two},
      {"two blocks, removing", "{B}\n{B}\n", true, failed, "F: " + two},
      {"a begin inside a block", "<!-- lorimet:begin -->\n<!-- lorimet:begin -->\n<!-- lorimet:end -->\n",
       true, failed, "F: " + two},
      {"an end before any begin", "<!-- lorimet:end -->\n{B}\n", false, failed, "F: " + stray_end},
      {"an end before any begin, removing", "<!-- lorimet:end -->\n", true, failed, "F: " + stray_end},
      {"a second end", "{B}\n<!-- lorimet:end -->\n", false, failed, "F: " + stray_end},
      {"a begin without an end", "a\n<!-- lorimet:begin -->\nb\n", false, failed, "F: " + open_begin},
      {"a begin without an end, removing", "<!-- lorimet:begin -->\n", true, failed, "F: " + open_begin},
      {"not UTF-8", "a\xff\n", false, failed, "F: NOTES.md is not UTF-8 text, so Lorimet will not edit it"},
      {"removing a block in the middle", "x\n\n{B}\ny\n", true, Action::RemoveBlock, "x\n\ny\n"},
      {"removing the only content", "{B}", true, Action::RemoveBlock, ""},
      {"removing from a file without a block", "x\n", true, Action::NoBlock, "x\n"},
      {"removing keeps the byte-order mark", bom + "{B}\n", true, Action::RemoveBlock, bom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // with_block expands the marks in the input. "NOTES.md" is passed only so that failure
    // messages have a name to carry.
    const auto planned = plan_text("NOTES.md", with_block(c.text), c.remove);
    if (c.expected.starts_with("F: ")) {
      // The streamed `new_text` is built only when the assertion fails, and that only happens when
      // a plan came back, so the dereference has a value.
      ASSERT_FALSE(planned) << planned->new_text;
      const std::string message = c.expected.substr(3);
      // Most reasons come back as "NOTES.md: <reason>". The UTF-8 refusal already starts with the
      // file name and is compared whole.
      EXPECT_EQ(planned.error(), message.starts_with("NOTES.md") ? message : "NOTES.md: " + message);
      continue;
    }
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(planned->action, c.action);
    EXPECT_EQ(planned->new_text, with_block(c.expected));
  }
}

// Adding, then taking out again, gives back the original (with a line feed added when it had
// no final one), and adding again after adding changes nothing.
TEST(InstructionBlock, RoundTrips) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string original, after_removal;
  };
  // Each row gives a file and what it reads after an add followed by a remove. Only a missing
  // final break changes, and it gains one in the file's own style: "a\r\nb" comes back as
  // "a\r\nb\r\n", and "x\r" as "x\r\r\n".
  const Case cases[] = {
      {"", ""},
      {"# Notes\n", "# Notes\n"},
      {"# Notes", "# Notes\n"},
      {"a\n\n", "a\n\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\r\nb", "a\r\nb\r\n"},
      {"a\r\nb\n", "a\r\nb\n"},
      {bom, bom},
      {bom + "x\n", bom + "x\n"},
      {bom + "x\r\ny", bom + "x\r\ny\r\n"},
      {"x\r", "x\r\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    const auto added = plan_text("F.md", c.original, false);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->action, Action::AddBlock);
    // Planning again from the text just produced must report UpToDate. Otherwise each run of init
    // would add another block.
    const auto again = plan_text("F.md", added->new_text, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->action, Action::UpToDate);
    // Removal starts from the added text, not from the original, so the comparison shows the empty
    // line inserted before the block is taken out again.
    const auto removed = plan_text("F.md", added->new_text, true);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->action, Action::RemoveBlock);
    EXPECT_EQ(removed->new_text, c.after_removal);
  }
}

// Planning and writing files below a repository root.
class RepositoryFiles : public lorimet_test::PrivateHome {
 public:
  fs::path root() const { return work() / "repo"; }
  void SetUp() override {
    PrivateHome::SetUp();
    // Gives the root folder a .git entry, as a repository has, before any planning runs.
    fs::create_directories(root() / ".git");
  }
  std::expected<std::vector<clients::project::FilePlan>, std::string> planned(const std::vector<std::string>& files,
                                                            bool remove = false) {
    EXPECT_TRUE(ready());
    std::vector<clients::InstructionFile> list;
    // Each file gets one client named after it, so tests can check that the reader list is carried
    // unchanged into the plan.
    for (const std::string& f : files) list.push_back({f, {"reader of " + f}});
    return plan(list, root(), remove);
  }
  // Applies every plan; the errors, in order.
  std::vector<std::string> applied(const std::vector<clients::project::FilePlan>& plans) {
    std::vector<std::string> errors;
    for (const clients::project::FilePlan& p : plans)
      if (auto done = apply(p); !done) errors.push_back(done.error());
    return errors;
  }
};

// A missing file is planned as Create with no old text, and applying it writes the block and a
// line feed. This works even under .github, which has to be made first.
TEST_F(RepositoryFiles, CreateThenUpToDateThenRemove) {
  auto plans = planned({"AGENTS.md", ".github/copilot-instructions.md"});
  ASSERT_TRUE(plans) << plans.error();
  ASSERT_EQ(plans->size(), 2u);
  const clients::project::FilePlan& agents = (*plans)[0];
  EXPECT_EQ(agents.file, "AGENTS.md");
  EXPECT_EQ(agents.path, root() / "AGENTS.md");
  EXPECT_EQ(agents.clients, std::vector<std::string>{"reader of AGENTS.md"});
  EXPECT_EQ(agents.action, Action::Create);
  EXPECT_EQ(agents.old_text, std::nullopt);
  EXPECT_EQ(agents.new_text, golden_block("\n") + "\n");
  EXPECT_EQ(agents.diff(), golden("create.diff"));
  EXPECT_EQ((*plans)[1].path, root() / ".github" / "copilot-instructions.md");
  EXPECT_EQ(applied(*plans), std::vector<std::string>{});
  EXPECT_EQ(slurp(root() / ".github/copilot-instructions.md"), golden_block("\n") + "\n");
  EXPECT_EQ(root_of((*plans)[1]), root());

  // A second plan over the written files must be UpToDate with an empty diff, so a dry run after
  // init shows nothing.
  auto again = planned({"AGENTS.md", ".github/copilot-instructions.md"});
  ASSERT_TRUE(again);
  for (const clients::project::FilePlan& p : *again) {
    EXPECT_EQ(p.action, Action::UpToDate);
    EXPECT_EQ(p.diff(), "");
  }
  // AGENTS.md held only the block, so removal leaves it empty but still present. CLAUDE.md never
  // existed, so it gets NoBlock and is not created by the apply.
  auto removal = planned({"AGENTS.md", "CLAUDE.md"}, true);
  ASSERT_TRUE(removal);
  EXPECT_EQ((*removal)[0].action, Action::RemoveBlock);
  EXPECT_EQ((*removal)[0].new_text, "");
  EXPECT_EQ((*removal)[1].action, Action::NoBlock);
  EXPECT_EQ((*removal)[1].diff(), "");
  EXPECT_EQ(applied(*removal), std::vector<std::string>{});
  EXPECT_EQ(slurp(root() / "AGENTS.md"), "");
  EXPECT_FALSE(fs::exists(root() / "CLAUDE.md"));
}

TEST_F(RepositoryFiles, Diffs) {
  spit(root() / "NOTES.md", "# Notes");
  // The four lines after the old block give the update diff unchanged text to show after the
  // change.
  spit(root() / "CLAUDE.md", "# Title\n\nintro\n<!-- lorimet:begin (an older wording) -->\nold body\n"
                             "<!-- lorimet:end -->\nafter 1\nafter 2\nafter 3\nafter 4\n");
  auto plans = planned({"NOTES.md", "CLAUDE.md"});
  ASSERT_TRUE(plans) << plans.error();
  // NOTES.md has no final break, so its diff also shows the last line being changed to gain one.
  EXPECT_EQ((*plans)[0].diff(), golden("add-after-no-final-break.diff"));
  EXPECT_EQ((*plans)[1].action, Action::UpdateBlock);
  EXPECT_EQ((*plans)[1].diff(), golden("update.diff"));
}

TEST_F(RepositoryFiles, Links) {
  const fs::path outside = work() / "profile";
  spit(outside, "export PATH=/usr/bin\n");
  spit(root() / "AGENTS.md", "# Agents\n");
  ::chmod((root() / "AGENTS.md").c_str(), 0600);

  // CLAUDE.md is a link to AGENTS.md: written through once, the link kept, the mode kept, and
  // the second plan made from the first one's text so the block is not doubled.
  fs::create_symlink("AGENTS.md", root() / "CLAUDE.md");
  // Both names lead to one file. The second plan is built from the first plan's new text, so it
  // sees the block already there and is UpToDate instead of adding a second block.
  auto plans = planned({"AGENTS.md", "CLAUDE.md"});
  ASSERT_TRUE(plans) << plans.error();
  EXPECT_EQ((*plans)[0].action, Action::AddBlock);
  EXPECT_EQ((*plans)[1].action, Action::UpToDate);
  EXPECT_EQ(applied(*plans), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(root() / "CLAUDE.md"));
  EXPECT_EQ(slurp(root() / "AGENTS.md"), with_block("# Agents\n\n{B}\n"));
  EXPECT_EQ(lorimet_test::mode_of(root() / "AGENTS.md"), 0600u);
  // In the other order too.
  auto reversed = planned({"CLAUDE.md", "AGENTS.md"}, true);
  ASSERT_TRUE(reversed);
  EXPECT_EQ((*reversed)[0].action, Action::RemoveBlock);
  EXPECT_EQ((*reversed)[1].action, Action::NoBlock);
  EXPECT_EQ(applied(*reversed), std::vector<std::string>{});
  EXPECT_EQ(slurp(root() / "AGENTS.md"), "# Agents\n");

  // A link leading out of the repository, directly or through a folder, is refused.
  fs::remove(root() / "CLAUDE.md");
  fs::create_symlink(outside, root() / "CLAUDE.md");
  // One refused file makes the whole plan call fail, so the error replaces the plan list and
  // AGENTS.md is not planned either.
  EXPECT_EQ(planned({"AGENTS.md", "CLAUDE.md"}).error(),
            "CLAUDE.md is a link that leads outside the repository, so Lorimet will not edit it");
  fs::create_directories(work() / "elsewhere");
  // Here the file name itself is no link, but its folder leads out, and that is refused the same
  // way.
  fs::create_directory_symlink(work() / "elsewhere", root() / ".github");
  EXPECT_EQ(planned({".github/copilot-instructions.md"}).error(),
            ".github/copilot-instructions.md is a link that leads outside the repository, so "
            "Lorimet will not edit it");
  EXPECT_EQ(slurp(outside), "export PATH=/usr/bin\n");
  EXPECT_FALSE(fs::exists(work() / "elsewhere/copilot-instructions.md"));

  // Planned while inside, swapped for a link outside before the write: refused then too.
  fs::remove(root() / "CLAUDE.md");
  spit(root() / "CLAUDE.md", "# Claude\n");
  auto swapped = planned({"CLAUDE.md"});
  ASSERT_TRUE(swapped);
  fs::remove(root() / "CLAUDE.md");
  fs::create_symlink(outside, root() / "CLAUDE.md");
  EXPECT_EQ(applied(*swapped), std::vector<std::string>{"CLAUDE.md is a link that leads outside the "
                                                        "repository, so Lorimet will not edit it"});
  EXPECT_EQ(slurp(outside), "export PATH=/usr/bin\n");
}

TEST_F(RepositoryFiles, WritesAreGuarded) {
  // A link planted where a fixed temporary name would be is never followed.
  const fs::path victim = work() / "victim";
  spit(victim, "keep\n");
  spit(root() / "AGENTS.md", "# Agents\n");
  // Links sit at two likely temporary names next to the target. The write must go through neither
  // of them, and the victim keeps "keep\n".
  fs::create_symlink(victim, root() / "AGENTS.lorimet-tmp");
  fs::create_symlink(victim, root() / "AGENTS.md.tmp");
  auto plans = planned({"AGENTS.md"});
  ASSERT_TRUE(plans);
  EXPECT_EQ(applied(*plans), std::vector<std::string>{});
  EXPECT_EQ(slurp(victim), "keep\n");
  EXPECT_EQ(slurp(root() / "AGENTS.md"), with_block("# Agents\n\n{B}\n"));
  EXPECT_TRUE(fs::is_symlink(root() / "AGENTS.lorimet-tmp"));
  // The root should hold only .git, AGENTS.md and the two planted links. A fifth entry would be a
  // temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 4)
      << "a temporary file was left behind";

  // Changed after planning: only that file fails; the others are written.
  spit(root() / "CLAUDE.md", "# Claude\n");
  spit(root() / "GEMINI.md", "# Gemini\n");
  auto stale = planned({"CLAUDE.md", "GEMINI.md"});
  ASSERT_TRUE(stale);
  // The file changes between planning and applying. Apply compares what is on disk with the plan's
  // old text and refuses this one file, and its message names the full path.
  spit(root() / "CLAUDE.md", "# Claude, edited meanwhile\n");
  EXPECT_EQ(applied(*stale),
            std::vector<std::string>{(root() / "CLAUDE.md").native() +
                                     " changed since Lorimet read it; run this again"});
  EXPECT_EQ(slurp(root() / "CLAUDE.md"), "# Claude, edited meanwhile\n");
  EXPECT_EQ(slurp(root() / "GEMINI.md"), with_block("# Gemini\n\n{B}\n"));

  // A file that appeared after planning a create is not overwritten.
  auto create = planned({"QWEN.md"});
  ASSERT_TRUE(create);
  spit(root() / "QWEN.md", "mine\n");
  EXPECT_EQ(applied(*create).size(), 1u);
  EXPECT_EQ(slurp(root() / "QWEN.md"), "mine\n");

  // A fifo is refused at once, and the whole plan with it.
  ASSERT_EQ(::mkfifo((root() / "FIFO.md").c_str(), 0600), 0);
  EXPECT_EQ(planned({"AGENTS.md", "FIFO.md", "GEMINI.md"}).error(),
            "cannot read FIFO.md: not a regular file");
  fs::create_directories(root() / "DIR.md");
  // A directory is refused with the system's error text for reading it.
  EXPECT_EQ(planned({"DIR.md"}).error(), "cannot read DIR.md: Is a directory (os error 21)");
  spit(root() / "BIN.md", "\xfe\xff");
  EXPECT_EQ(planned({"BIN.md"}).error(), "BIN.md is not UTF-8 text, so Lorimet will not edit it");
}

TEST_F(RepositoryFiles, BackupOnRequest) {
  spit(root() / "lorimet-autopilot.toml", "broken = [\n");
  ::chmod((root() / "lorimet-autopilot.toml").c_str(), 0640);
  // A plan built by hand, in field order: file, path, clients, old text, new text, action. Apply
  // writes `new_text` whatever the file holds, so this TOML file serves as well as an instruction
  // file.
  clients::project::FilePlan p{"lorimet-autopilot.toml", root() / "lorimet-autopilot.toml", {"every client"},
             "broken = [\n", "enabled = true\n", Action::UpdateBlock};
  // Passing true asks for a backup. The result holds the backup's path when one was made, so both
  // the expected and the optional inside it must be set.
  auto done = apply(p, true);
  ASSERT_TRUE(done && *done) << (done ? "no backup" : done.error());
  // The backup sits beside the file under the file's name plus ".lorimet-backup-". It keeps the
  // old text and the 0640 mode, and the rewritten file keeps that mode too.
  EXPECT_TRUE((*done)->native().starts_with((root() / "lorimet-autopilot.toml.lorimet-backup-").native()));
  EXPECT_EQ(slurp(**done), "broken = [\n");
  EXPECT_EQ(lorimet_test::mode_of(**done), 0640u);
  EXPECT_EQ(slurp(root() / "lorimet-autopilot.toml"), "enabled = true\n");
  EXPECT_EQ(lorimet_test::mode_of(root() / "lorimet-autopilot.toml"), 0640u);
}

}  // namespace
}  // namespace lorimet::clients::init::project
