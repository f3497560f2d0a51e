// Arbitrary bytes as a hook settings file: installing never crashes and what it leaves installs
// again as up to date, byte for byte; removing what was installed leaves nothing of ours, and
// removing again finds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/clients/hooks/hooks.hpp"

namespace hooks = lorimet::clients::hooks;
using lorimet::clients::project::Action;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const lorimet::launch::Launch launch{"/usr/bin/lorimet", {}};
  (void)hooks::take_out(text);
  auto in = hooks::put_in(text, launch, "claude-code");
  if (!in) return 0;
  auto again = hooks::put_in(in->text, launch, "claude-code");
  if (!again || again->change != Action::UpToDate || again->text != in->text) std::abort();
  auto out = hooks::take_out(in->text);
  if (!out || out->change != Action::RemoveBlock) std::abort();
  auto twice = hooks::take_out(out->text);
  if (!twice || twice->change != Action::NoBlock || twice->text != out->text) std::abort();
  return 0;
}
