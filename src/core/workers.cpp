#include "core/workers.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

namespace tl {

size_t defaultWorkerCount() {
  size_t n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n, 4, 8);
}

bool runGuarded(const std::function<void()>& task, const EscapeReport& report) {
  std::string what;
  try {
    task();
    return true;
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  if (report) {
    try {
      report(what);
    } catch (...) {
      // Nowhere left to tell it.
    }
  }
  return false;
}

WorkerPool::WorkerPool(size_t threads, size_t queueCap, EscapeReport report)
    : size_(std::max<size_t>(threads, 1)), cap_(queueCap), report_(std::move(report)) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    Lock l(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notifyAll();
  for (auto& t : threads) t.join();
}

bool WorkerPool::trySubmit(std::function<void()> job) {
  {
    Lock l(mu_);
    if (stopping_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(job));
    // A new thread only when every started one is busy with earlier jobs.
    if (idle_ < q_.size() && threads_.size() < size_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No thread to be had now: the started ones take the job in turn.
        if (threads_.empty()) {
          q_.pop_back();
          return false;
        }
      }
    }
  }
  cv_.notifyOne();
  return true;
}

size_t WorkerPool::started() {
  Lock l(mu_);
  return threads_.size();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      Lock l(mu_);
      ++idle_;
      while (q_.empty() && !stopping_) cv_.wait(mu_);
      --idle_;
      if (q_.empty()) return;  // stopping, and nothing left to run
      job = std::move(q_.front());
      q_.pop_front();
    }
    // A job reports its own failures; one that escapes must not end the worker.
    runGuarded(job, report_);
  }
}

}  // namespace tl
