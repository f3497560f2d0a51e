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
//
// A std::shared_mutex that guards members is a support::SharedMutex, taken through
// support::WriteLock (alone) or support::SharedLock (shared with other readers).
//
// Where the analysis cannot follow (a lock handed to the caller, a lock taken or let go on one
// branch only), NO_THREAD_SAFETY_ANALYSIS turns it off for that one function, with a comment
// saying why the function is right all the same.
#include <mutex>
#include <shared_mutex>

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
#define ACQUIRE_SHARED(...) LORIMET_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LORIMET_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) LORIMET_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LORIMET_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LORIMET_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS LORIMET_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace lorimet::support {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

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

// A std::shared_mutex the analysis knows as a lock: held alone by a writer (support::
// WriteLock) or shared by readers (support::SharedLock).
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  friend class WriteLock;
  friend class SharedLock;
  std::shared_mutex m_;
};

// Holds a SharedMutex alone for its scope, like std::unique_lock.
class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& m) ACQUIRE(m) : lock_(m.m_) {}
  ~WriteLock() RELEASE() {}
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Lets the mutex go before the scope ends.
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Holds a SharedMutex shared with other readers for its scope, like std::shared_lock.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& m) ACQUIRE_SHARED(m) : lock_(m.m_) {}
  ~SharedLock() RELEASE() {}
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  // Lets the mutex go before the scope ends.
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace lorimet::support
