// The program's two clocks behind one interface: wall time for what is shown or written, and a
// steady clock for every interval, so a clock stepped back or forward never stops a timer.
// Tests use ManualTime and move both clocks by hand instead of sleeping.
#pragma once
#include <atomic>
#include <chrono>

#include "base/time_point.h"

namespace tl {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The PC's wall clock (shown and written times only).
  virtual TimePoint wallNow() const = 0;
  // A clock that never goes back (intervals, deadlines, throttles).
  virtual SteadyTime steadyNow() const = 0;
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
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d) {
    wall_ = wall_.load() + std::chrono::duration_cast<Clock::duration>(d);
    steady_ = steady_.load() + std::chrono::duration_cast<SteadyClock::duration>(d);
  }
  // Steps the wall clock alone (a user or time service changing the PC's clock).
  void stepWall(std::chrono::nanoseconds d) { wall_ = wall_.load() + std::chrono::duration_cast<Clock::duration>(d); }

 private:
  std::atomic<Clock::duration> wall_;
  std::atomic<SteadyClock::duration> steady_;
};

}  // namespace tl
