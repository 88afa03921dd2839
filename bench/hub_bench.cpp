// The hub loop's cost while it only keeps in step: the real loop polls a local fake hub for a
// while (120 s by default; TL_HUB_BENCH_SECONDS changes it), once over plain HTTP and once over
// TLS with a self-signed certificate. Figures: new TCP connections, TLS handshakes (full and
// resumed), requests, polls and syncs the hub saw, and the loop thread's CPU time. The goal is
// one connection (and one full handshake) for the whole run, not one per poll.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/config.h"
#include "core/http.h"
#include "core/state.h"
#include "hub/client.h"
#include "hub/runs.h"
#include "hub/status.h"
#include "hub/sync.h"
#include "app/program.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tl::test::FakeHub;
using tl::test::FakeServer;

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::chrono::seconds runLength() {
  const char* v = std::getenv("TL_HUB_BENCH_SECONDS");
  int s = v ? std::atoi(v) : 0;
  return std::chrono::seconds(s > 0 ? s : 120);
}

void pollFor(benchmark::State& state, FakeServer::Transport transport) {
  tl::test::TempDir tmp;
  FakeHub fake(transport);
  std::filesystem::create_directories(tmp / "game");
  tl::Services services;
  services.hubCAFile = fake.server().caFile();
  tl::Program prog(services, tl::test::foldersUnder(tmp.path()));
  {
    tl::Lock l(prog.state().mu);
    prog.state().cfg = tl::Config{};
    prog.state().cfg.hubURL = fake.url();
    prog.state().game = (tmp / "game").string();
    prog.state().gameOK = true;
  }

  for (auto _ : state) {
    auto before = tl::httpCounters();
    double cpu0 = threadCPUSeconds();
    tl::HubLoop loop{prog.hubDeps()};
    auto end = std::chrono::steady_clock::now() + runLength();
    while (std::chrono::steady_clock::now() < end) {
      loop.step();
      prog.hub().wake.waitFor(prog.clock(), 1s);
    }
    double cpu = threadCPUSeconds() - cpu0;
    auto after = tl::httpCounters();
    state.counters["connections"] = double(after.connections - before.connections);
    state.counters["requests"] = double(after.requests - before.requests);
    state.counters["tls_full"] = double(after.tlsHandshakes - before.tlsHandshakes);
    state.counters["tls_resumed"] = double(after.tlsResumed - before.tlsResumed);
    state.counters["polls"] = double(fake.to("/api/poll").size());
    state.counters["syncs"] = double(fake.to("/api/sync").size());
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["server_conns"] = double(fake.server().connections());
  }
}

void BM_HubPollPlain(benchmark::State& state) { pollFor(state, FakeServer::Plain); }
void BM_HubPollTLS(benchmark::State& state) { pollFor(state, FakeServer::Tls); }

BENCHMARK(BM_HubPollPlain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HubPollTLS)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
