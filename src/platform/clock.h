// The program's two clocks behind one interface: wall time for what is shown or written, and a
// steady clock for every interval, so a clock stepped back or forward never stops a timer.
// Tests use ManualTime and move both clocks by hand instead of sleeping; the loops' waits go
// through the clock (core/wake.h), so moving it past a deadline ends the wait.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "base/mutex.h"
#include "base/time_point.h"

namespace tl {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// A waiter with a deadline on a clock, told whenever a clock moved by hand moves.
class ClockWatcher {
 public:
  virtual void clockMoved() = 0;

 protected:
  ~ClockWatcher() = default;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The PC's wall clock (shown and written times only).
  virtual TimePoint wallNow() const = 0;
  // A clock that never goes back (intervals, deadlines, throttles).
  virtual SteadyTime steadyNow() const = 0;
  // A waiter registers for the length of its wait: a clock moved by hand tells it of every move,
  // so it sees its deadline passed. The real clocks move by themselves and keep no list.
  virtual void watch(ClockWatcher&) const {}
  virtual void unwatch(ClockWatcher&) const {}
};

// Registers a waiter with a clock for the life of the object.
class ClockWatch {
 public:
  ClockWatch(const TimeSource& clock, ClockWatcher& w) : clock_(clock), w_(w) { clock_.watch(w_); }
  ~ClockWatch() { clock_.unwatch(w_); }
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

 private:
  const TimeSource& clock_;
  ClockWatcher& w_;
};

// The real clocks.
class SystemTime final : public TimeSource {
 public:
  TimePoint wallNow() const override { return Clock::now(); }
  SteadyTime steadyNow() const override { return SteadyClock::now(); }
};

// Clocks that move only when told (tests). Starts at the real wall time and an arbitrary steady
// time well after the epoch, so "never happened" (a default time point) stays distinguishable.
class ManualTime final : public TimeSource {
 public:
  ManualTime() : wall_(Clock::now().time_since_epoch()), steady_(std::chrono::hours(1000)) {}
  TimePoint wallNow() const override { return TimePoint(wall_.load()); }
  SteadyTime steadyNow() const override { return SteadyTime(steady_.load()); }
  // Moves both clocks forward and tells every waiter.
  void advance(std::chrono::nanoseconds d) TL_EXCLUDES(mu_) {
    wall_ = wall_.load() + std::chrono::duration_cast<Clock::duration>(d);
    steady_ = steady_.load() + std::chrono::duration_cast<SteadyClock::duration>(d);
    Lock l(mu_);
    for (ClockWatcher* w : watchers_) w->clockMoved();
  }
  void watch(ClockWatcher& w) const override TL_EXCLUDES(mu_) {
    Lock l(mu_);
    watchers_.push_back(&w);
  }
  void unwatch(ClockWatcher& w) const override TL_EXCLUDES(mu_) {
    Lock l(mu_);
    std::erase(watchers_, &w);
  }
  // How many waits are in progress on this clock (a test steps a loop once it waits).
  size_t waiters() const TL_EXCLUDES(mu_) {
    Lock l(mu_);
    return watchers_.size();
  }
  // Steps the wall clock alone (a user or time service changing the PC's clock).
  void stepWall(std::chrono::nanoseconds d) { wall_ = wall_.load() + std::chrono::duration_cast<Clock::duration>(d); }

 private:
  std::atomic<Clock::duration> wall_;
  std::atomic<SteadyClock::duration> steady_;
  // Taken after a waiter's own lock is released; clockMoved takes the waiter's lock briefly.
  mutable Mutex mu_;
  mutable std::vector<ClockWatcher*> watchers_ TL_GUARDED_BY(mu_);
};

}  // namespace tl
