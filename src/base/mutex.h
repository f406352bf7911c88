// A mutex the compiler's thread-safety analysis knows (see
// thread_annotations.h), its scoped lock, and the condition variable that
// waits with that lock.
//
//   Mutex mu_;
//   int n_ GUARDED_BY(mu_);
//   { MutexLock lock(mu_); ++n_; cv_.wait(lock); }
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace vesk {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` for its scope; a condition variable may release and retake it
// while it waits (lock and unlock are for that).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

using CondVar = std::condition_variable_any;

}  // namespace vesk
