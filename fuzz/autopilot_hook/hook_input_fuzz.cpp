// Arbitrary bytes as a client hook event: reading it and judging the step never crash, and a
// failed step's exit code is the one its texts carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/autopilot_hook/hook.hpp"

namespace hook = lorimet::autopilot_hook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hook::exit_code_of(text);
  (void)hook::wrapped_exit_of(text);
  (void)hook::file_key("/work/repo", text);
  const auto in = hook::Input::parse(text);
  if (!in) return 0;
  const hook::Verdict v = hook::Verdict::by_outcome(*in);
  if (v.outcome != "passed" && v.outcome != "failed") std::abort();
  if (v.outcome == "passed" && v.exit_code != 0) std::abort();
  if (in->error && v.exit_code != hook::exit_code_of(*in->error)) std::abort();
  if (in->file) {
    const std::string key = hook::file_key("/work/repo", *in->file);
    if (key.empty() && !in->file->empty()) std::abort();
  }
  lorimet::support::json::Value body = lorimet::support::json::Value::object();
  v.fields(body);
  if (body.size() != 6) std::abort();
  return 0;
}
