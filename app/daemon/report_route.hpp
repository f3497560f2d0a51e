#pragma once
// /report: the command line and the stdio proxy tell the daemon which facts they checked and
// what they found, so that the sidecar learns it and watchers see one "fact" event per check.
//
// The body is any JSON document; only an object's `client` (text), `namespace` (a valid
// namespace) and `facts` (an array of [key, status, ...] elements, status "fresh", "stale" or
// "unverified") are read, and of `facts` only the first 1000 elements. Everything else is
// skipped without a word. The body is read as it streams past: nothing it holds is kept beyond
// the checks that count, however large it is.
#include <optional>
#include <string>
#include <string_view>

#include "app/daemon/http.hpp"
#include "app/events/events.hpp"
#include "app/upkeep/facts.hpp"
#include "app/upkeep/sidecar.hpp"

namespace lorimet::daemon {

namespace report_texts {
inline constexpr std::string_view kUnreadable = "the report could not be read\n";
inline constexpr std::string_view kNotJson = "the report did not parse\n";
inline constexpr std::string_view kUnknownClient = "unknown client";
}  // namespace report_texts

// Elements of `facts` past this many are not looked at.
inline constexpr std::size_t kReportFactsLooked = 1000;

struct Report {
  std::string client{report_texts::kUnknownClient};
  std::string namespace_{"default"};
  upkeep::facts::Checked checks;
};

// What a report body says; nullopt when it is not one JSON document (nested deeper than the
// reader's limit or with a repeated member key included).
std::optional<Report> read_report(std::string_view body);

// Answers one /report request: 400 text when the body could not be read or is not JSON,
// otherwise records the checks (when there are any) and answers {"recorded":N}. Does its work
// on the calling thread: it only takes the sidecar's lock and publishes events.
Response take_report(upkeep::sidecar::Sidecar& sidecar, events::Events* bus, const Request& request);

}  // namespace lorimet::daemon
