// A bounded pool of worker threads fed by a bounded queue. Threads are started as work arrives,
// up to the pool's size, and wait for more once started.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace tl {

// Where a thread reports what escaped a task (one line, for the activity log).
using EscapeReport = std::function<void(const std::string&)>;

// Runs `task`, catching whatever escapes it (a library's exception, a failed allocation) so the
// thread that runs it goes on; what was caught goes to `report` (when given). True when the
// task ended normally.
bool runGuarded(const std::function<void()>& task, const EscapeReport& report);

// The pool size for this machine: its hardware threads, clamped to 4..8.
size_t defaultWorkerCount();
inline constexpr size_t kWorkQueueCap = 256;

class WorkerPool {
 public:
  // `report` hears of anything a job lets escape; the worker goes on with the next job.
  WorkerPool(size_t threads, size_t queueCap, EscapeReport report = {});
  // Runs every job already queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false (and the job not taken) when the queue is full or the pool is stopping.
  [[nodiscard]] bool trySubmit(std::function<void()> job) TL_EXCLUDES(mu_);
  // Threads started so far (never more than the size).
  size_t started() TL_EXCLUDES(mu_);
  size_t size() const { return size_; }

 private:
  void work() TL_EXCLUDES(mu_);

  const size_t size_, cap_;
  const EscapeReport report_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> q_ TL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ TL_GUARDED_BY(mu_);
  size_t idle_ TL_GUARDED_BY(mu_) = 0;
  bool stopping_ TL_GUARDED_BY(mu_) = false;
};

}  // namespace tl
