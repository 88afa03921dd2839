#include "core/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"

namespace tl {
namespace {

using namespace std::chrono_literals;

// One wait on its own thread: -1 while it waits, then 1 (woken by a post) or 0 (time ran out).
struct Waiter {
  Waiter(Wake& w, const TimeSource& clock, std::chrono::nanoseconds d)
      : t([&w, &clock, d, this] { result = w.waitFor(clock, d) ? 1 : 0; }) {}
  ~Waiter() {
    if (t.joinable()) t.join();
  }
  std::atomic<int> result{-1};
  std::thread t;
};

// A clock moved by hand ends a wait exactly when it passes the deadline, however long the wait.
TEST(Wake, AManualClockEndsTheWaitWhenMovedPastItsDeadline) {
  for (auto d : {std::chrono::nanoseconds(30s), std::chrono::nanoseconds(10min), std::chrono::nanoseconds(24h)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    ManualTime clock;
    Wake w;
    Waiter waiter(w, clock, d);
    ASSERT_TRUE(test::eventually([&] { return clock.waiters() == 1; }));
    clock.advance(d - 1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(waiter.result, -1) << "still waiting a second before the deadline";
    clock.advance(1s);
    EXPECT_TRUE(test::eventually([&] { return waiter.result != -1; }));
    EXPECT_EQ(waiter.result, 0);
    waiter.t.join();
    EXPECT_EQ(clock.waiters(), 0u) << "a finished wait leaves the clock";
  }
}

TEST(Wake, APostEndsTheWaitOnceAndASecondPostIsDropped) {
  ManualTime clock;
  Wake w;
  // A post made before the wait ends it at once.
  w.post();
  w.post();
  EXPECT_TRUE(w.waitFor(clock, 1h));
  EXPECT_FALSE(w.take()) << "the second post was dropped";
  {
    Waiter waiter(w, clock, 24h);
    ASSERT_TRUE(test::eventually([&] { return clock.waiters() == 1; }));
    w.post();
    EXPECT_TRUE(test::eventually([&] { return waiter.result != -1; }));
    EXPECT_EQ(waiter.result, 1);
  }
  EXPECT_FALSE(w.take()) << "the wait consumed the post";
}

TEST(Wake, TheRealClockWaitsInRealTime) {
  SystemTime clock;
  Wake w;
  const auto start = SteadyClock::now();
  EXPECT_FALSE(w.waitFor(clock, 60ms));
  EXPECT_GE(SteadyClock::now() - start, 60ms);
}

}  // namespace
}  // namespace tl
