/*
 * Renews claimed task leases on background threads, one per key. keep records the key under mu_
 * and starts a runner under run_mu_; each runner waits one interval, calls renew, and loops while
 * the daemon confirms; stop sets the flag, wakes every waiter and joins. A runner that ends by
 * failure removes its key so it can be kept again, but one ended by stop leaves it.
 */
#include "app/proxy/leases.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace lorimet::proxy {

namespace {

using support::json::Value;

std::uint64_t saturating_ms(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing against kMax / 1000 before multiplying catches overflow: any seconds value too large
  // to scale saturates to the maximum instead of wrapping.
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

}  // namespace

std::chrono::milliseconds renewal_interval(std::uint64_t lease_seconds,
                                           std::uint64_t idle_timeout_seconds) {
  // Example: a 300 s lease with a 60 s idle timeout gives min(150000, 60000) = 60000, then
  // min(60000, 30000) = 30000 ms; a 0 s lease gives 0, which is raised to 250 ms.
  std::uint64_t ms = std::min<std::uint64_t>(saturating_ms(lease_seconds) / 2,
                                             static_cast<std::uint64_t>(kMaxRenewal.count()));
  if (idle_timeout_seconds != 0) ms = std::min(ms, saturating_ms(idle_timeout_seconds) / 2);
  ms = std::max(ms, static_cast<std::uint64_t>(kMinRenewal.count()));
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

Value renewal_call(const Claim& claim) {
  Value arguments = Value::object();
  arguments["action"] = "renew";
  arguments["id"] = claim.id;
  if (claim.namespace_) arguments["namespace"] = *claim.namespace_;
  Value params = Value::object();
  params["name"] = "lorimet_task";
  params["arguments"] = std::move(arguments);
  return params;
}

bool renewed(const Value& result) {
  if (!result.is_object()) return false;
  auto content = result.find("structuredContent");
  if (content == result.end() || !content->is_object()) return false;
  auto flag = content->find("renewed");
  return flag != content->end() && flag->is_boolean() && flag->get<bool>();
}

bool Leases::keep(const Claim& claim, Renew renew) {
  support::Lock run_lock(run_mu_);
  {
    support::Lock lock(mu_);
    // insert reports false for a key already kept, so a duplicate claim never starts a second
    // thread for it.
    if (stopping_ || !keys_.insert(claim.key).second) return false;
  }
  const auto interval = renewal_interval(claim.lease_seconds, idle_);
  if (runners_.start([this, claim, interval, renew = std::move(renew)] {
        run(claim, interval, renew);
      }))
    return true;
  // The pool refused the thread, so the key is taken back out and a later claim for it can try
  // again.
  support::Lock lock(mu_);
  keys_.erase(claim.key);
  return false;
}

void Leases::run(const Claim& claim, std::chrono::milliseconds interval, const Renew& renew) {
  const Value params = renewal_call(claim);
  for (;;) {
    {
      support::Lock lock(mu_);
      // Stopping drops the keeping where it waits; the key stays, as nothing may start again.
      if (cv_.wait_for(lock.held(), interval, [&]() REQUIRES(mu_) { return stopping_; })) return;
    }
    std::optional<Value> result;
    try {
      result = renew(params);
    } catch (...) {
      result.reset();
    }
    if (!result || !renewed(*result)) break;
  }
  support::Lock lock(mu_);
  keys_.erase(claim.key);
}

void Leases::stop() {
  support::Lock run_lock(run_mu_);
  {
    support::Lock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  runners_.join_all();
}

bool Leases::kept(std::string_view key) const {
  support::Lock lock(mu_);
  return keys_.find(key) != keys_.end();
}

}  // namespace lorimet::proxy
