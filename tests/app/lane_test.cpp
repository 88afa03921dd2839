#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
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

// Long requests fill their own lane; the other lanes (one worker each here) still answer.
TEST(LongLane, LongRequestsNeverHoldThePool) {
  TempDir tmp;
  ManualTime clock;
  std::atomic<bool> release{false};
  std::atomic<int> longRunning{0};
  Program prog(nowhereServices(), foldersUnder(tmp.path()), &clock, LaneSizes{1, 1, 1, 1});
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

// The text of an answer file ("" while there is none).
std::string answerText(const fs::path& file) {
  auto text = readFile(file);
  return text ? *text : std::string();
}

// A peer that stalls fills only the lane of the kinds that wait on it: kinds that call no outside
// service, and kinds of every other peer, are still answered; the stalled lane runs no more
// workers than its size (the AI lane: the two questions in flight), refuses what its queue cannot
// hold, and answers every request it took once the peer answers.
TEST(Lanes, AStalledPeerHoldsUpOnlyItsOwnKinds) {
  struct Case {
    const char* name;
    const char* slowKind;  // waits until the peer answers
    Lane lane;
    size_t workers;        // the stalled lane's size
    std::vector<const char*> answered;  // answered meanwhile
  } cases[] = {
      {"hub", "hubSlow", Lane::Hub, 2, {"localFast", "archiveFast", "ai"}},
      {"AI", "ai", Lane::AI, size_t(kMaxAICalls), {"localFast", "hubFast", "archiveFast"}},
      {"archive", "archiveSlow", Lane::Archive, 2, {"localFast", "hubFast", "ai"}},
  };
  constexpr size_t kQueue = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ManualTime clock;
    std::atomic<bool> release{false};
    std::atomic<int> waiting{0};
    Program prog(nowhereServices(), foldersUnder(tmp.path()), &clock, LaneSizes{1, 2, 2, kQueue});
    auto stall = [&](Response& res) -> Error {
      ++waiting;
      while (!release) std::this_thread::sleep_for(5ms);
      res.add("x", "slow");
      return {};
    };
    auto fast = [](Response& res) -> Error {
      res.add("x", "fast");
      return {};
    };
    const bool aiStalls = c.lane == Lane::AI;
    prog.table().setAI(AIProvider::Own, [&, aiStalls](const RequestContext&, const Request&, Response& res) {
      return aiStalls ? stall(res) : fast(res);
    });
    const std::pair<const char*, Lane> kinds[] = {{"hubSlow", Lane::Hub},       {"hubFast", Lane::Hub},
                                                  {"archiveSlow", Lane::Archive}, {"archiveFast", Lane::Archive},
                                                  {"localFast", Lane::Local}};
    for (const auto& [kind, lane] : kinds) {
      const bool slow = std::string_view(kind).ends_with("Slow");
      prog.table().add(
          kind,
          [&, slow](const RequestContext&, const Request&, Response& res) { return slow ? stall(res) : fast(res); },
          NeedsHub::No, lane);
    }
    const fs::path dir = tmp / "link";
    fs::create_directories(dir / "inbox");
    Config cfg;
    cfg.aiOn = true;
    cfg.aiKey = "key";
    RequestContext ctx{dir, tmp / "game", cfg, &clock};
    auto inbox = [&](const std::string& id) { return dir / "inbox" / (id + ".xml"); };

    // The lane's workers take the first requests, its queue the next ones, and the one after is
    // refused at once.
    const size_t taken = c.workers + kQueue;
    auto send = [&](size_t i) { prog.runRequest(ctx, Request{"slow" + std::to_string(i), c.slowKind, {}}); };
    for (size_t i = 0; i < c.workers; ++i) send(i);
    ASSERT_TRUE(waitFor([&] { return waiting == int(c.workers); }));
    for (size_t i = c.workers; i <= taken; ++i) send(i);
    const std::string refused = "slow" + std::to_string(taken);
    EXPECT_TRUE(waitFor([&] { return fs::exists(inbox(refused)); }));
    EXPECT_NE(answerText(inbox(refused)).find(kErrBusy), std::string::npos);

    for (const char* kind : c.answered) prog.runRequest(ctx, Request{std::string("q-") + kind, kind, {}});
    for (const char* kind : c.answered) {
      EXPECT_TRUE(waitFor([&] { return fs::exists(inbox(std::string("q-") + kind)); })) << kind << " waited";
      EXPECT_NE(answerText(inbox(std::string("q-") + kind)).find(R"(ok="true")"), std::string::npos) << kind;
    }
    EXPECT_EQ(waiting, int(c.workers)) << "the stalled lane runs no more than its size";
    EXPECT_EQ(prog.lane(c.lane).threads(), c.workers) << "queued requests hold no worker";

    release = true;
    for (size_t i = 0; i < taken; ++i) {
      const fs::path file = inbox("slow" + std::to_string(i));
      EXPECT_TRUE(waitFor([&] { return fs::exists(file); })) << i;
      EXPECT_NE(answerText(file).find(R"(ok="true")"), std::string::npos) << i;
    }
  }
}

}  // namespace
}  // namespace tl
