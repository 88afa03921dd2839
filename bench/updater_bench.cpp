// The release transfer: one fetchPart of a 24 MiB file from a local server, with the 6 MiB/s
// limit and without it, reporting the rate reached and the CPU it took. Hashing the finished
// file is measured apart.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "updater/download.h"

namespace {

namespace fs = std::filesystem;
using tl::test::FakeServer;
using tl::test::Received;

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u) >> 11);
  return s;
}

void transfer(benchmark::State& state, int64_t limit) {
  FakeServer srv;
  const std::string file = bytes(24u << 20);
  srv.on("GET", "/f", [&file](const Received& r) { return tl::test::rangeReply(r, file); });
  tl::test::TempDir tmp;
  tl::UpdHTTP http;
  tl::TransferLimits limits;
  limits.bytesPerSecond = limit;
  tl::Transfer t{http, limits, nullptr};
  double seconds = 0;
  int64_t total = 0;
  for (auto _ : state) {
    fs::remove(tmp / "part");
    auto start = std::chrono::steady_clock::now();
    auto r = tl::fetchPart(t, srv.url() + "/f", tmp / "part", int64_t(file.size()), nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.err) {
      state.SkipWithError(r.err.message().c_str());
      break;
    }
    total += r.have;
  }
  state.counters["MiB/s"] = seconds > 0 ? double(total) / seconds / double(1 << 20) : 0;
}

void BM_FetchPartThrottled(benchmark::State& state) { transfer(state, 6291456); }
void BM_FetchPartUnthrottled(benchmark::State& state) { transfer(state, 0); }

void BM_FileSHA256(benchmark::State& state) {
  tl::test::TempDir tmp;
  auto p = tmp.write("f", bytes(24u << 20));
  for (auto _ : state) {
    auto h = tl::fileSHA256(p);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (24 << 20));
}

BENCHMARK(BM_FetchPartThrottled)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FetchPartUnthrottled)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FileSHA256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
