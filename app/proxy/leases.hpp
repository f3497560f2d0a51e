#pragma once
// Keeping claimed task leases alive: after a claim went through the proxy, the lease is
// renewed in the background for as long as the proxy runs and the daemon confirms each
// renewal. One renewal thread per task key; the set of kept keys is the only guard against a
// second one. Every failure ends the keeping of that key, silently.
//
// Leases live only in the daemon's memory, and a daemon stops after its idle timeout without
// requests; so a renewal comes at least every 60 s and, when the proxy starts daemons with an
// idle timeout, at least twice within it, whatever the lease length.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/proxy/local_steps.hpp"
#include "app/proxy/threads.hpp"
#include "support/json.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::proxy {

inline constexpr std::chrono::milliseconds kMinRenewal{250};
inline constexpr std::chrono::milliseconds kMaxRenewal{60'000};

// Half the lease (saturating), at most kMaxRenewal and at most half of `idle_timeout_seconds`
// when that is not 0, never below kMinRenewal.
std::chrono::milliseconds renewal_interval(std::uint64_t lease_seconds,
                                           std::uint64_t idle_timeout_seconds);

// The `tools/call` parameters of one renewal: name "lorimet_task", arguments `action` "renew",
// `id`, then `namespace` only when the claim named one.
support::json::Value renewal_call(const Claim& claim);

// Whether a renewal's result confirms it: an object whose `structuredContent` is an object
// with `renewed` the boolean true.
bool renewed(const support::json::Value& result);

class Leases {
 public:
  // One renewal call with its parameters: the daemon's result, or none when the call failed.
  using Renew =
      std::function<std::optional<support::json::Value>(const support::json::Value& params)>;

  // `idle_timeout_seconds`: the idle timeout of the daemons this proxy starts (0: none).
  explicit Leases(std::uint64_t idle_timeout_seconds = 0) : idle_(idle_timeout_seconds) {}
  Leases(const Leases&) = delete;
  Leases& operator=(const Leases&) = delete;
  ~Leases() { stop(); }

  // Starts keeping `claim.key` with `renew`, unless the key is kept already (its running
  // keeping goes on with its own interval) or keeping has stopped. True when it started.
  bool keep(const Claim& claim, Renew renew) EXCLUDES(run_mu_, mu_);

  // Ends every keeping where it waits (no last renewal) and joins the threads; nothing
  // starts afterwards. A renewal on the wire is waited for.
  void stop() EXCLUDES(run_mu_, mu_);

  bool kept(std::string_view key) const EXCLUDES(mu_);
  std::uint64_t idle_timeout_seconds() const { return idle_; }

 private:
  void run(const Claim& claim, std::chrono::milliseconds interval, const Renew& renew)
      EXCLUDES(run_mu_, mu_);

  const std::uint64_t idle_;
  mutable support::Mutex mu_;
  std::condition_variable cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::set<std::string, std::less<>> keys_ GUARDED_BY(mu_);
  // Taken before mu_ by keep and stop, so a thread is never started after stop has joined.
  support::Mutex run_mu_ ACQUIRED_BEFORE(mu_);
  Threads runners_ GUARDED_BY(run_mu_);
};

}  // namespace lorimet::proxy
