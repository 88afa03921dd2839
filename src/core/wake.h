// A one-slot wake-up: post() never blocks and drops a second pending post.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tl {

class Wake {
 public:
  void post() {
    {
      std::lock_guard<std::mutex> l(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  // Returns true when woken by a post, false after d without one. Consumes the post.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> l(mu_);
    bool got = cv_.wait_for(l, d, [&] { return pending_; });
    pending_ = false;
    return got;
  }
  // Takes a pending post without waiting.
  bool take() {
    std::lock_guard<std::mutex> l(mu_);
    bool got = pending_;
    pending_ = false;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace tl
