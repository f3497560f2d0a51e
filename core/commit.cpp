#include "core/commit.hpp"

#include "core/wire.hpp"
#include "support/blake3.hpp"

namespace lorimet::core::commit {

namespace {
constexpr std::string_view kDomain{"lorimet.commit.v1\0", 18};
}

id::CommitId Commit::compute_id(std::span<const id::CommitId> parents,
                                const std::optional<std::string>& message,
                                std::span<const entry::Op> ops) {
  // Built in a buffer each thread keeps, so that hashing an ordinary commit allocates nothing
  // once the buffer has grown to its size; one grown past 64 KiB is given back after use.
  thread_local std::string pre;
  pre.clear();
  pre.reserve(64 + 32 * parents.size() + (message ? message->size() : 0) + 64 * ops.size());
  pre.append(kDomain);
  wire::put_u64(pre, parents.size());
  for (const auto& p : parents) pre.append(reinterpret_cast<const char*>(p.bytes().data()), 32);
  wire::put_opt_text(pre, message);
  wire::put_u64(pre, ops.size());
  for (const auto& op : ops) op.encode_to(pre);
  const id::CommitId id(lorimet::support::blake3(pre));
  if (pre.capacity() > std::size_t{64} << 10) std::string().swap(pre);
  return id;
}

}  // namespace lorimet::core::commit
