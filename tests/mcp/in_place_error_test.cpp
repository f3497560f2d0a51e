// The last answer a request gets when no memory is left: the -32603 answer built in a buffer of
// the caller's, the same text encode_error writes, without a single allocation.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "app/mcp/jsonrpc.hpp"
#include "tests/common/failing_alloc.hpp"

namespace lorimet::mcp::jsonrpc {
namespace {

TEST(InPlaceError, TheTextOfEncodeErrorWithoutAnAllocation) {
  const std::string longest(kInPlaceErrorBytes - encode_error(Id::text(""), internal_error()).size(), 'x');
  const struct {
    const char* name;
    Id id;
    bool kept;  // the id is written; else null
  } cases[] = {
      {"a number", Id::number(7), true},
      {"a negative number", Id::number(std::numeric_limits<std::int64_t>::min()), true},
      {"the largest unsigned number", *Id::from(Value(std::numeric_limits<std::uint64_t>::max())), true},
      {"a plain text", Id::text("req-1 /a~b"), true},
      {"an empty text", Id::text(""), true},
      {"the longest text there is room for", Id::text(longest), true},
      {"a text one byte longer", Id::text(longest + "x"), false},
      {"a text that needs an escape (quote)", Id::text("a\"b"), false},
      {"a text that needs an escape (backslash)", Id::text("a\\b"), false},
      {"a text that needs an escape (control)", Id::text("a\nb"), false},
      {"a text beyond ASCII", Id::text("caf\xC3\xA9"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected =
        encode_error(c.kept ? std::optional<Id>(c.id) : std::nullopt, internal_error());
    std::array<char, kInPlaceErrorBytes> buffer{};
    lorimet_test::alloc::fail_after(0);
    const std::string_view built = encode_internal_error_in(c.id, buffer);
    EXPECT_EQ(lorimet_test::alloc::countdown.exchange(-1), 0) << "an allocation was made";
    EXPECT_EQ(built, expected);
  }
}

}  // namespace
}  // namespace lorimet::mcp::jsonrpc
