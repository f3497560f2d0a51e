/*
 * Turns an UpstreamError into the text a person sees, and answers the questions callers ask before
 * a retry. Each predicate looks at the held kind through as<K>, which gives null for any other
 * kind, so a mismatched kind simply answers false.
 */
#include "app/proxy/error.hpp"

#include <fmt/format.h>

namespace lorimet::proxy {

std::string UpstreamError::display() const {
  struct Show {
    std::string operator()(const Unreachable& e) const {
      return fmt::format("cannot reach the Lorimet daemon at {}: {}", e.at, e.reason);
    }
    std::string operator()(const Unexpected& e) const {
      return fmt::format("the Lorimet daemon answered unexpectedly: {}", e.message);
    }
    std::string operator()(const SessionLost&) const {
      return "the Lorimet daemon has forgotten this session";
    }
    std::string operator()(const Mcp& e) const { return e.message; }
  };
  return std::visit(Show{}, kind_);
}

bool UpstreamError::refused_unsent() const {
  if (const auto* e = as<Unreachable>()) return e->delivery == Delivery::NotDelivered;
  if (const auto* e = as<Unexpected>()) return e->token_rejected;
  return as<SessionLost>() != nullptr;
}

bool UpstreamError::not_run() const {
  const auto* e = as<Unreachable>();
  return e != nullptr && e->not_run;
}

bool UpstreamError::unanswered() const {
  const auto* e = as<Unreachable>();
  return e != nullptr && e->delivery == Delivery::PossiblyDelivered && !e->not_run;
}

bool UpstreamError::timed_out() const {
  // unanswered() has already proven the kind is Unreachable, so this as<Unreachable>() is never
  // null; a timeout is told apart from other silences only by its reason text equalling
  // kNoAnswerInTime.
  return unanswered() && as<Unreachable>()->reason == kNoAnswerInTime;
}

std::string may_have_run(std::string failure) {
  failure +=
      "\nThe call was sent, so the daemon may have carried it out: check with `lorimet_get` (a "
      "key) or `lorimet_log` (the latest commits) before calling it again.";
  return failure;
}

mcp::jsonrpc::ErrorObject as_mcp_error(const UpstreamError& error) {
  if (const auto* e = error.as<UpstreamError::Mcp>())
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(e->code)), e->message, {}};
  return {mcp::jsonrpc::code::internal_error, error.display(), {}};
}

}  // namespace lorimet::proxy
