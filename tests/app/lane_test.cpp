#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/program.h"
#include "core/files.h"
#include "hub/hub_world.h"

namespace tl {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds d = 5s) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

// Long requests fill their own lane; the pool (one worker here) still answers quick ones.
TEST(LongLane, LongRequestsNeverHoldThePool) {
  TempDir tmp;
  EnvGuard env;
  env.set("APPDATA", (tmp / "appdata").string());
  env.set("HOME", (tmp / "home").string());
  ManualTime clock;
  std::atomic<bool> release{false};
  std::atomic<int> longRunning{0};
  Program prog(nowhereServices(), &clock, PoolSize{1, 1});
  prog.table().add(
      "slow",
      [&](const RequestContext&, const Request&, Response&) -> Error {
        ++longRunning;
        while (!release) std::this_thread::sleep_for(5ms);
        return {};
      },
      NeedsHub::No, Lane::Long);
  prog.table().add("fast", [](const RequestContext&, const Request&, Response& res) -> Error {
    res.add("x", "1");
    return {};
  });
  const fs::path dir = tmp / "link";
  fs::create_directories(dir / "inbox");
  RequestContext ctx{dir, tmp / "game", Config{}, &clock};
  for (int i = 0; i < int(kLongLaneThreads) + 2; ++i) prog.runRequest(ctx, Request{"slow" + std::to_string(i), "slow", {}});
  ASSERT_TRUE(waitFor([&] { return longRunning == int(kLongLaneThreads); }));
  prog.runRequest(ctx, Request{"fast1", "fast", {}});
  EXPECT_TRUE(waitFor([&] { return fs::exists(dir / "inbox" / "fast1.xml"); })) << "the quick request waited";
  EXPECT_EQ(longRunning, int(kLongLaneThreads)) << "a few long requests at once, the rest queued";
  release = true;
  EXPECT_TRUE(waitFor([&] {
    for (int i = 0; i < int(kLongLaneThreads) + 2; ++i)
      if (!fs::exists(dir / "inbox" / ("slow" + std::to_string(i) + ".xml"))) return false;
    return true;
  }));
}

}  // namespace
}  // namespace tl
