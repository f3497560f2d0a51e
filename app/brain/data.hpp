#pragma once
// The Brain's data routes: the read-only data the browser view asks the daemon for, under
// /brain/<route>. The daemon's route checks the name and the method, reads the query and runs
// `handle` on its blocking pool.
//
// The routes themselves are not built yet: until they are, `handle` answers 503.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/brain/query.hpp"
#include "app/events/events.hpp"
#include "app/tools/shared.hpp"
#include "core/db.hpp"
#include "support/json.hpp"

namespace lorimet::brain {

inline constexpr std::array<std::string_view, 7> kDataRoutes = {
    "summary", "graph", "entry", "search", "diff", "attention", "export"};

// What a data route reads.
struct Context {
  lorimet::core::db::Db db;
  std::shared_ptr<events::Events> events;
  std::shared_ptr<shared::Shared> shared;
  std::uint16_t port = 0;
};

// An HTML document to be downloaded (the export).
struct Html {
  std::string text;
};

// A route's answer: JSON (answered 200), or an HTML download (through html_response).
using Answer = std::variant<support::json::Value, Html>;

// A route that refused: the HTTP status it chose and why.
struct Error {
  unsigned status = 500;
  std::string message;
};

// Answers one data route. May block: run it on a blocking pool.
std::expected<Answer, Error> handle(std::string_view route, const Context& context,
                                    const Query& query);

}  // namespace lorimet::brain
