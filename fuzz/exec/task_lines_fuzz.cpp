// Feeds arbitrary bytes, read as JSON the way an answer of the task tool is read, to the line
// builders of the task and plan commands: they must never throw or crash, whatever the value
// holds. An object is also tried under each of the tool's action names, so the fuzzer reaches
// every sentence without first guessing the name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/exec/task.hpp"
#include "support/json_read.hpp"

namespace {

void lines_of(const lorimet::support::json::Value& answer) {
  try {
    (void)lorimet::exec::task_lines(answer);
    (void)lorimet::exec::plan_lines(answer);
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace jr = lorimet::support::json_read;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  jr::Reader reader(text);
  lorimet::support::json::Value answer;
  if (!reader.value(answer) || !reader.finish()) return 0;
  lines_of(answer);
  if (answer.is_object()) {
    for (const char* action : {"add", "claim", "renew", "release", "done", "plan", "list"}) {
      answer["action"] = action;
      lines_of(answer);
    }
  }
  return 0;
}
