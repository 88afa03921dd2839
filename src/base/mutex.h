// A mutex whose locking rules the compiler checks. clang's thread-safety analysis reads the
// attributes below: a field marked TL_GUARDED_BY(mu) may only be touched while mu is held, and a
// function marked TL_REQUIRES(mu) may only be called with it held. TL_ACQUIRED_BEFORE/AFTER on a
// mutex write down the lock order; with -Wthread-safety-beta clang rejects a function that takes
// two of them the other way round (an order kept only through a called function stays unchecked).
// Other compilers ignore them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TL_THREAD_ATTR(x) __attribute__((x))
#else
#define TL_THREAD_ATTR(x)
#endif

#define TL_CAPABILITY(x) TL_THREAD_ATTR(capability(x))
#define TL_SCOPED_CAPABILITY TL_THREAD_ATTR(scoped_lockable)
#define TL_GUARDED_BY(x) TL_THREAD_ATTR(guarded_by(x))
#define TL_PT_GUARDED_BY(x) TL_THREAD_ATTR(pt_guarded_by(x))
#define TL_ACQUIRED_BEFORE(...) TL_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define TL_ACQUIRED_AFTER(...) TL_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define TL_REQUIRES(...) TL_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define TL_ACQUIRE(...) TL_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define TL_RELEASE(...) TL_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TL_TRY_ACQUIRE(...) TL_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define TL_EXCLUDES(...) TL_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define TL_RETURN_CAPABILITY(x) TL_THREAD_ATTR(lock_returned(x))
#define TL_NO_THREAD_SAFETY_ANALYSIS TL_THREAD_ATTR(no_thread_safety_analysis)

namespace tl {

class TL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TL_ACQUIRE() { mu_.lock(); }
  void unlock() TL_RELEASE() { mu_.unlock(); }
  bool try_lock() TL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The library mutex, for condition variables only (see CondVar).
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for the length of a scope.
class TL_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& m) TL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() TL_RELEASE() { m_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& m_;
};

// A condition variable used with a Mutex that the caller already holds.
class CondVar {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }
  // Waits for a notification (or a spurious wake); mu is held on entry and on return. Loop on
  // the condition in the caller, where the analysis sees the lock held.
  void wait(Mutex& mu) TL_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.native(), std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // As wait, but for at most d; false when the time ran out.
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) TL_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.native(), std::adopt_lock);
    bool woken = cv_.wait_for(l, d) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  // Waits until pred() holds; mu is held on entry and on return.
  template <class Pred>
  void wait(Mutex& mu, Pred pred) TL_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.native(), std::adopt_lock);
    cv_.wait(l, pred);
    l.release();
  }
  // Waits until pred() holds or d has passed; returns pred(). mu is held on entry and on return.
  template <class Rep, class Period, class Pred>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> d, Pred pred) TL_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.native(), std::adopt_lock);
    bool got = cv_.wait_for(l, d, pred);
    l.release();
    return got;
  }

 private:
  std::condition_variable cv_;
};

// At most n holders at once; acquire waits for a free place. std::counting_semaphore is not
// used: with GCC 12's library on Windows (MinGW) its wait can miss a release and sleep for good.
class Semaphore {
 public:
  explicit Semaphore(int n) : free_(n) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire() TL_EXCLUDES(mu_) {
    Lock l(mu_);
    cv_.wait(mu_, [this]() TL_REQUIRES(mu_) { return free_ > 0; });
    --free_;
  }
  void release() TL_EXCLUDES(mu_) {
    {
      Lock l(mu_);
      ++free_;
    }
    cv_.notifyOne();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int free_ TL_GUARDED_BY(mu_);
};

// One place of a Semaphore, held for the length of a scope (given back on every way out).
class SemaphoreTurn {
 public:
  explicit SemaphoreTurn(Semaphore& s) : s_(s) { s_.acquire(); }
  ~SemaphoreTurn() { s_.release(); }
  SemaphoreTurn(const SemaphoreTurn&) = delete;
  SemaphoreTurn& operator=(const SemaphoreTurn&) = delete;

 private:
  Semaphore& s_;
};

}  // namespace tl
