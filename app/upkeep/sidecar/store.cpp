// Opening and flushing the sidecar file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/upkeep/sidecar.hpp"
#include "app/upkeep/sidecar/codec.hpp"
#include "support/fs.hpp"
#include "support/owned_fd.hpp"
#include "support/os_error.hpp"

namespace lorimet::upkeep::sidecar {
namespace {

constexpr std::string_view kUnreadableNotice =
    "{} could not be read ({}) and was set aside as {}; statistics start again and older facts "
    "are unverified until rewritten";
constexpr std::string_view kNotSetAsideNotice =
    "{} could not be read ({}) nor set aside as {} ({}); it is left as it is and nothing is "
    "written over it: statistics are kept in memory only and older facts are unverified";

enum class ReadOutcome { Ok, Missing, Failed };

// Reads the whole file; tells a missing file apart from one that exists but cannot be read (a
// directory, a fifo or a link under its name cannot be read either; none of them is waited on).
ReadOutcome read_whole(const std::filesystem::path& path, std::string& out, std::string& why) {
  auto fd = support::fs::open_file(path, O_RDONLY);
  if (!fd) {
    why = fd.error().text;
    return fd.error().err == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  if (auto read = support::fs::read_fd(fd->get(), out); !read) {
    why = support::os_error_text(read.error());
    return ReadOutcome::Failed;
  }
  return ReadOutcome::Ok;
}

}  // namespace

Sidecar::Sidecar() { data_.version = 1; }

Sidecar::Sidecar(Sidecar&& other) noexcept : Sidecar() { *this = std::move(other); }

// std::scoped_lock takes both locks (in an order that cannot deadlock against another move) but
// tells the analysis nothing, so it is off here.
Sidecar& Sidecar::operator=(Sidecar&& other) noexcept NO_THREAD_SAFETY_ANALYSIS {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);
  path_ = std::move(other.path_);
  data_ = std::move(other.data_);
  seen_index_ = std::move(other.seen_index_);
  fact_index_ = std::move(other.fact_index_);
  unsaved_ = std::move(other.unsaved_);
  other.unsaved_.reset();
  dirty_.store(other.dirty_.load());
  other.path_.reset();
  other.data_ = Data{};
  other.data_.version = 1;
  other.seen_index_.clear();
  other.fact_index_.clear();
  other.dirty_.store(false);
  return *this;
}

Opened Sidecar::open(const std::filesystem::path& data_dir) {
  Opened out;
  Sidecar& s = out.sidecar;
  // No other thread sees `s` yet; its lock is held so that its members are touched as always.
  support::Lock lock(s.mutex_);
  const std::filesystem::path path = data_dir / kFileName;
  s.path_ = path;

  std::string bytes;
  std::string why;
  std::optional<std::string> fault;
  switch (read_whole(path, bytes, why)) {
    case ReadOutcome::Missing:
      break;
    case ReadOutcome::Failed:
      // A file we cannot read is still someone's data: set it aside rather than let the next
      // flush replace it.
      fault = std::move(why);
      break;
    case ReadOutcome::Ok:
      if (auto data = decode(bytes)) {
        s.data_ = std::move(*data);
      } else {
        fault = std::move(data.error());
      }
      break;
  }
  if (fault) {
    // Under a name of its own: a copy set aside at an earlier open is kept too.
    if (auto aside = support::fs::set_aside(AT_FDCWD, path.native())) {
      out.notice = fmt::format(fmt::runtime(kUnreadableNotice), path.string(), *fault, *aside);
    } else {
      // Still someone's data, and still in the way: no flush may replace it.
      const std::filesystem::path first = data_dir / fmt::format("{}.unreadable", kFileName);
      s.path_.reset();
      out.notice = fmt::format(fmt::runtime(kNotSetAsideNotice), path.string(), *fault,
                               first.string(), support::os_error_text(aside.error()));
      s.unsaved_ = out.notice;
    }
  }
  // A flush that stopped half way may have left its temporary file; anything else there is not
  // the flush's and is set aside. What cannot be cleared now, the next flush tries again.
  if (s.path_) {
    std::filesystem::path temp = *s.path_;
    temp += ".tmp";
    (void)support::fs::clear_leftover(AT_FDCWD, temp.native());
  }
  s.data_.version = 1;
  s.rebuild_indexes();
  s.dirty_.store(false);
  // Let go before the return: moving `out`, where the copy is not elided, takes this lock.
  lock.unlock();
  return out;
}

std::expected<void, std::string> Sidecar::flush() {
  if (!path_) return {};
  std::lock_guard serial(flush_mutex_);
  if (!dirty_.exchange(false)) return {};
  std::string bytes;
  {
    support::Lock lock(mutex_);
    bytes = encode(data_);
  }
  // Client names, namespaces, fact paths and resume texts: for the owner's eyes only.
  auto written = support::fs::write_atomic(*path_, bytes, 0600, ".tmp");
  if (!written) {
    dirty_.store(true);
    std::string failure = fmt::format("cannot write {}: {}", path_->string(), written.error());
    support::Lock lock(mutex_);
    unsaved_ = failure;
    return std::unexpected(std::move(failure));
  }
  support::Lock lock(mutex_);
  unsaved_.reset();
  return {};
}

std::optional<std::string> Sidecar::unsaved() const {
  support::Lock lock(mutex_);
  return unsaved_;
}

Data Sidecar::data() const {
  support::Lock lock(mutex_);
  return data_;
}

void Sidecar::rebuild_indexes() {
  seen_index_.clear();
  fact_index_.clear();
  for (const auto& [project, clients] : data_.seen)
    for (const auto& [client, branches] : clients)
      for (const auto& [branch, rec] : branches)
        seen_index_.emplace(rec.order, project, client, branch);
  for (const auto& [id, rec] : data_.facts) fact_index_.emplace(rec.order, id);
}

}  // namespace lorimet::upkeep::sidecar
