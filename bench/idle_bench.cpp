// The program's cost while it idles beside the game: each program given (the build's own when
// none is) runs in background mode with a game folder and a connected local fake hub, is left
// alone a while, and is measured from /proc, then the next one, so two forms of the program (for
// example the developer build and the static release form) compare side by side in one run.
// Figures: the share of one core it used (user + system time over wall time), its resident
// memory (top's RES) at the end and the highest seen (sampled every second), proportional and
// private memory from smaps_rollup, file and anonymous pages, its threads, and the largest
// resident mappings. Prints figures; asserts nothing.
//
//   build/idle_bench [program ...]
// Environment: TL_IDLE_SECONDS (60), TL_MAPPINGS (largest mappings printed per program, 10).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/app_runner.h"
#include "support/fake_hub.h"
#include "support/proc_memory.h"

namespace {

using namespace std::chrono_literals;
using tl::bench::kbFields;
using tl::bench::procPath;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

struct Idle {
  std::string program;
  bool ok = false;
  double cpuPercent = 0;
  long long rss = 0, rssMax = 0, pss = 0, priv = 0, file = 0, anon = 0;  // kB
  long long threads = 0, threadsMax = 0, polls = 0;
};

Idle measure(const std::string& program, std::chrono::seconds length, int mappings) {
  Idle r{program};
  tl::test::FakeHub hub;
  tl::test::AppOptions opts;
  opts.config["hubURL"] = hub.url();
  opts.binary = program;
  tl::test::AppRunner app(opts);
  if (!app.start()) {
    std::printf("%s: did not start\n", program.c_str());
    return r;
  }
  // Connected: the first full sync reached the hub. Then let the start-up work settle.
  if (!tl::test::waitUntil([&] { return !hub.to("/api/sync").empty(); }, 30s)) {
    std::printf("%s: did not connect to the fake hub\n", program.c_str());
    return r;
  }
  std::this_thread::sleep_for(5s);

  const pid_t pid = app.pid();
  const auto polls0 = hub.to("/api/poll").size();
  const double cpu0 = tl::bench::cpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < t0 + length) {
    std::this_thread::sleep_for(1s);
    auto status = kbFields(procPath(pid, "status"));
    r.rssMax = std::max(r.rssMax, status["VmRSS"]);
    r.threadsMax = std::max(r.threadsMax, status["Threads"]);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpuPercent = 100.0 * (tl::bench::cpuSeconds(pid) - cpu0) / wall;
  r.polls = long(hub.to("/api/poll").size() - polls0);
  auto roll = kbFields(procPath(pid, "smaps_rollup"));
  auto status = kbFields(procPath(pid, "status"));
  r.rss = roll["Rss"];
  r.pss = roll["Pss"];
  r.priv = roll["Private_Clean"] + roll["Private_Dirty"];
  r.file = status["RssFile"];
  r.anon = status["RssAnon"];
  r.threads = status["Threads"];
  r.ok = true;

  std::printf("%s, %lld s idle after it connected:\n", program.c_str(), (long long)length.count());
  const auto names = tl::bench::threadNames(pid);
  std::printf("  %zu threads:", names.size());
  for (const auto& n : names) std::printf(" %s", n.c_str());
  struct rlimit stack {};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    auto [stacks, kb] = tl::bench::threadStacks(pid, (long long)(stack.rlim_cur / 1024));
    std::printf("\n  stacks of the other threads: %d, %lld KiB resident", stacks, kb);
  }
  std::printf("\n  largest resident mappings:\n");
  auto files = tl::bench::residentByFile(pid);
  for (size_t i = 0; i < files.size() && i < size_t(mappings); i++)
    std::printf("    %7.2f MiB  %s\n", double(files[i].first) / 1024.0, files[i].second.c_str());
  app.stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute: the program runs in a folder of its own.
  std::vector<std::string> programs;
  for (int i = 1; i < argc; i++) programs.push_back(std::filesystem::absolute(argv[i]).string());
  if (programs.empty()) programs.push_back(TL_BINARY);
  const auto length = std::chrono::seconds(envInt("TL_IDLE_SECONDS", 60));
  const int mappings = envInt("TL_MAPPINGS", 10);
  std::vector<Idle> results;
  for (const auto& p : programs) results.push_back(measure(p, length, mappings));

  const double mib = 1024.0;
  std::printf("\n%-8s %-9s %-9s %-9s %-9s %-9s %-9s %-8s %-6s %s\n", "cpu%", "RSS", "RSS max", "PSS",
              "private", "files", "anon", "threads", "polls", "program");
  for (const auto& r : results) {
    if (!r.ok) {
      std::printf("%-75s %s\n", "(no figures)", r.program.c_str());
      continue;
    }
    std::printf("%-8.3f %-9.2f %-9.2f %-9.2f %-9.2f %-9.2f %-9.2f %-8lld %-6lld %s\n", r.cpuPercent, r.rss / mib,
                r.rssMax / mib, r.pss / mib, r.priv / mib, r.file / mib, r.anon / mib, r.threads, r.polls,
                r.program.c_str());
  }
  std::printf("(memory in MiB; RSS is top's RES; cpu%% is the share of one core)\n");
  return 0;
}
