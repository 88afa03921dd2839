#include "core/workers.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

namespace tl {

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

WorkerPool::WorkerPool(size_t threads, size_t queueCap, EscapeReport report, std::chrono::milliseconds idle)
    : size_(std::max<size_t>(threads, 1)), cap_(queueCap), idle_(idle), report_(std::move(report)) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> threads;
  std::thread gone;
  {
    Lock l(mu_);
    // From here on no worker idles out: each runs what is queued and ends.
    stopping_ = true;
    threads.swap(threads_);
    gone = std::move(gone_);
  }
  cv_.notifyAll();
  for (auto& t : threads) t.join();
  // The last one to idle out may still be joining the one before it.
  if (gone.joinable()) gone.join();
}

bool WorkerPool::trySubmit(std::function<void()> job) {
  {
    Lock l(mu_);
    if (stopping_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(job));
    // A new thread only when every waiting one already has a job to take.
    if (waiting_ < q_.size() && threads_.size() < size_) {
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

size_t WorkerPool::threads() {
  Lock l(mu_);
  return threads_.size();
}

std::thread WorkerPool::leave() {
  std::thread before = std::move(gone_);
  const auto me = std::this_thread::get_id();
  for (auto it = threads_.begin(); it != threads_.end(); ++it)
    if (it->get_id() == me) {
      gone_ = std::move(*it);
      threads_.erase(it);
      break;
    }
  return before;
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    std::thread before;
    bool leaving = false;
    {
      Lock l(mu_);
      ++waiting_;
      cv_.waitFor(mu_, idle_, [this]() TL_REQUIRES(mu_) { return !q_.empty() || stopping_; });
      --waiting_;
      if (q_.empty()) {
        if (stopping_) return;  // nothing left to run
        before = leave();       // idle for the whole wait: this thread ends
        leaving = true;
      } else {
        job = std::move(q_.front());
        q_.pop_front();
      }
    }
    if (leaving) {
      if (before.joinable()) before.join();
      return;
    }
    // A job reports its own failures; one that escapes must not end the worker.
    runGuarded(job, report_);
  }
}

}  // namespace tl
