#include "app/persist/folder.hpp"

#include <chrono>

namespace lorimet::persist {

namespace {
constexpr std::chrono::milliseconds kCheckEvery{100};
}  // namespace

Folder::Folder(lorimet::core::db::Db db, std::shared_ptr<Store> store, Notice notice)
    : db_(std::move(db)), store_(std::move(store)), notice_(std::move(notice)) {
  if (store_->options().retention > 0) thread_ = std::thread([this] { run(); });
}

Folder::~Folder() { stop(); }

void Folder::stop() {
  {
    support::Lock lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Folder::finish() {
  stop();
  if (store_->options().retention == 0 || store_->refusing()) return;
  if (auto f = store_->fold(db_); !f && notice_) notice_("the history could not be folded: " + f.error());
}

void Folder::run() {
  const std::uint64_t retention = store_->options().retention;
  auto last = std::chrono::steady_clock::now() - kMinBetween;  // the first fold need not wait
  // The wait after the last failure, zero after a success. A fold that failed may have dropped
  // the history from memory already, so no branch is past its window any more: it is tried
  // again after its wait, due or not, until it gets its snapshot and log written.
  std::chrono::milliseconds retry{0};
  support::Lock lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk.held(), kCheckEvery, [&]() REQUIRES(mu_) { return stop_; });
    if (stop_ || store_->refusing()) break;
    if (retry.count() == 0 && !due(db_, retention, std::chrono::steady_clock::now() - last)) continue;
    lk.unlock();
    auto f = store_->fold(db_);
    last = std::chrono::steady_clock::now();
    lk.lock();
    if (f) {
      retry = std::chrono::milliseconds(0);
      continue;
    }
    if (notice_) notice_("the history could not be folded: " + f.error());
    // A store that takes no more writes would fail every retry the same way.
    if (store_->refusing()) break;
    retry = retry_after(retry);
    cv_.wait_for(lk.held(), retry, [&]() REQUIRES(mu_) { return stop_; });
  }
}

}  // namespace lorimet::persist
