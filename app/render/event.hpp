#pragma once
// The line `watch` prints for one event of the daemon's stream.
#include <string>

#include "app/events/events.hpp"
#include "app/style/style.hpp"

namespace lorimet::render {

// One line without its line end: a connected or disconnected line, or an operation line of
// cells. Texts that come from clients (names, keys, branches, details, errors) are made safe
// for the terminal before they are coloured or measured. Never fails.
std::string event(const events::Event& e, const style::Style& st);

}  // namespace lorimet::render
