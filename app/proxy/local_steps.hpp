#pragma once
// The local steps around one tool call: the work that only the caller's own machine can do, as
// plain steps on JSON values. The proxy runs them around every forwarded call, `lorimet call`
// once.
//
//   before the call  source hashes for a `lorimet_put` with sources; the acceptance run before
//                    a `lorimet_task` `done` (the lookup itself is the caller's)
//   after the call   the claim that asks for lease keeping; the fact check of the answer and
//                    the report it gives
//
// None of these steps talks to the daemon: each caller sends what they yield over its own
// session, with or without a retry.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/board/plans/acceptance.hpp"
#include "app/upkeep/facts.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace lorimet::proxy {

// When a claim's answer names no usable lease length.
inline constexpr std::uint64_t kDefaultLeaseSeconds = 300;

// `tool` "lorimet_put" with a `sources` list of texts that `upkeep::facts::normalise` accepts: sets
// `source_hashes` (in its place when present, else last) to each normalised path's hash, or
// null for a path without one, in byte order of the paths. Anything else leaves `arguments`
// as they are, for the daemon to judge.
void add_source_hashes(std::string_view tool, support::json::Value& arguments,
                       const std::filesystem::path& root, upkeep::facts::Hasher& hasher);

// A `lorimet_task` `done` whose acceptance run is still to be made here: the task's id and its
// board key. None when the tool is another, `action` is not "done", `acceptance` is given
// already or `id` is not text. The key's namespace is the `namespace` argument when it is
// text, else `default_namespace`.
struct PendingDone {
  std::string id;
  std::string key;
};
std::optional<PendingDone> pending_done(std::string_view tool,
                                        const support::json::Value& arguments,
                                        std::string_view default_namespace);

// The stored record a `lorimet_get` answer holds: its `structuredContent.value` read as JSON.
// None when the answer has no text `value` or it is not JSON.
std::optional<support::json::Value> task_record(const support::json::Value& answer);

// The outcome of `board::plans::prepare_done` applied to the arguments: an acceptance goes in as
// `acceptance`; nothing to run changes nothing; a refusal is the message the call fails with.
std::optional<std::string> apply_prepared(board::plans::Prepared prepared,
                                          support::json::Value& arguments);

// The text of a failure when an acceptance run was cut short because its owner is stopping.
std::string acceptance_run_failed(std::string_view why);

// A successful claim to keep alive, read from the call's arguments and its answer.
struct Claim {
  std::string key;
  std::string id;
  std::optional<std::string> namespace_;
  std::uint64_t lease_seconds = kDefaultLeaseSeconds;
};
// Only for `lorimet_task` `claim` with a text `id` whose answer has structured content with
// `claimed` true and a text `key`; `lease_seconds` when it is a non-negative integer.
std::optional<Claim> kept_claim(std::string_view tool, const support::json::Value& arguments,
                                const support::json::Value& answer);

// What the fact check found in an answer.
struct FactCheck {
  // The structured content as the check left it, when facts were met: the answer is to be
  // rebuilt from it as a structured result. None: the answer stands as it was.
  std::optional<support::json::Value> content;
  // {"client","namespace","facts":[[key,state],...]} when facts were met.
  std::optional<support::json::Value> report;
};
// Answers with `isError` true or without structured content are not looked at; otherwise
// every fact object in the structured content is marked against the files under `root`. When
// facts were met the content is taken out of `answer` into the outcome; else `answer` is
// left as it was.
FactCheck check_answer(support::json::Value& answer, const std::filesystem::path& root,
                      upkeep::facts::Hasher& hasher, std::string_view client,
                      std::string_view namespace_);

// The fact report body for a tally: exactly `client`, `namespace` (null when there is none)
// and `facts` (one [key, state] pair per fact, in the order they were met).
support::json::Value fact_report(std::string_view client,
                                 std::optional<std::string_view> namespace_,
                                 const upkeep::facts::Checked& checked);

}  // namespace lorimet::proxy
