#include "app/persist/graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/blake3.hpp"
#include "support/file_ops.hpp"
#include "support/fs.hpp"

namespace lorimet::persist::graph {

namespace fs = std::filesystem;
namespace core = lorimet::core;
using core::graph::kNone;

namespace {

// A node of more than two parents says so in its second parent's place; its parents follow in
// the records after it, which carry its id (so that a batch stays in the order of ids) and, after
// this mark in place of a first parent, 32-bit words: the parents' count, then each.
constexpr Number kMore = 0xFFFFFFFD;
constexpr std::size_t kWordsAfterMark = (kNodeBytes - 36) / 4;

void put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// The records of a node: its own, and those holding the parents of a node of more than two.
void encode(const Node& node, std::string& out) {
  char rec[kNodeBytes] = {};
  std::memcpy(rec, node.id.bytes().data(), 32);
  const std::size_t n = node.parents.size();
  put32(rec + 32, n == 0 ? kNone : node.parents[0]);
  put32(rec + 36, n < 2 ? kNone : n == 2 ? node.parents[1] : kMore);
  put32(rec + 40, node.jump);
  put32(rec + 44, node.low);
  put32(rec + 48, node.generation);
  put32(rec + 52, node.seq);
  out.append(rec, kNodeBytes);
  if (n <= 2) return;
  std::vector<std::uint32_t> words{static_cast<std::uint32_t>(n)};
  words.insert(words.end(), node.parents.begin(), node.parents.end());
  for (std::size_t at = 0; at < words.size(); at += kWordsAfterMark) {
    char more[kNodeBytes] = {};
    std::memcpy(more, node.id.bytes().data(), 32);
    put32(more + 32, kMore);
    for (std::size_t i = 0; i < kWordsAfterMark && at + i < words.size(); ++i) put32(more + 36 + 4 * i, words[at + i]);
    out.append(more, kNodeBytes);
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

}  // namespace

std::uint64_t stretch_sum(std::string_view records) {
  const auto digest = support::blake3(records);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | digest[static_cast<std::size_t>(i)];
  return v;
}

GraphError GraphFile::failed(const char* what, int err) const {
  return GraphError::io(fmt::format("cannot {} {}", what, (dir_ / kFileName).string()), err);
}

GraphError GraphFile::damaged(std::string detail) const {
  return GraphError::damaged((dir_ / kFileName).string(), std::move(detail));
}

core::error::Error GraphFile::damage(std::string detail) const {
  return core::error::Error::Journal{damaged(std::move(detail)).message()};
}

std::expected<std::shared_ptr<GraphFile>, GraphError> GraphFile::open(const fs::path& dir, std::vector<Number> ends,
                                                                      std::optional<std::vector<std::uint64_t>> sums) {
  const fs::path path = dir / kFileName;
  for (std::size_t i = 1; i < ends.size(); ++i)
    if (ends[i] <= ends[i - 1]) return std::unexpected(GraphError::damaged(path.string(), "the snapshot names its batches out of order"));
  std::shared_ptr<GraphFile> g(new GraphFile(dir, ends));
  const Number count = ends.empty() ? 0 : ends.back();
  if (sums && sums->size() != stretches(count))
    return std::unexpected(GraphError::damaged(
        path.string(), fmt::format("the snapshot names {} checksums for {} nodes", sums->size(), count)));
  {
    support::WriteLock lock(g->mu_);
    g->sums_known_ = sums.has_value();
    if (sums) g->sums_ = std::move(*sums);
  }
  // A graph no snapshot names is nobody's yet (a fold's whose snapshot never went in, perhaps
  // cut short as it was made): the first persist makes it anew.
  if (count == 0) return g;
  auto opened = support::fs::open_file(path, O_RDWR);
  if (!opened) {
    if (opened.error().err != ENOENT)
      return std::unexpected(GraphError::io_text("cannot open " + path.string(), opened.error().text, opened.error().err));
    return std::unexpected(GraphError::damaged(
        path.string(), fmt::format("the file is missing, and the snapshot names {} of its nodes", count)));
  }
  support::OwnedFd fd = std::move(*opened);
  char head[kHeaderBytes];
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(g->failed("read", errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kHeaderBytes) return std::unexpected(GraphError::bad_magic(path.string()));
  if (int err = read_exactly(fd.get(), head, kHeaderBytes, 0)) return std::unexpected(g->failed("read", err));
  if (std::string_view(head, 8) != kMagic) return std::unexpected(GraphError::bad_magic(path.string()));
  if (get32(head + 8) != kVersion) return std::unexpected(GraphError::version(path.string(), get32(head + 8)));
  if (get32(head + 12) != kNodeBytes)
    return std::unexpected(GraphError::damaged(
        path.string(), fmt::format("its records take {} bytes, not {}", get32(head + 12), kNodeBytes)));
  const std::uint64_t need = kHeaderBytes + std::uint64_t{count} * kNodeBytes;
  if (size < need)
    return std::unexpected(GraphError::damaged(
        path.string(), fmt::format("it holds {} nodes, and the snapshot names {}", (size - kHeaderBytes) / kNodeBytes, count)));
  // Records past `need` (a fold's whose snapshot never went in) stay until the next persist
  // writes over them: nothing is changed before the open is known to go ahead.
  support::WriteLock lock(g->mu_);
  g->fd_ = std::move(fd);
  // The last stretch holds what the last fold wrote: a graph of another store, or of a copy
  // of this one that went its own way since, shows there first.
  if (g->sums_known_) {
    std::string last;
    if (auto r = g->read_stretch(stretches(count) - 1, last); !r) return std::unexpected(r.error());
  }
  return g;
}

std::expected<void, GraphError> GraphFile::read_stretch(std::size_t s, std::string& out) const {
  const Number first = static_cast<Number>(s * kStretch);
  const Number count = std::min<Number>(kStretch, durable_ - first);
  out.resize(std::size_t{count} * kNodeBytes);
  if (int err = read_exactly(fd_.get(), out.data(), out.size(), kHeaderBytes + std::uint64_t{first} * kNodeBytes))
    return std::unexpected(failed("read", err));
  if (sums_known_ && stretch_sum(out) != sums_[s])
    return std::unexpected(damaged(fmt::format(
        "nodes {} to {} do not match their checksum in the snapshot (damaged, or not this store's graph)", first,
        first + count - 1)));
  return {};
}

core::graph::Number GraphFile::size() const {
  support::SharedLock lock(mu_);
  return static_cast<Number>(durable_ + pending_.size() / kNodeBytes);
}

std::vector<Number> GraphFile::ends() const {
  support::SharedLock lock(mu_);
  return ends_;
}

std::vector<std::uint64_t> GraphFile::sums() const {
  support::SharedLock lock(mu_);
  return sums_;
}

std::expected<std::array<char, kNodeBytes>, GraphError> GraphFile::record(Number n) const {
  std::array<char, kNodeBytes> out;
  if (n >= durable_) {
    const std::uint64_t at = std::uint64_t{n - durable_} * kNodeBytes;
    if (at + kNodeBytes > pending_.size()) return std::unexpected(damaged(fmt::format("there is no node {}", n)));
    std::memcpy(out.data(), pending_.data() + at, kNodeBytes);
    return out;
  }
  support::Lock lock(cache_mu_);
  if (cache_.empty()) cache_.resize(kBlocks);
  const Number first = n / kBlock * kBlock;
  Block& b = cache_[(n / kBlock) % kBlocks];
  if (b.first != first || n - first >= b.count) {
    b.first = kNone;
    const std::size_t s = n / kStretch;
    if (checked_.size() < stretches(durable_)) checked_.resize(stretches(durable_), false);
    if (sums_known_ && !checked_[s]) {
      // The first read of the stretch: all of it is read and checked, and the block asked for
      // kept.
      std::string bytes;
      if (auto r = read_stretch(s, bytes); !r) return std::unexpected(r.error());
      checked_[s] = true;
      b.count = std::min<Number>(kBlock, durable_ - first);
      std::memcpy(b.bytes.data(), bytes.data() + std::size_t{first - s * kStretch} * kNodeBytes,
                  std::size_t{b.count} * kNodeBytes);
      b.first = first;
    } else {
      b.count = std::min<Number>(kBlock, durable_ - first);
      if (int err = read_exactly(fd_.get(), b.bytes.data(), std::size_t{b.count} * kNodeBytes,
                                 kHeaderBytes + std::uint64_t{first} * kNodeBytes))
        return std::unexpected(failed("read", err));
      b.first = first;
    }
  }
  std::memcpy(out.data(), b.bytes.data() + std::size_t{n - first} * kNodeBytes, kNodeBytes);
  return out;
}

core::error::Result<Node> GraphFile::decode(Number n) const {
  auto node = read_node(n);
  if (!node) return std::unexpected(core::error::Error::Journal{node.error().message()});
  return std::move(*node);
}

std::expected<Node, GraphError> GraphFile::read_node(Number n) const {
  auto fail = [](GraphError e) { return std::unexpected(std::move(e)); };
  auto rec = record(n);
  if (!rec) return fail(rec.error());
  const char* r = rec->data();
  Node node;
  core::id::CommitId::Bytes id;
  std::memcpy(id.data(), r, 32);
  node.id = core::id::CommitId(id);
  const Number p0 = get32(r + 32), p1 = get32(r + 36);
  if (p0 == kMore) return fail(damaged(fmt::format("record {} is no node", n)));
  node.jump = get32(r + 40);
  node.low = get32(r + 44);
  node.generation = get32(r + 48);
  node.seq = get32(r + 52);
  // What a record names is checked against the graph as it is read: a number past its end, or
  // the node's own, is damage (what lies below is checked by the walks, which read both).
  const Number size = static_cast<Number>(durable_ + pending_.size() / kNodeBytes);
  auto names = [&](Number p, bool unknown_too) {
    return (p < size && p != n) || (unknown_too && p == core::graph::kUnknown);
  };
  auto bad = [&](std::string_view what, Number p) {
    return fail(damaged(fmt::format("node {} names {} {}, and the graph holds {} nodes", n, what, p, size)));
  };
  if (p0 != kNone && !names(p0, true)) return bad("a first parent", p0);
  // A first parent known has a jump down its line; none has none; an unknown one may have the
  // one an earlier build's snapshot named (the first commit it kept down the line).
  const bool jump_ok = p0 == kNone                  ? node.jump == kNone
                       : p0 == core::graph::kUnknown ? node.jump == kNone || names(node.jump, false)
                                                     : names(node.jump, false);
  if (!jump_ok) return bad("a jump", node.jump);
  if (p0 == kNone) {
    if (p1 != kNone) return bad("a second parent without a first", p1);
    return node;
  }
  if (p1 != kMore) {
    if (p1 != kNone && !names(p1, true)) return bad("a second parent", p1);
    node.parents.push_back(p0);
    if (p1 != kNone) node.parents.push_back(p1);
    return node;
  }
  std::vector<std::uint32_t> words;
  for (Number at = n + 1; words.empty() || words.size() < std::uint64_t{words.front()} + 1; ++at) {
    auto more = record(at);
    if (!more) return fail(more.error());
    if (get32(more->data() + 32) != kMore || std::memcmp(more->data(), r, 32) != 0 || words.size() > core::graph::kLimit)
      return fail(damaged(fmt::format("the parents of node {} are cut short", n)));
    for (std::size_t i = 0; i < kWordsAfterMark; ++i) words.push_back(get32(more->data() + 36 + 4 * i));
    if (words.front() < 3) return fail(damaged(fmt::format("node {} says it has {} parents in records of more", n, words.front())));
  }
  for (std::uint32_t i = 0; i < words.front(); ++i) {
    if (!names(words[1 + i], true)) return bad("a parent", words[1 + i]);
    node.parents.push_back(words[1 + i]);
  }
  return node;
}

core::error::Result<Node> GraphFile::node(Number n) const {
  support::SharedLock lock(mu_);
  return decode(n);
}

core::error::Result<std::optional<Number>> GraphFile::find(const core::id::CommitId& id) const {
  support::SharedLock lock(mu_);
  // Each batch is in the order of ids (a node's extra records carry its id, after it): the
  // first record of an id is its node.
  for (std::size_t b = ends_.size(); b-- > 0;) {
    Number lo = b == 0 ? 0 : ends_[b - 1], hi = ends_[b];
    while (lo < hi) {
      const Number mid = lo + (hi - lo) / 2;
      auto rec = record(mid);
      if (!rec) return std::unexpected(core::error::Error::Journal{rec.error().message()});
      if (std::memcmp(rec->data(), id.bytes().data(), 32) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < ends_[b]) {
      auto rec = record(lo);
      if (!rec) return std::unexpected(core::error::Error::Journal{rec.error().message()});
      if (std::memcmp(rec->data(), id.bytes().data(), 32) == 0) return std::optional<Number>(lo);
    }
  }
  return std::optional<Number>();
}

Number GraphFile::span_of(const Node& node) const {
  const std::size_t n = node.parents.size();
  return n <= 2 ? 1 : static_cast<Number>(1 + (n + 1 + kWordsAfterMark - 1) / kWordsAfterMark);
}

core::error::Result<void> GraphFile::append(std::span<const Node> batch) {
  std::string bytes;
  for (const Node& node : batch) encode(node, bytes);
  support::WriteLock lock(mu_);
  const std::uint64_t end = durable_ + (pending_.size() + bytes.size()) / kNodeBytes;
  if (end >= core::graph::kLimit) return std::unexpected(core::error::Error::Journal{"the history graph is full"});
  if (bytes.empty()) return {};
  pending_ += bytes;
  ends_.push_back(static_cast<Number>(end));
  return {};
}

void GraphFile::check_before_sealing(std::vector<Placed> held) {
  support::Lock one(persist_mu_);
  to_check_ = std::move(held);
}

std::expected<void, GraphError> GraphFile::check_unsealed() {
  if (unsealable_) return std::unexpected(*unsealable_);
  if (sealable_) return {};
  auto refuse = [&](GraphError e) REQUIRES(persist_mu_) {
    unsealable_ = e;
    return std::unexpected(std::move(e));
  };
  // Each node's generation and sequence by number, read once; a record that carries another
  // node's parents has none (no node has generation kNone).
  struct Place {
    std::uint32_t generation = core::graph::kNone;
    std::uint32_t seq = 0;
  };
  std::vector<Place> at(durable_);
  std::size_t batch = 0;
  std::optional<core::id::CommitId> before;  // the last id of the batch so far
  for (Number n = 0; n < durable_;) {
    auto node = read_node(n);
    if (!node) return refuse(node.error());
    for (; ends_[batch] <= n; ++batch) before.reset();
    if (before && std::memcmp(before->bytes().data(), node->id.bytes().data(), 32) > 0)
      return refuse(damaged(fmt::format("node {} is out of the order of ids in its batch", n)));
    before = node->id;
    const Number span = span_of(*node);
    if (span > ends_[batch] - n) return refuse(damaged(fmt::format("the parents of node {} are cut short", n)));
    at[n] = {node->generation, node->seq};
    n += span;
  }
  // What each parent and jump lands on: a node, below the one that names it.
  for (Number n = 0; n < durable_;) {
    auto node = read_node(n);
    if (!node) return refuse(node.error());
    auto lands = [&](Number to, bool line) REQUIRES_SHARED(mu_) -> std::expected<void, GraphError> {
      if (to >= durable_ || at[to].generation == core::graph::kNone)
        return std::unexpected(damaged(fmt::format("record {} is no node", to)));
      Node below;
      below.generation = at[to].generation;
      below.seq = at[to].seq;
      if (!core::graph::check_below(*this, n, *node, to, below, line))
        return std::unexpected(damaged(core::graph::below_text(n, *node, to, below)));
      return {};
    };
    for (std::size_t i = 0; i < node->parents.size(); ++i)
      if (node->parents[i] != core::graph::kUnknown)
        if (auto l = lands(node->parents[i], i == 0); !l) return refuse(l.error());
    if (node->jump != core::graph::kNone)
      if (auto l = lands(node->jump, true); !l) return refuse(l.error());
    n += span_of(*node);
  }
  // The commits held are the ones their nodes name, and so are their parents.
  for (const Placed& c : to_check_) {
    const auto wrong = [&](Number n, const core::id::CommitId& id) REQUIRES(persist_mu_) {
      return refuse(damaged(core::graph::place_text(n, id)));
    };
    if (c.number >= durable_ || at[c.number].generation == core::graph::kNone) return wrong(c.number, c.id);
    auto node = read_node(c.number);
    if (!node) return refuse(node.error());
    if (node->id != c.id || node->parents.size() != c.parents.size()) return wrong(c.number, c.id);
    for (std::size_t i = 0; i < c.parents.size(); ++i) {
      const Number p = node->parents[i];
      if (p == core::graph::kUnknown) continue;
      auto parent = read_node(p);
      if (!parent) return refuse(parent.error());
      if (parent->id != c.parents[i]) return wrong(p, c.parents[i]);
    }
  }
  // The records on the disk do not change: one look is enough.
  sealable_ = true;
  std::vector<Placed>().swap(to_check_);
  return {};
}

std::expected<void, GraphError> GraphFile::persist() {
  support::Lock one(persist_mu_);
  const fs::path path = dir_ / kFileName;
  bool missing;
  // The checksums once the pending records are written: those of the stretches they reach are
  // worked out afresh, the last one on the disk with what it holds already (checked first, so
  // that no damage is ever sealed under a new checksum).
  std::vector<std::uint64_t> sums;
  {
    support::SharedLock lock(mu_);
    missing = !fd_;
    std::string tail;
    if (!sums_known_) {
      // Kept by a snapshot that named none: they are worked out once, from the file as it
      // stands, so that the next snapshot names them; never over damage that can be seen
      // without them.
      if (auto c = check_unsealed(); !c) return std::unexpected(c.error());
      for (std::size_t st = 0; st < stretches(durable_); ++st) {
        if (auto r = read_stretch(st, tail); !r) return std::unexpected(r.error());
        sums.push_back(stretch_sum(tail));
      }
    } else {
      if (pending_.empty()) return {};
      sums = sums_;
      if (durable_ % kStretch != 0)
        if (auto r = read_stretch(durable_ / kStretch, tail); !r) return std::unexpected(r.error());
    }
    if (durable_ % kStretch == 0) {
      tail.clear();
    } else if (!pending_.empty()) {
      sums.pop_back();
    }
    std::string_view fresh(pending_);
    while (!fresh.empty()) {
      const std::size_t take = std::min(fresh.size(), std::size_t{kStretch} * kNodeBytes - tail.size());
      tail.append(fresh.substr(0, take));
      fresh.remove_prefix(take);
      sums.push_back(stretch_sum(tail));
      tail.clear();
    }
  }
  auto done = [&](std::size_t written) REQUIRES(mu_) {
    const Number before = durable_;
    durable_ += static_cast<Number>(written / kNodeBytes);
    pending_.erase(0, written);
    if (pending_.empty()) pending_.shrink_to_fit();
    sums_ = std::move(sums);
    sums_known_ = true;
    // The last stretch of before now holds more: it is checked again when next read.
    support::Lock cache(cache_mu_);
    if (before % kStretch != 0 && checked_.size() > before / kStretch) checked_[before / kStretch] = false;
  };
  {
    support::WriteLock lock(mu_);
    if (pending_.empty()) {
      done(0);
      return {};
    }
  }
  if (missing) {
    // Only ever made while no snapshot names a node of it: a file a crash left under the name
    // is written over, and anything else there is set aside.
    if (const int err = support::fs::clear_leftover(AT_FDCWD, path.native()))
      return std::unexpected(failed("create", err));
    auto opened = support::fs::open_file(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!opened)
      return std::unexpected(GraphError::io_text("cannot create " + path.string(), opened.error().text, opened.error().err));
    support::OwnedFd made = std::move(*opened);
    if (support::file_ops::fchmod(made.get(), 0600) != 0) return std::unexpected(failed("create", errno));
    char head[kHeaderBytes] = {};
    std::memcpy(head, kMagic.data(), 8);
    put32(head + 8, kVersion);
    put32(head + 12, kNodeBytes);
    if (int err = write_exactly(made.get(), head, kHeaderBytes, 0)) return std::unexpected(failed("write", err));
    if (int err = support::file_ops::sync(made.get())) return std::unexpected(failed("sync", err));
    if (int err = support::fs::fsync_dir(dir_)) return std::unexpected(failed("flush the directory of", err));
    support::WriteLock lock(mu_);
    fd_ = std::move(made);
  }
  std::size_t written;
  {
    // Readers share the lock meanwhile; only a fold appends, and folds come one at a time.
    support::SharedLock lock(mu_);
    written = pending_.size();
    const std::uint64_t end = kHeaderBytes + std::uint64_t{durable_} * kNodeBytes;
    // Records a fold wrote whose snapshot never went in go first (the open left them alone, as
    // it could still be refused): no snapshot names them, and none will.
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(failed("read", errno));
    if (static_cast<std::uint64_t>(st.st_size) > end &&
        support::file_ops::ftruncate(fd_.get(), static_cast<off_t>(end)) != 0)
      return std::unexpected(failed("cut", errno));
    if (int err = write_exactly(fd_.get(), pending_.data(), written, end)) return std::unexpected(failed("write", err));
    if (int err = support::file_ops::sync(fd_.get())) return std::unexpected(failed("sync", err));
  }
  support::WriteLock lock(mu_);
  done(written);
  return {};
}

}  // namespace lorimet::persist::graph
