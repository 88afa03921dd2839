// A one-slot wake-up: post() never blocks and drops a second pending post.
#pragma once
#include <chrono>

#include "base/mutex.h"
#include "platform/clock.h"

namespace tl {

class Wake final : ClockWatcher {
 public:
  void post() TL_EXCLUDES(mu_) {
    {
      Lock l(mu_);
      pending_ = true;
    }
    cv_.notifyAll();
  }
  // Returns true when woken by a post, false once `clock` has moved d on without one. Consumes the
  // post. The real clocks wait d in real time; a clock moved by hand (tests) ends the wait when it
  // is moved past the deadline, however little real time went by.
  bool waitFor(const TimeSource& clock, std::chrono::nanoseconds d) TL_EXCLUDES(mu_) {
    const SteadyTime until = clock.steadyNow() + std::chrono::duration_cast<SteadyClock::duration>(d);
    ClockWatch watching(clock, *this);
    Lock l(mu_);
    while (!pending_) {
      const SteadyTime now = clock.steadyNow();
      if (now >= until) break;
      cv_.waitFor(mu_, until - now);
    }
    bool got = pending_;
    pending_ = false;
    return got;
  }
  // Takes a pending post without waiting.
  bool take() TL_EXCLUDES(mu_) {
    Lock l(mu_);
    bool got = pending_;
    pending_ = false;
    return got;
  }

 private:
  // A clock moved by hand: the waiter looks at its deadline again. Taking mu_ orders this after
  // a waiter's check of the clock, so the move cannot fall between that check and its wait.
  void clockMoved() override TL_EXCLUDES(mu_) {
    {
      Lock l(mu_);
    }
    cv_.notifyAll();
  }

  Mutex mu_;
  CondVar cv_;
  bool pending_ TL_GUARDED_BY(mu_) = false;
};

}  // namespace tl
