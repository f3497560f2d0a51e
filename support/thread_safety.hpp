#pragma once
// Which lock guards what, said to the compiler: Clang's thread-safety analysis checks that a
// member marked GUARDED_BY(m) is touched only with m held, and that a function marked
// REQUIRES(m) is called only with it held. The Clang build (the one the fuzz targets use) turns
// -Wthread-safety into an error; other compilers see no attribute at all.
//
// std::mutex carries no annotation, so a mutex that guards members is a support::Mutex, taken
// through support::Lock (which also serves condition variables):
//
//   support::Mutex mu_;
//   bool stopping_ GUARDED_BY(mu_) = false;
//
//   support::Lock lock(mu_);
//   cv_.wait(lock.held(), [&]() REQUIRES(mu_) { return stopping_; });
#include <mutex>

#if defined(__clang__)
#define LORIMET_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LORIMET_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) LORIMET_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY LORIMET_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) LORIMET_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) LORIMET_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LORIMET_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LORIMET_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LORIMET_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LORIMET_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LORIMET_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) LORIMET_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace lorimet::support {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  friend class Lock;
  std::mutex m_;
};

// Holds a Mutex for its scope, like std::unique_lock; held() is the std::unique_lock a
// condition variable waits on (the wait lets the mutex go and takes it back before it returns).
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
  ~Lock() RELEASE() {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  std::unique_lock<std::mutex>& held() { return lock_; }
  // Lets the mutex go for a while inside the scope, and takes it back.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace lorimet::support
