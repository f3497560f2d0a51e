// Feeds arbitrary bodies to the report reader, which reads as the body streams past, and
// compares it with the same rules applied to the whole document read into a JSON value: both
// accept the same bodies and find the same client (as it may be recorded), namespace and checks. The reader never
// fails otherwise than by refusing the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/daemon/report_route.hpp"
#include "app/guard/secrets.hpp"
#include "app/persist/namespace.hpp"
#include "support/json_read.hpp"

using namespace lorimet;

namespace {

std::optional<daemon::Report> reference(std::string_view body) {
  auto doc = support::json_read::parse(body);
  if (!doc) return std::nullopt;
  daemon::Report out;
  if (!doc->is_object()) return out;
  if (auto c = doc->find("client"); c != doc->end() && c->is_string())
    out.client = guard::secrets::client_name(c->get<std::string>());
  if (auto n = doc->find("namespace"); n != doc->end() && n->is_string() &&
                                       !persist::namespace_::validate(n->get<std::string>()))
    out.namespace_ = n->get<std::string>();
  auto f = doc->find("facts");
  if (f == doc->end() || !f->is_array()) return out;
  for (std::size_t i = 0; i < f->size() && i < daemon::kReportFactsLooked; ++i) {
    const auto& e = (*f)[i];
    if (!e.is_array() || e.size() < 2 || !e[0].is_string() || !e[1].is_string()) continue;
    const auto status = e[1].get<std::string>();
    if (status == "fresh") ++out.checks.fresh;
    else if (status == "stale") ++out.checks.stale;
    else if (status == "unverified") ++out.checks.unverified;
    else continue;
    out.checks.checks.emplace_back(e[0].get<std::string>(), status);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = daemon::read_report(body);
  const auto want = reference(body);
  if (got.has_value() != want.has_value()) std::abort();
  if (!got) return 0;
  if (got->client != want->client || got->namespace_ != want->namespace_ ||
      got->checks.checks != want->checks.checks || got->checks.fresh != want->checks.fresh ||
      got->checks.stale != want->checks.stale || got->checks.unverified != want->checks.unverified)
    std::abort();
  const auto n = got->checks.checks.size();
  if (n > daemon::kReportFactsLooked || n != got->checks.fresh + got->checks.stale + got->checks.unverified)
    std::abort();
  return 0;
}
