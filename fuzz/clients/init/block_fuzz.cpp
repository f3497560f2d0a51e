// Arbitrary bytes as an instruction file. Planning never crashes. When the block can be added,
// what adding wrote plans again as up to date, byte for byte; taking the block out gives back
// the original (a line break added when it had no final one) and a second removal finds
// nothing. Whatever plans, its diff is produced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/clients/init/project.hpp"

namespace project = lorimet::clients::init::project;
using project::Action;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto removed = project::plan_text("F.md", text, true); removed) {
    project::FilePlan p{"F.md", "F.md", {}, std::string(text), removed->new_text, removed->action};
    (void)p.diff();
  }
  auto added = project::plan_text("F.md", text, false);
  if (!added) return 0;
  project::FilePlan p{"F.md", "F.md", {}, std::string(text), added->new_text, added->action};
  (void)p.diff();
  if (added->action != Action::AddBlock) return 0;
  auto again = project::plan_text("F.md", added->new_text, false);
  if (!again || again->action != Action::UpToDate || again->new_text != added->new_text) std::abort();
  auto out = project::plan_text("F.md", added->new_text, true);
  if (!out || out->action != Action::RemoveBlock) std::abort();
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  const std::string_view body = text.substr(bom ? 3 : 0);
  std::string expected(text);
  if (!body.empty() && !body.ends_with('\n'))
    expected += body.find("\r\n") != std::string_view::npos || body.ends_with('\r') ? "\r\n" : "\n";
  if (out->new_text != expected) std::abort();
  auto twice = project::plan_text("F.md", out->new_text, true);
  if (!twice || twice->action != Action::NoBlock) std::abort();
  return 0;
}
