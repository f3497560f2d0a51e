#pragma once
// Time texts in RFC 3339: the instants the system writes ("2024-05-01T09:30:15.042Z": UTC,
// milliseconds with trailing zeros removed, no fraction at all on a whole second) and the
// wall-clock time such a text shows to a person in the machine's time zone.
#include <chrono>
#include <string>
#include <string_view>

namespace lorimet::support::rfc3339 {

// The current time as a time text.
std::string now();
// The time text of an instant: rounded to the millisecond (a half rounds away from zero).
std::string time_text(std::chrono::system_clock::time_point t);
// A time text (RFC 3339 with "Z" or a numeric offset; a lower-case "t" or a space as the
// separator, up to nine fraction digits and bracketed annotations are taken too) as "%H:%M:%S"
// in the machine's time zone (TZ, else /etc/localtime, else UTC). Anything else: unchanged.
std::string local_clock(std::string_view time);

}  // namespace lorimet::support::rfc3339
