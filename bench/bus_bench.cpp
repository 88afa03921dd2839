// Figures of the file bus against the real program: how long a request file waits for its
// answer (percentiles, polled every 0.2 ms), how long a burst of 2,000 requests dropped at once takes to be answered, and the most
// threads the program ran meanwhile (from /proc/<pid>/status).
// The kind used is answered locally (a kind nobody serves, with a hub address set), so the
// figures are the bus's own. Prints figures; asserts nothing.
//
//   build/bus_bench [single-requests=100] [burst=2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/app_runner.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tl::test::AppRunner;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

size_t countAnswers(const fs::path& inbox) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(inbox, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    n += it->path().extension() == ".xml";
  return n;
}

// Answers of the burst refused because the queue was full.
size_t countBusy(const fs::path& inbox, int burst) {
  size_t n = 0;
  for (int i = 0; i < burst; ++i) {
    std::ifstream in(inbox / ("burst" + std::to_string(i) + ".xml"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    n += text.find("is busy - try again") != std::string::npos;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int singles = argc > 1 ? std::atoi(argv[1]) : 100;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 2000;

  AppRunner app;
  if (!app.start() || !app.waitXML("status.xml")) {
    std::fprintf(stderr, "the program did not start:\n%s\n", app.childOutput().c_str());
    return 1;
  }

  // 1. Latency of single requests. A random pause before each one spreads the drops over the
  // bus's 700 ms cycle, as a player's taps would be.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(0, 700);
  std::vector<double> lat;
  for (int i = 0; i < singles; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    const std::string id = "lat" + std::to_string(i);
    const fs::path answer = app.inbox() / (id + ".xml");
    app.writeRequest(id, "benchKind");  // lands by a rename: the file appears whole
    const auto t0 = Clock::now();
    const auto deadline = t0 + 30s;
    while (!fs::exists(answer) && Clock::now() < deadline) std::this_thread::sleep_for(200us);
    if (!fs::exists(answer)) {
      std::fprintf(stderr, "no answer for %s\n", id.c_str());
      return 1;
    }
    lat.push_back(ms(Clock::now() - t0));
  }
  std::printf("single requests: %d\n", singles);
  std::printf("  pick-up to answer: median %.2f ms, p90 %.2f ms, p95 %.2f ms, p99 %.2f ms, min %.2f ms, max %.2f ms\n",
              percentile(lat, 0.5), percentile(lat, 0.9), percentile(lat, 0.95), percentile(lat, 0.99),
              percentile(lat, 0), percentile(lat, 1));

  // 2. A burst: every file is prepared in a side folder, then all are renamed into the outbox.
  const fs::path staging = app.root() / "staging";
  fs::create_directories(staging);
  for (int i = 0; i < burst; ++i) {
    const std::string id = "burst" + std::to_string(i);
    std::FILE* f = std::fopen((staging / (id + ".xml")).c_str(), "wb");
    std::string text = AppRunner::requestXML(id, "benchKind", {{"as", "host"}, {"n", std::to_string(i)}});
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const size_t before = countAnswers(app.inbox());
  const int idleThreads = app.threadCount();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{idleThreads};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), app.threadCount());
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto t0 = Clock::now();
  for (int i = 0; i < burst; ++i) {
    const std::string name = "burst" + std::to_string(i) + ".xml";
    fs::rename(staging / name, app.outbox() / name);
  }
  const auto dropped = Clock::now();
  const auto deadline = t0 + 300s;
  while (countAnswers(app.inbox()) < before + burst && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto done = Clock::now();
  sampling = false;
  sampler.join();
  const size_t got = countAnswers(app.inbox()) - before;
  std::printf("burst of %d requests: dropped in %.1f ms; %zu answered %.1f ms after the first drop (%.0f answers/s)\n",
              burst, ms(dropped - t0), got, ms(done - t0), double(got) / (ms(done - t0) / 1000.0));
  std::printf("  answered busy: %zu; threads: %d before the burst, at most %d during it\n",
              countBusy(app.inbox(), burst), idleThreads, peak.load());
  app.stop();
  return got == size_t(burst) ? 0 : 1;
}
