#pragma once
// The build id of the Brain browser page.
#include <string>

namespace lorimet::brain {

// The first 12 lower-case hexadecimal digits of the SHA-256 digest over the page, its style
// sheet and its script, in that order. Computed once per process; never fails.
std::string page_build();

}  // namespace lorimet::brain
