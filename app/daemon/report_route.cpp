#include "app/daemon/report_route.hpp"

#include <set>

#include "app/guard/secrets.hpp"
#include "app/persist/namespace.hpp"
#include "app/tools/records.hpp"
#include "support/json_read.hpp"

namespace lorimet::daemon {

namespace jr = support::json_read;

namespace {

// A text member: taken when the value is a string, skipped otherwise.
jr::Status text_or_skip(jr::Reader& r, std::optional<std::string>& out) {
  auto c = r.peek();
  if (c && *c == '"') {
    std::string s;
    if (auto st = r.string(s); !st) return st;
    out = std::move(s);
    return {};
  }
  out.reset();
  return r.skip();
}

// One element of `facts`, counted into `tally` when it is an array whose first two items are
// texts and whose second is one of the three statuses; anything else is skipped.
jr::Status fact(jr::Reader& r, upkeep::facts::Checked& tally) {
  auto c = r.peek();
  if (!c || *c != '[') return r.skip();
  std::optional<std::string> key, status;
  std::size_t items = 0;
  if (auto s = jr::read_array(r, "a sequence", [&]() -> jr::Status {
        const std::size_t i = items++;
        if (i == 0) return text_or_skip(r, key);
        if (i == 1) return text_or_skip(r, status);
        return r.skip();
      });
      !s)
    return s;
  if (items < 2 || !key || !status) return {};
  if (*status == "fresh") ++tally.fresh;
  else if (*status == "stale") ++tally.stale;
  else if (*status == "unverified") ++tally.unverified;
  else return {};
  tally.checks.emplace_back(std::move(*key), std::move(*status));
  return {};
}

jr::Status facts_member(jr::Reader& r, upkeep::facts::Checked& tally) {
  auto c = r.peek();
  if (!c || *c != '[') return r.skip();
  std::size_t seen = 0;
  return jr::read_array(r, "a sequence", [&]() -> jr::Status {
    if (seen++ >= kReportFactsLooked) return r.skip();
    return fact(r, tally);
  });
}

jr::Status read_body(jr::Reader& r, Report& out) {
  auto c = r.peek();
  if (!c || *c != '{') return r.skip();
  std::optional<std::string> client, ns;
  // A repeated key is refused, as everywhere the daemon reads JSON.
  std::set<std::string, std::less<>> keys;
  auto s = jr::read_object(r, "a map", [&](std::string key) -> jr::Status {
    if (!keys.insert(key).second) return std::unexpected(jr::Error{"duplicate key"});
    if (key == "client") return text_or_skip(r, client);
    if (key == "namespace") return text_or_skip(r, ns);
    if (key == "facts") return facts_member(r, out.checks);
    return r.skip();
  });
  if (!s) return s;
  // The client's name is counted in the sidecar and published: never a credential.
  if (client) out.client = guard::secrets::client_name(*client);
  if (ns && !persist::namespace_::validate(*ns)) out.namespace_ = std::move(*ns);
  return {};
}

}  // namespace

std::optional<Report> read_report(std::string_view body) {
  jr::Reader r(body);
  Report report;
  if (!read_body(r, report) || !r.finish()) return std::nullopt;
  return report;
}

Response take_report(upkeep::sidecar::Sidecar& sidecar, events::Events* bus, const Request& request) {
  if (unreadable_body(request)) return text(400, std::string(report_texts::kUnreadable));
  auto report = read_report(request.body);
  if (!report) return text(400, std::string(report_texts::kNotJson));
  const auto recorded = report->checks.checks.size();
  tools::dispatch::record_checked(sidecar, bus, report->client, report->namespace_, report->checks);
  return json_response(200, support::json::Value{{"recorded", recorded}});
}

}  // namespace lorimet::daemon
