#include "base/mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tl {
namespace {

// Many short turns from more threads than places: never more holders than places, and every
// waiter gets its turn (a release that a waiter misses leaves it asleep, and the joins below
// never return).
TEST(Semaphore, NeverMoreHoldersThanPlacesAndEveryWaiterWakes) {
  for (int places : {1, 2, 3}) {
    SCOPED_TRACE(places);
    Semaphore sem(places);
    std::atomic<int> holding{0}, peak{0}, turns{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int k = 0; k < 2000; ++k) {
          sem.acquire();
          int now = ++holding;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          if (k % 64 == 0) std::this_thread::yield();
          --holding;
          ++turns;
          sem.release();
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(turns.load(), 6 * 2000);
    EXPECT_LE(peak.load(), places);
    EXPECT_GE(peak.load(), 1);
  }
}

// A turn is given back however its scope is left: an exception out of the holder leaves the place
// free (were it kept, the second turn below would wait for good and the test never end).
TEST(SemaphoreTurn, GivesThePlaceBackOnEveryWayOut) {
  Semaphore sem(1);
  for (int round = 0; round < 3; ++round) {
    try {
      SemaphoreTurn turn(sem);
      throw std::runtime_error("handler failed");
    } catch (const std::runtime_error&) {
    }
    { SemaphoreTurn turn(sem); }
  }
}

}  // namespace
}  // namespace tl
