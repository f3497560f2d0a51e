#include "app/demo/narration.hpp"

#include <fmt/format.h>

namespace lorimet::demo {

const Chapter kChapterTable[kChapters] = {
    {"Agents are nodes too",
     "The first client connects and the engine serves its first briefing: empty, because nothing "
     "is stored yet."},
    {"A decision, and the fact it rests on",
     "The agent stores a fact tied to a file, then a decision that cites it. The edge runs from "
     "the file to the fact, and the pulse from the agent."},
    {"Coordination without an orchestrator",
     "It writes a plan and claims the first ready task. The plan is data in the store; the engine "
     "knows what is ready, what is blocked, and who holds what."},
    {"A dead end becomes a lesson",
     "The agent forks, tries storing cards for refunds, and the attempt breaks the no-card-data "
     "rule. The fork is discarded; one line survives, wired to the decision it violated."},
    {"The handoff",
     "Before stopping, the agent leaves a note: where things stand, what is next, what is "
     "blocking. It waits for someone to pick it up."},
    {"Another client picks it up",
     "The second client connects. The engine builds a briefing from the handoff, the decision, "
     "the fact and the lesson, and it claims the next task. Nobody pasted anything."},
    {"The engine notices",
     "A source file changed: the fact is stale, and the amber pulse runs from the file back to "
     "what depended on it. Then two branches disagree on one decision, and the engine flags it. "
     "It fixes nothing; it points."},
    {"A second session of the same client",
     "The next day, a fresh session of the first client resumes. Its briefing is only what "
     "changed since it last looked."},
    {"Every node is a door",
     "Drag the timeline to see the graph as it was. Search memory the way agents do. Click any "
     "node for its value, its sources, its history and what it is connected to. None of it "
     "changes anything."},
};

std::expected<void, std::string> narrate(const Writer& out, const style::Style& style,
                                         std::size_t index) {
  const Chapter& chapter = kChapterTable[index];
  std::string label = fmt::format("{}/{}", index + 1, kChapters);
  std::string title(chapter.title);
  if (style.color) {
    label = fmt::format("\x1b[38;2;28;114;147m{}\x1b[0m", label);
    title = fmt::format("\x1b[1;38;2;158;179;194m{}\x1b[0m", title);
  }
  return out(fmt::format("\n{} {}\n{}\n", label, title, chapter.text));
}

void pause(const Options& options, Interrupt& interrupt, std::chrono::milliseconds ms) {
  if (options.fast) return;
  (void)interrupt.sleep(ms);
}

}  // namespace lorimet::demo
