/*
 * Runs the caller-side steps around a tool call as functions on JSON values. Each first checks the
 * tool name and the shape of the arguments, and when they do not match it returns without change
 * or with none, leaving the daemon to judge. add_source_hashes and apply_prepared edit the
 * arguments before sending; kept_claim and check_answer read the answer afterwards, with
 * check_answer building its report through fact_report.
 */
#include "app/proxy/local_steps.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

#include "app/board/task.hpp"
#include "app/tools/readers.hpp"
#include "support/json_read.hpp"

namespace lorimet::proxy {

namespace {

using support::json::Value;

using tools::dispatch::member;
using tools::dispatch::string_member;

bool is_text(const Value& object, std::string_view name, std::string_view expected) {
  return string_member(object, name) == expected;
}

}  // namespace

void add_source_hashes(std::string_view tool, Value& arguments, const std::filesystem::path& root,
                       upkeep::facts::Hasher& hasher) {
  if (tool != "lorimet_put") return;
  const Value* sources = member(arguments, "sources");
  if (sources == nullptr || !sources->is_array()) return;
  std::vector<std::string> paths;
  paths.reserve(sources->size());
  for (const Value& s : *sources) {
    // One non-text entry stops the whole step before any hashing, so the arguments are never given
    // hashes for only part of the list.
    if (!s.is_string()) return;
    paths.push_back(s.get<std::string>());
  }
  auto normalised = upkeep::facts::normalise(paths);
  if (!normalised) return;
  // The hasher's map is ordered by path already: byte order, as the daemon records them.
  Value hashes = Value::object();
  for (auto& [path, hash] : hasher.record(root, *normalised))
    hashes[path] = hash ? Value(*hash) : Value(nullptr);
  arguments["source_hashes"] = std::move(hashes);
}

std::optional<PendingDone> pending_done(std::string_view tool, const Value& arguments,
                                        std::string_view default_namespace) {
  if (tool != "lorimet_task" || !is_text(arguments, "action", "done")) return std::nullopt;
  // A given acceptance means the run was made already, so no second run is due here.
  if (member(arguments, "acceptance") != nullptr) return std::nullopt;
  const auto id = string_member(arguments, "id");
  if (!id) return std::nullopt;
  // Example: arguments {"action":"done","id":"t1"} with default namespace "main" give id "t1" and
  // key board::task_key("main", "t1").
  const std::string_view space = string_member(arguments, "namespace").value_or(default_namespace);
  return PendingDone{std::string(*id), board::task_key(space, *id)};
}

std::optional<Value> task_record(const Value& answer) {
  const Value* content = member(answer, "structuredContent");
  if (content == nullptr) return std::nullopt;
  const auto value = string_member(*content, "value");
  if (!value) return std::nullopt;
  auto parsed = support::json_read::parse(*value);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> apply_prepared(board::plans::Prepared prepared, Value& arguments) {
  // A refusal wins and its message is moved out; a Prepared that holds neither a refusal nor an
  // acceptance leaves the arguments unchanged.
  if (auto* refusal = std::get_if<board::plans::Refusal>(&prepared)) return std::move(refusal->message);
  if (auto* ran = std::get_if<board::plans::Acceptance>(&prepared))
    arguments["acceptance"] = board::plans::to_json(*ran);
  return std::nullopt;
}

std::string acceptance_run_failed(std::string_view why) {
  return fmt::format("the acceptance run failed: {}", why);
}

std::optional<Claim> kept_claim(std::string_view tool, const Value& arguments,
                                const Value& answer) {
  if (tool != "lorimet_task" || !arguments.is_object()) return std::nullopt;
  const Value* content = member(answer, "structuredContent");
  if (content == nullptr || !is_text(arguments, "action", "claim")) return std::nullopt;
  const Value* claimed = member(*content, "claimed");
  // Only a boolean true counts, so a text "true" or a number 1 gives no claim.
  if (claimed == nullptr || !claimed->is_boolean() || !claimed->get<bool>()) return std::nullopt;
  const auto key = string_member(*content, "key");
  const auto id = string_member(arguments, "id");
  if (!key || !id) return std::nullopt;
  Claim claim{std::string(*key), std::string(*id), std::nullopt, kDefaultLeaseSeconds};
  if (const auto ns = string_member(arguments, "namespace")) claim.namespace_ = std::string(*ns);
  // Signed integers are checked for sign before get<std::uint64_t>, so a negative lease keeps the
  // 300 s default instead of wrapping to a huge value; a fractional number is not an integer and
  // keeps the default too.
  if (const Value* lease = member(*content, "lease_seconds"))
    if (lease->is_number_unsigned() ||
        (lease->is_number_integer() && lease->get<std::int64_t>() >= 0))
      claim.lease_seconds = lease->get<std::uint64_t>();
  return claim;
}

Value fact_report(std::string_view client, std::optional<std::string_view> namespace_,
                  const upkeep::facts::Checked& checked) {
  Value list = Value::array();
  // Each check becomes a [key, state] array, in the order checked.checks yields them.
  for (const auto& [key, state] : checked.checks) list.push_back(Value::array({key, state}));
  Value body = Value::object();
  body["client"] = client;
  body["namespace"] = namespace_ ? Value(*namespace_) : Value(nullptr);
  body["facts"] = std::move(list);
  return body;
}

FactCheck check_answer(Value& answer, const std::filesystem::path& root, upkeep::facts::Hasher& hasher,
                      std::string_view client, std::string_view namespace_) {
  FactCheck out;
  const Value* failed = member(answer, "isError");
  if (failed != nullptr && failed->is_boolean() && failed->get<bool>()) return out;
  if (member(answer, "structuredContent") == nullptr) return out;
  // The content is moved out of the answer for the check. When no fact was met it is moved back,
  // so the caller can use the answer unchanged; otherwise it lives on only in the outcome.
  Value content = std::move(answer["structuredContent"]);
  upkeep::facts::Checked checked = upkeep::facts::check(content, root, hasher);
  if (checked.checks.empty()) {
    answer["structuredContent"] = std::move(content);
    return out;
  }
  out.report = fact_report(client, namespace_, checked);
  out.content = std::move(content);
  return out;
}

}  // namespace lorimet::proxy
