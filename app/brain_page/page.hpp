#pragma once
// The build id of the Brain browser page.
#include <string>

namespace lorimet::brain_page {

// The first 12 lower-case hexadecimal digits of the SHA-256 digest over the page, its style
// sheet and its script joined in that order. Computed once per process; every caller sees the
// same text. A digest that cannot be computed ends the process with a message on standard
// error: an endpoint or a report naming an empty or short build would mislead every later
// comparison.
const std::string& page_build();

}  // namespace lorimet::brain_page
