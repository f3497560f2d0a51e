#include "app/persist/graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/file_ops.hpp"
#include "support/fs.hpp"

namespace lorimet::persist::graph {

namespace fs = std::filesystem;
namespace core = lorimet::core;
using core::graph::kNone;

namespace {

// A node of more than two parents says so in its second parent's place; its parents follow in
// the records after it, as 32-bit words: their count, then each.
constexpr Number kMore = 0xFFFFFFFD;
constexpr std::size_t kWordsPerRecord = kNodeBytes / 4;

void put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// Where an id starts looking in a table of `slots` (a power of two): bytes the hash of the
// commit map does not use.
std::uint64_t home_of(const core::id::CommitId& id, std::uint64_t slots) {
  std::uint64_t h = 0;
  for (int i = 15; i >= 8; --i) h = h << 8 | id.bytes()[static_cast<std::size_t>(i)];
  return h & (slots - 1);
}

// The records of a node: its own, and those holding more than two parents.
void encode(const Node& node, std::string& out) {
  char rec[kNodeBytes] = {};
  std::memcpy(rec, node.id.bytes().data(), 32);
  const std::size_t n = node.parents.size();
  put32(rec + 32, n == 0 ? kNone : node.parents[0]);
  put32(rec + 36, n < 2 ? kNone : n == 2 ? node.parents[1] : kMore);
  put32(rec + 40, node.jump);
  put32(rec + 44, node.generation);
  put32(rec + 48, node.seq);
  out.append(rec, kNodeBytes);
  if (n <= 2) return;
  std::vector<std::uint32_t> words{static_cast<std::uint32_t>(n)};
  words.insert(words.end(), node.parents.begin(), node.parents.end());
  words.resize((words.size() + kWordsPerRecord - 1) / kWordsPerRecord * kWordsPerRecord, 0);
  for (std::uint32_t w : words) {
    char b[4];
    put32(b, w);
    out.append(b, 4);
  }
}

// Reads exactly `n` bytes at `offset`: 0, or the errno (EIO for a file that ends first).
int read_exactly(int fd, char* into, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, into, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;
    into += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return 0;
}

int write_exactly(int fd, const char* bytes, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t put = support::file_ops::pwrite(fd, bytes, n, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    bytes += put;
    n -= static_cast<std::size_t>(put);
    offset += static_cast<std::uint64_t>(put);
  }
  return 0;
}

std::string header(std::string_view magic, std::uint32_t field) {
  std::string h(kHeaderBytes, '\0');
  std::memcpy(h.data(), magic.data(), 8);
  put32(h.data() + 8, kVersion);
  put32(h.data() + 12, field);
  return h;
}

}  // namespace

GraphError GraphFile::failed(const char* what, const fs::path& path, int err) const {
  return GraphError::io(fmt::format("cannot {} {}", what, path.string()), err);
}

core::error::Error GraphFile::read_error(const GraphError& e) const {
  return core::error::Error::Journal{e.message()};
}

std::size_t GraphFile::table_of(Number n) {
  std::size_t t = 0;
  while (n >= first_of(t + 1)) ++t;
  return t;
}

GraphFile::Place GraphFile::place_of(std::size_t table) {
  const std::uint64_t before = static_cast<std::uint64_t>(kFirstSlots) * ((std::uint64_t{1} << table) - 1);
  return Place{kHeaderBytes + 4 * before, static_cast<std::uint64_t>(kFirstSlots) << table};
}

Number GraphFile::first_of(std::size_t table) {
  // Each table takes numbers for seven tenths of its slots, so a lookup that misses stops at an
  // empty slot after a few steps.
  const std::uint64_t before = static_cast<std::uint64_t>(kFirstSlots) * ((std::uint64_t{1} << table) - 1);
  return static_cast<Number>(std::min<std::uint64_t>(before * 7 / 10, core::graph::kLimit));
}

std::expected<std::shared_ptr<GraphFile>, GraphError> GraphFile::open(const fs::path& dir, Number count) {
  std::shared_ptr<GraphFile> g(new GraphFile(dir, count));
  // A graph no snapshot names is nobody's yet (a fold's whose snapshot never went in, perhaps
  // cut short as it was made): the first persist makes it anew.
  if (count == 0) return g;
  const fs::path path = dir / kFileName;
  support::OwnedFd fd(support::file_ops::open_retrying(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno != ENOENT) return std::unexpected(g->failed("open", path, errno));
    return std::unexpected(GraphError::damaged(
        path.string(), fmt::format("the file is missing, and the snapshot names {} of its nodes", count)));
  }
  char head[kHeaderBytes];
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(g->failed("read", path, errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kHeaderBytes || read_exactly(fd.get(), head, kHeaderBytes, 0) != 0 ||
      std::string_view(head, 8) != kMagic)
    return std::unexpected(GraphError::bad_magic(path.string()));
  if (get32(head + 8) != kVersion) return std::unexpected(GraphError::version(path.string(), get32(head + 8)));
  if (get32(head + 12) != kNodeBytes)
    return std::unexpected(GraphError::damaged(path.string(), fmt::format("its nodes take {} bytes, not {}", get32(head + 12), kNodeBytes)));
  const std::uint64_t need = kHeaderBytes + std::uint64_t{count} * kNodeBytes;
  if (size < need)
    return std::unexpected(GraphError::damaged(
        path.string(), fmt::format("it holds {} nodes, and the snapshot names {}", (size - kHeaderBytes) / kNodeBytes, count)));
  if (size > need) {
    // Nodes a fold gave out whose snapshot never went in: the next fold gives their numbers out
    // again.
    if (support::file_ops::ftruncate(fd.get(), static_cast<off_t>(need)) != 0)
      return std::unexpected(g->failed("cut", path, errno));
    if (int err = support::file_ops::sync(fd.get())) return std::unexpected(g->failed("sync", path, err));
  }
  g->fd_ = std::move(fd);

  const fs::path index = dir / kIndexName;
  support::Lock one(g->persist_mu_);
  support::OwnedFd ifd(support::file_ops::open_retrying(index.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  bool usable = false;
  if (ifd) {
    char ihead[kHeaderBytes];
    usable = read_exactly(ifd.get(), ihead, kHeaderBytes, 0) == 0 && std::string_view(ihead, 8) == kIndexMagic &&
             get32(ihead + 8) == kVersion && get32(ihead + 12) == kFirstSlots;
  } else if (errno != ENOENT) {
    return std::unexpected(g->failed("open", index, errno));
  }
  if (usable) {
    g->index_fd_ = std::move(ifd);
  } else {
    // Made again from the nodes: a lookup needs it, and nothing else has what it holds.
    if (auto r = g->rebuild_index(count); !r) return std::unexpected(r.error());
  }
  return g;
}

core::graph::Number GraphFile::size() const {
  support::SharedLock lock(mu_);
  return static_cast<Number>(durable_ + pending_.size() / kNodeBytes);
}

std::expected<std::array<char, kNodeBytes>, GraphError> GraphFile::record(Number n) const {
  std::array<char, kNodeBytes> out;
  if (n >= durable_) {
    const std::uint64_t at = std::uint64_t{n - durable_} * kNodeBytes;
    if (at + kNodeBytes > pending_.size())
      return std::unexpected(GraphError::damaged((dir_ / kFileName).string(), fmt::format("there is no node {}", n)));
    std::memcpy(out.data(), pending_.data() + at, kNodeBytes);
    return out;
  }
  support::Lock lock(cache_mu_);
  if (cache_.empty()) cache_.resize(kBlocks);
  const Number first = n / kBlock * kBlock;
  Block& b = cache_[(n / kBlock) % kBlocks];
  if (b.first != first || n - first >= b.count) {
    b.first = kNone;
    b.count = std::min<Number>(kBlock, durable_ - first);
    if (int err = read_exactly(fd_.get(), b.bytes.data(), std::size_t{b.count} * kNodeBytes,
                               kHeaderBytes + std::uint64_t{first} * kNodeBytes))
      return std::unexpected(failed("read", dir_ / kFileName, err));
    b.first = first;
  }
  std::memcpy(out.data(), b.bytes.data() + std::size_t{n - first} * kNodeBytes, kNodeBytes);
  return out;
}

core::error::Result<Node> GraphFile::decode(Number n) const {
  auto rec = record(n);
  if (!rec) return std::unexpected(read_error(rec.error()));
  const char* r = rec->data();
  Node node;
  core::id::CommitId::Bytes id;
  std::memcpy(id.data(), r, 32);
  node.id = core::id::CommitId(id);
  const Number p0 = get32(r + 32), p1 = get32(r + 36);
  node.jump = get32(r + 40);
  node.generation = get32(r + 44);
  node.seq = get32(r + 48);
  if (p0 == kNone) return node;
  if (p1 != kMore) {
    node.parents.push_back(p0);
    if (p1 != kNone) node.parents.push_back(p1);
    return node;
  }
  std::vector<std::uint32_t> words;
  std::uint32_t count = 0;
  for (Number at = n + 1; words.empty() || words.size() < std::size_t{count} + 1; ++at) {
    auto more = record(at);
    if (!more) return std::unexpected(read_error(more.error()));
    for (std::size_t i = 0; i < kWordsPerRecord; ++i) words.push_back(get32(more->data() + 4 * i));
    count = words.front();
    if (count > core::graph::kLimit) return std::unexpected(core::error::Error::Journal{"the history graph is damaged"});
  }
  for (std::uint32_t i = 0; i < count; ++i) node.parents.push_back(words[1 + i]);
  return node;
}

core::error::Result<Node> GraphFile::node(Number n) const {
  support::SharedLock lock(mu_);
  return decode(n);
}

core::error::Result<std::optional<Number>> GraphFile::find(const core::id::CommitId& id) const {
  support::SharedLock lock(mu_);
  if (auto it = pending_ids_.find(id); it != pending_ids_.end()) return std::optional<Number>(it->second);
  if (durable_ == 0 || !index_fd_) return std::optional<Number>();
  struct stat st {};
  if (::fstat(index_fd_.get(), &st) != 0)
    return std::unexpected(read_error(failed("read", dir_ / kIndexName, errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  for (std::size_t t = 0; first_of(t) < durable_; ++t) {
    const Place p = place_of(t);
    if (size < p.offset + 4 * p.slots) continue;  // never written
    const std::uint64_t home = home_of(id, p.slots);
    for (std::uint64_t i = 0; i < p.slots;) {
      const std::uint64_t slot = (home + i) & (p.slots - 1);
      const std::uint64_t run = std::min<std::uint64_t>(16, p.slots - slot);
      char words[64];
      if (int err = read_exactly(index_fd_.get(), words, 4 * run, p.offset + 4 * slot))
        return std::unexpected(read_error(failed("read", dir_ / kIndexName, err)));
      bool empty = false;
      for (std::uint64_t k = 0; k < run && !empty; ++k) {
        const std::uint32_t v = get32(words + 4 * k);
        if (v == 0) {
          empty = true;
        } else if (v - 1 < durable_) {
          // An entry past the nodes on the disk was left by a fold whose snapshot never went
          // in: passed over.
          auto rec = record(v - 1);
          if (!rec) return std::unexpected(read_error(rec.error()));
          if (std::memcmp(rec->data(), id.bytes().data(), 32) == 0) return std::optional<Number>(v - 1);
        }
      }
      if (empty) break;
      i += run;
    }
  }
  return std::optional<Number>();
}

core::error::Result<Number> GraphFile::append(const Node& node) {
  support::WriteLock lock(mu_);
  const auto n = static_cast<Number>(durable_ + pending_.size() / kNodeBytes);
  std::string bytes;
  encode(node, bytes);
  if (std::uint64_t{n} + bytes.size() / kNodeBytes >= core::graph::kLimit)
    return std::unexpected(core::error::Error::Journal{"the history graph is full"});
  pending_ += bytes;
  pending_ids_.try_emplace(node.id, n);
  pending_nodes_.emplace_back(n, node.id);
  return n;
}

std::expected<void, GraphError> GraphFile::create(support::OwnedFd& fd, const fs::path& path,
                                                   std::string_view magic, std::uint32_t field) {
  // Only ever made while nothing of it counts (no node on the disk yet, or an index made anew):
  // whatever a crash left under the name is written over.
  support::OwnedFd made(support::file_ops::open_retrying(
      path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!made) return std::unexpected(failed("create", path, errno));
  if (support::file_ops::fchmod(made.get(), 0600) != 0) return std::unexpected(failed("create", path, errno));
  const std::string h = header(magic, field);
  if (int err = write_exactly(made.get(), h.data(), h.size(), 0)) return std::unexpected(failed("write", path, err));
  if (int err = support::file_ops::sync(made.get())) return std::unexpected(failed("sync", path, err));
  if (int err = support::fs::fsync_dir(dir_)) return std::unexpected(failed("flush the directory of", path, err));
  support::WriteLock lock(mu_);
  fd = std::move(made);
  return {};
}

std::expected<void, GraphError> GraphFile::index(Number n, const core::id::CommitId& id) {
  const fs::path path = dir_ / kIndexName;
  const Place p = place_of(table_of(n));
  const int fd = index_fd_.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(failed("read", path, errno));
  if (static_cast<std::uint64_t>(st.st_size) < p.offset + 4 * p.slots &&
      support::file_ops::ftruncate(fd, static_cast<off_t>(p.offset + 4 * p.slots)) != 0)
    return std::unexpected(failed("grow", path, errno));
  const std::uint64_t home = home_of(id, p.slots);
  for (std::uint64_t i = 0; i < p.slots;) {
    const std::uint64_t slot = (home + i) & (p.slots - 1);
    const std::uint64_t run = std::min<std::uint64_t>(16, p.slots - slot);
    char words[64];
    if (int err = read_exactly(fd, words, 4 * run, p.offset + 4 * slot)) return std::unexpected(failed("read", path, err));
    for (std::uint64_t k = 0; k < run; ++k) {
      const std::uint32_t v = get32(words + 4 * k);
      if (v == n + 1) return {};
      if (v != 0) continue;
      char mine[4];
      put32(mine, n + 1);
      if (int err = write_exactly(fd, mine, 4, p.offset + 4 * (slot + k))) return std::unexpected(failed("write", path, err));
      return {};
    }
    i += run;
  }
  // A table full of entries crashes left behind: the node goes unindexed, and at worst the same
  // commit folded again gets a second node, which a search takes for the same commit.
  return {};
}

std::expected<void, GraphError> GraphFile::rebuild_index(Number count) {
  if (auto c = create(index_fd_, dir_ / kIndexName, kIndexMagic, kFirstSlots); !c) return c;
  support::SharedLock lock(mu_);
  for (std::uint64_t at = 0; at < count;) {
    const auto n = static_cast<Number>(at);
    auto rec = record(n);
    if (!rec) return std::unexpected(rec.error());
    core::id::CommitId::Bytes id;
    std::memcpy(id.data(), rec->data(), 32);
    if (auto r = index(n, core::id::CommitId(id)); !r) return r;
    at += 1;
    if (get32(rec->data() + 36) == kMore && at < count) {
      // The records that hold its parents.
      auto more = record(n + 1);
      if (!more) return std::unexpected(more.error());
      at += (std::uint64_t{get32(more->data())} + kWordsPerRecord) / kWordsPerRecord;
    }
  }
  if (int err = support::file_ops::sync(index_fd_.get())) return std::unexpected(failed("sync", dir_ / kIndexName, err));
  return {};
}

std::expected<void, GraphError> GraphFile::persist() {
  support::Lock one(persist_mu_);
  Number from;
  std::string bytes;
  std::vector<std::pair<Number, core::id::CommitId>> nodes;
  {
    support::SharedLock lock(mu_);
    from = durable_;
    bytes = pending_;
    nodes = pending_nodes_;
  }
  if (bytes.empty()) return {};
  const fs::path path = dir_ / kFileName;
  if (!fd_)
    if (auto c = create(fd_, path, kMagic, kNodeBytes); !c) return c;
  if (!index_fd_)
    if (auto c = create(index_fd_, dir_ / kIndexName, kIndexMagic, kFirstSlots); !c) return c;
  if (int err = write_exactly(fd_.get(), bytes.data(), bytes.size(), kHeaderBytes + std::uint64_t{from} * kNodeBytes))
    return std::unexpected(failed("write", path, err));
  for (const auto& [n, id] : nodes)
    if (auto r = index(n, id); !r) return r;
  if (int err = support::file_ops::sync(fd_.get())) return std::unexpected(failed("sync", path, err));
  if (int err = support::file_ops::sync(index_fd_.get())) return std::unexpected(failed("sync", dir_ / kIndexName, err));
  support::WriteLock lock(mu_);
  durable_ = from + static_cast<Number>(bytes.size() / kNodeBytes);
  pending_.erase(0, bytes.size());
  pending_nodes_.erase(pending_nodes_.begin(), pending_nodes_.begin() + static_cast<std::ptrdiff_t>(nodes.size()));
  for (const auto& [n, id] : nodes)
    if (auto it = pending_ids_.find(id); it != pending_ids_.end() && it->second == n) pending_ids_.erase(it);
  return {};
}

}  // namespace lorimet::persist::graph
