// The program's cost while it idles beside the game: the real program runs in background mode
// with a game folder and a connected local fake hub, and is left alone for a minute
// (TL_IDLE_SECONDS changes the length). Figures: the share of one core it used (user + system
// time over wall time, from /proc/<pid>/stat), its resident memory at the end and the highest
// seen (VmRSS, sampled every second), and its thread count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/app_runner.h"
#include "support/fake_hub.h"

namespace {

using namespace std::chrono_literals;

std::chrono::seconds runLength() {
  const char* v = std::getenv("TL_IDLE_SECONDS");
  int s = v ? std::atoi(v) : 0;
  return std::chrono::seconds(s > 0 ? s : 60);
}

// User + system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name start at number 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A "Name:   value kB" line of /proc/<pid>/status, as a number.
long long statusValue(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
  return 0;
}

void BM_IdleBesideGame(benchmark::State& state) {
  for (auto _ : state) {
    tl::test::FakeHub hub;
    tl::test::AppOptions opts;
    opts.config["hubURL"] = hub.url();
    tl::test::AppRunner app(opts);
    if (!app.start()) {
      state.SkipWithError("the program did not start");
      return;
    }
    // Connected: the first full sync reached the hub. Then let the start-up work settle.
    if (!tl::test::waitUntil([&] { return !hub.to("/api/sync").empty(); }, 30s)) {
      state.SkipWithError("the program did not connect to the fake hub");
      return;
    }
    std::this_thread::sleep_for(5s);

    const pid_t pid = app.pid();
    const auto polls0 = hub.to("/api/poll").size();
    const double cpu0 = cpuSeconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + runLength();
    long long rssMax = 0;
    long long threadsMax = 0;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1s);
      rssMax = std::max(rssMax, statusValue(pid, "VmRSS"));
      threadsMax = std::max(threadsMax, statusValue(pid, "Threads"));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds(pid) - cpu0;
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["rss_end_MB"] = double(statusValue(pid, "VmRSS")) / 1024.0;
    state.counters["rss_max_MB"] = double(rssMax) / 1024.0;
    state.counters["threads_max"] = double(threadsMax);
    state.counters["hub_polls"] = double(hub.to("/api/poll").size() - polls0);
    app.stop();
  }
}

BENCHMARK(BM_IdleBesideGame)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
