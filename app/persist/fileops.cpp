#include "app/persist/fileops.hpp"

#include <unistd.h>

namespace lorimet::persist::fileops {
namespace {

const Ops kSystem{::pwrite, ::fsync, ::ftruncate};
std::atomic<const Ops*> g_current{&kSystem};

}  // namespace

Ops system_ops() noexcept { return kSystem; }

const Ops& current() noexcept { return *g_current.load(std::memory_order_acquire); }

Override::Override(const Ops& ops) noexcept : ops_(ops) {
  previous_ = g_current.exchange(&ops_, std::memory_order_acq_rel);
}

Override::~Override() { g_current.store(previous_, std::memory_order_release); }

}  // namespace lorimet::persist::fileops
