#pragma once
// What every Brain data route shares: what it reads (Context), what it answers (Answer), and
// how it refuses (Error).
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "app/events/events.hpp"
#include "app/tools/shared.hpp"
#include "core/db.hpp"
#include "support/json.hpp"

namespace lorimet::brain {

// What a data route reads; it never writes to any of it. The store is read through views of
// commits only, never through reads that feed the memory budget's access log.
struct Context {
  lorimet::core::db::Db db;
  std::shared_ptr<events::Events> events;
  std::shared_ptr<tools::Shared> shared;
  std::uint16_t port = 0;
};

// An HTML document to be downloaded (the export).
struct Html {
  std::string text;
};

// JSON already written out compactly (for answers too large to build as a tree of values).
struct JsonText {
  std::string text;
};

// A route's answer: JSON as a value or as text (answered 200), or an HTML download (through
// html_response).
using Answer = std::variant<support::json::Value, Html, JsonText>;

// A route that refused: the HTTP status it chose and why (answered as {"error": message}).
struct Error {
  unsigned status = 500;
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace lorimet::brain
