#include "core/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tl {
namespace {

using namespace std::chrono_literals;

// A door that jobs wait behind until the test opens it.
class Door {
 public:
  void open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when the door stayed shut for the whole wait.
  bool waitOpen(std::chrono::milliseconds d = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds d = 10s) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPool, NeverRunsMoreThanItsSizeAndRunsEveryAcceptedJob) {
  struct Case {
    size_t threads, jobs, wantSize;
  } cases[] = {
      {1, 20, 1},   // a single worker takes the jobs one by one
      {0, 5, 1},    // a size of zero still gives one worker
      {4, 4, 4},    // exactly as many jobs as workers
      {4, 60, 4},   // far more jobs than workers
      {8, 200, 8},  // a lane of quick work
      {64, 60, 64},  // jobs that wait on a peer: every one runs at once
      {64, 200, 64},  // the hub lane, flooded
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.threads) + " threads, " + std::to_string(c.jobs) + " jobs";
    std::atomic<int> inFlight{0}, peak{0}, ran{0};
    Door door;
    {
      WorkerPool pool(c.threads, c.jobs);
      EXPECT_EQ(pool.size(), c.wantSize) << name;
      for (size_t i = 0; i < c.jobs; ++i) {
        ASSERT_TRUE(pool.trySubmit([&] {
          const int now = ++inFlight;
          int p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          door.waitOpen();
          --inFlight;
          ++ran;
        })) << name << ", job " << i;
      }
      // Every worker fills up with a job while the door is shut: the pool's whole size is busy.
      const size_t busy = std::min(c.wantSize, c.jobs);
      EXPECT_TRUE(waitFor([&] { return size_t(inFlight.load()) == busy; })) << name << ": " << inFlight.load();
      std::this_thread::sleep_for(20ms);  // room for a worker too many to show itself
      EXPECT_EQ(size_t(inFlight.load()), busy) << name;
      EXPECT_EQ(pool.threads(), busy) << name << ": a thread per waiting job, no more";
      door.open();
    }  // stopping runs what is queued and joins
    EXPECT_EQ(size_t(ran.load()), c.jobs) << name;
    EXPECT_LE(size_t(peak.load()), c.wantSize) << name;
  }
}

TEST(WorkerPool, FullQueueRefusesAtOnceAndRunsNothingOfTheRefused) {
  std::atomic<int> ran{0};
  std::atomic<bool> refusedRan{false}, blockerStarted{false};
  Door door;
  {
    WorkerPool pool(1, 3);
    ASSERT_TRUE(pool.trySubmit([&] {
      blockerStarted = true;
      door.waitOpen();
      ++ran;
    }));
    ASSERT_TRUE(waitFor([&] { return blockerStarted.load(); }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.trySubmit([&] { ++ran; })) << i;
    // The queue holds three: the next ones are refused without waiting for room.
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_FALSE(pool.trySubmit([&] { refusedRan = true; })) << i;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "a refusal must not wait for the workers";
    }
    door.open();
    // Once room is made, the queue takes work again.
    ASSERT_TRUE(waitFor([&] { return ran.load() == 4; }));
    EXPECT_TRUE(pool.trySubmit([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(refusedRan.load());
}

// Idle workers end, so an idle pool holds no threads; work that arrives later starts new ones.
TEST(WorkerPool, IdleThreadsEndAndLaterWorkStartsNewOnes) {
  std::atomic<int> ran{0};
  WorkerPool pool(8, 16, {}, 20ms);
  for (int round = 0; round < 3; ++round) {
    Door door;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.trySubmit([&] {
      door.waitOpen();
      ++ran;
    }));
    EXPECT_TRUE(waitFor([&] { return pool.threads() == 5; })) << "round " << round << ": " << pool.threads();
    door.open();
    EXPECT_TRUE(waitFor([&] { return ran.load() == 5 * (round + 1); })) << "round " << round;
    EXPECT_TRUE(waitFor([&] { return pool.threads() == 0; })) << "round " << round << ": " << pool.threads();
  }
}

// Workers idling out while new work keeps arriving and the pool is then destroyed: every
// accepted job runs once and every thread is joined.
TEST(WorkerPool, WorkArrivingWhileWorkersIdleOutIsNeverLost) {
  std::atomic<int> ran{0};
  int accepted = 0;
  {
    WorkerPool pool(4, 64, {}, 1ms);
    for (int i = 0; i < 300; ++i) {
      accepted += pool.trySubmit([&] { ++ran; });
      if (i % 7 == 0) std::this_thread::sleep_for(2ms);  // long enough for workers to end
    }
  }
  EXPECT_EQ(accepted, 300);
  EXPECT_EQ(ran.load(), 300);
}

TEST(WorkerPool, StoppingRunsEverythingQueuedAndJoins) {
  std::atomic<int> ran{0};
  Door door;
  std::thread opener;
  {
    WorkerPool pool(2, 100);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.trySubmit([&] {
      door.waitOpen();
      ++ran;
    }));
    // The destructor starts while most of the jobs are still queued behind the shut door.
    opener = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      door.open();
    });
  }
  opener.join();
  EXPECT_EQ(ran.load(), 100);
}

// Whatever a job lets escape (a library's exception, a failed allocation, anything thrown) is
// reported and the worker goes on with the next job.
TEST(WorkerPool, AJobThatThrowsIsReportedAndDoesNotEndItsWorker) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::vector<std::string> reports;
  {
    WorkerPool pool(1, 8, [&](const std::string& what) {
      std::lock_guard l(mu);
      reports.push_back(what);
    });
    ASSERT_TRUE(pool.trySubmit([] { throw std::runtime_error("escaped"); }));
    ASSERT_TRUE(pool.trySubmit([] { throw std::bad_alloc(); }));
    ASSERT_TRUE(pool.trySubmit([] { throw 42; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.trySubmit([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(reports, (std::vector<std::string>{"escaped", "out of memory", "unknown failure"}));
}

TEST(RunGuarded, TellsWhetherTheTaskEndedNormally) {
  std::string heard;
  EXPECT_TRUE(runGuarded([] {}, [&](const std::string& w) { heard = w; }));
  EXPECT_EQ(heard, "");
  EXPECT_FALSE(runGuarded([] { throw std::out_of_range("index"); }, [&](const std::string& w) { heard = w; }));
  EXPECT_EQ(heard, "index");
  EXPECT_FALSE(runGuarded([] { throw 1; }, {}));  // nobody to tell: still caught
}

}  // namespace
}  // namespace tl
