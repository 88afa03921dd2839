// Figures of the real program while its hub stalls: a fake hub answers every search and every
// name check only after a stall (30 s by default); 60 phone searches and 16 panel name checks wait
// on it. Prints how long a request that needs no outside service (modUpdateStatus) and the
// panel's /api/status take meanwhile, how many of the waiting requests reached the hub at once,
// the program's threads, and how long the stalled requests took to drain. Asserts nothing.
//
//   build/stall_bench [stall-seconds=30] [searches=60] [name-checks=16]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "support/app_runner.h"
#include "support/fake_hub.h"
#include "support/stalled_routes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tl::test::AppOptions;
using tl::test::AppRunner;
using tl::test::FakeHub;
using tl::test::StalledRoutes;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// GET of a panel route with the panel key; the status (0 when no answer came in time).
int panelGet(const AppRunner& app, const std::string& path, std::chrono::seconds timeout) {
  tl::HttpRequest r;
  r.url = app.panelURL() + path;
  r.headers.emplace_back("Authorization", app.panelAuth());
  r.timeout = timeout;
  auto res = tl::httpDo(r);
  return res ? res->status : 0;
}

// Waits for inbox/<id>.xml; the time it took, or a negative time when it did not come.
double answerAfter(const AppRunner& app, const std::string& id, Clock::time_point from, std::chrono::seconds deadline) {
  const fs::path file = app.inbox() / (id + ".xml");
  while (!fs::exists(file)) {
    if (Clock::now() - from > deadline) return -1;
    std::this_thread::sleep_for(200us);
  }
  return ms(Clock::now() - from);
}

}  // namespace

int main(int argc, char** argv) {
  const int stall = argc > 1 ? std::atoi(argv[1]) : 30;
  const int searches = argc > 2 ? std::atoi(argv[2]) : 60;
  const int checks = argc > 3 ? std::atoi(argv[3]) : 16;
  // Long enough for a pool that takes the stalled requests a few at a time.
  const auto patience = std::chrono::seconds(stall * (searches + checks) + 120);

  FakeHub hub;
  StalledRoutes stalled{std::chrono::seconds(stall)};
  stalled.add(hub.server(), "GET", "/api/search", tl::test::reply(200, R"({"players": []})"));
  stalled.add(hub.server(), "GET", "/api/name", tl::test::reply(200, R"({"ok": true})"));
  AppOptions o;
  o.config = {{"hubURL", hub.url()}, {"playerName", "Ann"}, {"farmName", "Hill Farm"}};
  AppRunner app(o);
  if (!app.start() || !app.waitXML("social.xml", 60s)) {
    std::fprintf(stderr, "the program did not start or join the hub:\n%s\n", app.logText().c_str());
    return 1;
  }
  std::printf("stall bench: the hub answers searches and name checks after %d s; %d searches, %d name checks\n",
              stall, searches, checks);

  const int idleThreads = app.threadCount();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{idleThreads};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), app.threadCount());
      std::this_thread::sleep_for(5ms);
    }
  });

  // 1. The phone's searches, then a request that needs no outside service.
  const auto t0 = Clock::now();
  for (int i = 0; i < searches; ++i) app.writeRequest("s" + std::to_string(i), "search", {{"q", "ann"}});
  stalled.waitHeld(searches, 5s);
  std::printf("  searches waiting at the hub at once: %d of %d\n", stalled.held(), searches);
  const auto tq = Clock::now();
  app.writeRequest("quick", "modUpdateStatus");
  const double quick = answerAfter(app, "quick", tq, patience);
  std::printf("  modUpdateStatus answered after %.1f ms (bus pick-up included)\n", quick);

  // 2. The panel's name checks, then its status.
  std::vector<double> checkDone(size_t(checks), -1);
  std::vector<int> checkStatus(size_t(checks), 0);
  std::vector<std::thread> checkers;
  const auto tc = Clock::now();
  for (int i = 0; i < checks; ++i)
    checkers.emplace_back([&, i] {
      checkStatus[size_t(i)] = panelGet(app, "/api/hub/namecheck?name=n" + std::to_string(i),
                                        std::chrono::duration_cast<std::chrono::seconds>(patience));
      checkDone[size_t(i)] = secs(Clock::now() - tc);
    });
  const int heldBefore = stalled.held();
  stalled.waitHeld(heldBefore + checks, 5s);
  std::printf("  name checks waiting at the hub at once: %d of %d\n", stalled.held() - heldBefore, checks);
  const auto ts = Clock::now();
  const int statusCode = panelGet(app, "/api/status", std::chrono::duration_cast<std::chrono::seconds>(patience));
  std::printf("  /api/status answered %d after %.1f ms\n", statusCode, ms(Clock::now() - ts));

  // 3. The drain: every search answered, every name check answered.
  int answered = 0;
  for (int i = 0; i < searches; ++i) answered += answerAfter(app, "s" + std::to_string(i), t0, patience) >= 0;
  const double drained = secs(Clock::now() - t0);
  for (auto& t : checkers) t.join();
  sampling = false;
  sampler.join();
  const int checksOK = int(std::count(checkStatus.begin(), checkStatus.end(), 200));
  const double checksDone = *std::max_element(checkDone.begin(), checkDone.end());
  std::printf("  searches: %d of %d answered, the last %.1f s after the first was sent\n", answered, searches,
              drained);
  std::printf("  name checks: %d of %d answered 200, the last %.1f s after the first was sent\n", checksOK, checks,
              checksDone);
  std::printf("  threads: %d before, at most %d during the stall\n", idleThreads, peak.load());
  // Idle workers end after 30 s.
  std::this_thread::sleep_for(35s);
  std::printf("  threads 35 s after the drain: %d\n", app.threadCount());
  app.stop();
  return 0;
}
