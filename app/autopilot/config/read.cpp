// Reading the project file: decoding with the TOML readers' words, then defaults and limits.
#include <cerrno>

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "app/autopilot/config/config.hpp"
#include "app/guard/toml_errors.hpp"
#include "support/de_error.hpp"
#include "support/fs.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::autopilot::config {
namespace {

namespace de = support::de;
using Fault = std::unexpected<std::string>;

// The allowed key names in the order an unknown-key report lists them; only those reports use
// them, as the decoders compare names themselves.
constexpr std::array<std::string_view, 3> kTopKeys = {"enabled", "follow", "fork"};
constexpr std::array<std::string_view, 1> kFollowKeys = {"git_branch"};
constexpr std::array<std::string_view, 6> kForkKeys = {
    "before_risky", "check", "timeout_seconds", "max_files", "extra_rules", "ignore_rules"};

// Turns the shared TOML type-error text for a node into a failure; `expected` is the wording the
// report names, such as "a boolean" or "struct Fork".
Fault type_error(const toml::node& node, std::string_view expected) {
  return Fault(guard::toml_errors::type_error(node, expected));
}

// Reports a key outside `allowed`, placed at the key's own source position rather than at its
// value.
Fault unknown(const toml::key& key, std::span<const std::string_view> allowed) {
  return Fault(guard::toml_errors::at(de::unknown_field(key.str(), allowed), key.source()));
}

std::expected<bool, std::string> boolean(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return type_error(node, "a boolean");
}

std::expected<std::string, std::string> text(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return type_error(node, "a string");
}

// TOML integers are signed 64-bit, so only a negative one is refused, as an invalid u64; 0 passes
// here and is raised or clamped later by resolve.
std::expected<std::uint64_t, std::string> count(const toml::node& node) {
  if (const auto* i = node.as_integer()) {
    const std::int64_t v = i->get();
    // For example -1 reports the signed value -1 where a u64 was expected.
    if (v < 0)
      return Fault(guard::toml_errors::at(de::invalid_value(de::Unexpected::signed_int(v), "u64"), node));
    return static_cast<std::uint64_t>(v);
  }
  return type_error(node, "u64");
}

// Every element must be a string; the first one that is not ends the decode with its fault, and no
// partial list is returned.
std::expected<std::vector<std::string>, std::string> texts(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return type_error(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    auto t = text(element);
    if (!t) return Fault(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

// Stores a decoded value, or passes the decoder's fault on.
template <class T, class Slot>
std::expected<void, std::string> put(std::expected<T, std::string> value, Slot& slot) {
  // On failure the slot is left untouched and the caller gives up the whole decode, so a
  // half-filled shape never escapes.
  if (!value) return Fault(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

std::expected<Follow, std::string> decode_follow(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return type_error(node, "struct Follow");
  Follow follow;
  // Keys are walked in document order, so when a table holds several faults the one reported is
  // the first in the file.
  for (const auto& [key, value] : guard::toml_errors::in_document_order(*table)) {
    if (key->str() != "git_branch") return unknown(*key, kFollowKeys);
    if (auto r = put(boolean(*value), follow.git_branch); !r) return Fault(std::move(r.error()));
  }
  return follow;
}

std::expected<Fork, std::string> decode_fork(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return type_error(node, "struct Fork");
  Fork fork;
  for (const auto& [key, value] : guard::toml_errors::in_document_order(*table)) {
    const std::string_view name = key->str();
    // A default-constructed expected<void> holds success; it only becomes a fault when the chosen
    // decoder fails.
    std::expected<void, std::string> r;
    if (name == "before_risky")
      r = put(boolean(*value), fork.before_risky);
    else if (name == "check")
      r = put(text(*value), fork.check);
    else if (name == "timeout_seconds")
      r = put(count(*value), fork.timeout_seconds);
    else if (name == "max_files")
      r = put(count(*value), fork.max_files);
    else if (name == "extra_rules")
      r = put(texts(*value), fork.extra_rules);
    else if (name == "ignore_rules")
      r = put(texts(*value), fork.ignore_rules);
    else
      return unknown(*key, kForkKeys);
    if (!r) return Fault(std::move(r.error()));
  }
  return fork;
}

// Paths are shown as lossy UTF-8, so a message can be built for any name the system allows.
std::string shown(const std::filesystem::path& path) {
  return support::unicode::lossy_utf8(path.native());
}

Unusable cannot_read(const std::filesystem::path& path, std::string_view why) {
  return Unusable{fmt::format("{} cannot be read: {}", shown(path), why)};
}

constexpr std::string_view kTooLarge = "the file is over 1 MiB";

}  // namespace

std::expected<FileShape, std::string> decode(std::string_view text) {
  toml::table root;
  try {
    // kFileName is given as the source name, so a parse report carries it alongside line and
    // column.
    root = toml::parse(text, kFileName);
  } catch (const toml::parse_error& e) {
    return Fault(guard::toml_errors::at(std::string(e.description()), e.source()));
  }
  FileShape shape;
  // Top-level keys are checked in file order too; a table value is handed to decode_follow or
  // decode_fork, which check its keys in turn.
  for (const auto& [key, value] : guard::toml_errors::in_document_order(root)) {
    const std::string_view name = key->str();
    std::expected<void, std::string> r;
    if (name == "enabled")
      r = put(boolean(*value), shape.enabled);
    else if (name == "follow")
      r = put(decode_follow(*value), shape.follow);
    else if (name == "fork")
      r = put(decode_fork(*value), shape.fork);
    else
      return unknown(*key, kTopKeys);
    if (!r) return Fault(std::move(r.error()));
  }
  return shape;
}

Read resolve(const std::filesystem::path& path, std::string_view text) {
  // The limit is checked here as well as in read, so text about to be written is held to the same
  // 1 MiB: 1048576 bytes pass, one more is refused.
  if (text.size() > kMaxFileBytes) return cannot_read(path, kTooLarge);
  auto shape = decode(text);
  if (!shape)
    return Unusable{fmt::format("{} is not a usable autopilot file: {}", shown(path), shape.error())};
  Config config;
  config.path = path;
  config.enabled = shape->enabled.value_or(true);
  config.git_branch = shape->follow.git_branch.value_or(true);
  Fork& fork = shape->fork;
  config.before_risky = fork.before_risky.value_or(true);
  // A check that is blank once trimmed, such as "  ", leaves config.check empty instead of making
  // the file unusable.
  if (fork.check) {
    std::string check = support::unicode::trim_white_space(*fork.check);
    // The limit applies to the trimmed text, so surrounding white space never counts towards the
    // 1000.
    if (support::unicode::scalar_count(check) > kMaxCheckChars)
      return Unusable{fmt::format("{}: the check command is over {} characters", shown(path),
                                  kMaxCheckChars)};
    // Checked after trimming, so only a line feed left inside the trimmed command, as in
    // "make\ntest", is refused.
    if (check.find('\n') != std::string::npos)
      return Unusable{fmt::format("{}: the check command must be one line", shown(path))};
    if (!check.empty()) config.check = std::move(check);
  }
  // 0 becomes 1 and anything above 3600 becomes 3600; for example 7200 resolves to 3600.
  config.timeout_seconds = std::clamp<std::uint64_t>(
      fork.timeout_seconds.value_or(kDefaultTimeoutSeconds), 1, kMaxTimeoutSeconds);
  // Only 0 is raised, to 1; there is no upper limit.
  config.max_files = std::max<std::uint64_t>(fork.max_files.value_or(kDefaultMaxFiles), 1);
  config.extra_rules = std::move(fork.extra_rules);
  config.ignore_rules = std::move(fork.ignore_rules);
  return config;
}

Read read(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kFileName;
  // Opened without blocking and only as a regular file: a fifo put in its place must not hold
  // up a hook that the client is waiting for.
  auto file = support::fs::open_regular(path);
  // A missing file, recognised by the error text for ENOENT, is the one open failure that means
  // Absent; any other, such as a directory or a non-regular file, is Unusable.
  if (!file) {
    if (file.error() == support::os_error_text(ENOENT)) return Absent{};
    return cannot_read(path, file.error());
  }
  // The size seen at open is checked first, so an oversized file is refused without reading it;
  // read_all's own limit covers growth after this check.
  if (static_cast<std::uint64_t>(file->status().st_size) > kMaxFileBytes)
    return cannot_read(path, kTooLarge);
  auto bytes = file->read_all(kMaxFileBytes);
  if (!bytes) {
    // The file grew past the limit while it was read.
    if (bytes.error() == support::os_error_text(EFBIG)) return cannot_read(path, kTooLarge);
    return cannot_read(path, bytes.error());
  }
  // UTF-8 is checked on the raw bytes here because resolve takes its text as already valid.
  if (!support::unicode::valid_utf8(*bytes)) return cannot_read(path, support::kNotUtf8);
  return resolve(path, *bytes);
}

}  // namespace lorimet::autopilot::config
