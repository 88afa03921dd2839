// A pool of worker threads fed by a bounded queue, sized for work that mostly waits on a peer.
// Threads are started as work arrives, up to the pool's size, and a thread that found no work
// for the idle time ends, so an idle pool holds no threads at all.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace tl {

// Where a thread reports what escaped a task (one line, for the activity log).
using EscapeReport = std::function<void(const std::string&)>;

// Runs `task`, catching whatever escapes it (a library's exception, a failed allocation) so the
// thread that runs it goes on; what was caught goes to `report` (when given). True when the
// task ended normally.
bool runGuarded(const std::function<void()>& task, const EscapeReport& report);

inline constexpr size_t kWorkQueueCap = 256;
// How long a worker waits for work before it ends.
inline constexpr std::chrono::milliseconds kWorkerIdle{30000};

class WorkerPool {
 public:
  // At most `threads` jobs run at once and `queueCap` more wait. `report` hears of anything a job
  // lets escape; the worker goes on with the next job. A worker idle for `idle` ends.
  WorkerPool(size_t threads, size_t queueCap, EscapeReport report = {},
             std::chrono::milliseconds idle = kWorkerIdle);
  // Runs every job already queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false (and the job not taken) when the queue is full or the pool is stopping.
  [[nodiscard]] bool trySubmit(std::function<void()> job) TL_EXCLUDES(mu_);
  // Threads running now (never more than the size; none once all have idled out).
  size_t threads() TL_EXCLUDES(mu_);
  size_t size() const { return size_; }

 private:
  void work() TL_EXCLUDES(mu_);
  // Takes the calling worker out of the pool; returns the thread that left before it, to join.
  std::thread leave() TL_REQUIRES(mu_);

  const size_t size_, cap_;
  const std::chrono::milliseconds idle_;
  const EscapeReport report_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> q_ TL_GUARDED_BY(mu_);
  std::list<std::thread> threads_ TL_GUARDED_BY(mu_);
  // The last worker that idled out: joined by the next one to leave, or by the destructor, so
  // at most one ended thread waits to be joined.
  std::thread gone_ TL_GUARDED_BY(mu_);
  size_t waiting_ TL_GUARDED_BY(mu_) = 0;  // workers waiting for a job
  bool stopping_ TL_GUARDED_BY(mu_) = false;
};

}  // namespace tl
