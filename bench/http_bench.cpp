// Sequential exchanges with one server, as the hub poll makes them: on one kept-alive connection,
// over TLS with the session kept, and, for comparison, with a new connection every time.
#include <benchmark/benchmark.h>

#include "core/http.h"
#include "support/fake_server.h"

namespace {

using tl::test::FakeServer;
using tl::test::Reply;

void run(benchmark::State& state, FakeServer& srv, const std::string& path) {
  tl::HttpRequest req;
  req.url = srv.url() + path;
  req.caFile = srv.caFile();
  auto before = tl::httpCounters();
  for (auto _ : state) {
    auto res = tl::httpDo(req);
    if (!res || res->status != 200) {
      state.SkipWithError(res ? "unexpected status" : res.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  auto after = tl::httpCounters();
  state.counters["req/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["connections"] = double(after.connections - before.connections);
  state.counters["handshakes"] = double(after.tlsHandshakes - before.tlsHandshakes);
  state.counters["resumed"] = double(after.tlsResumed - before.tlsResumed);
}

Reply poll() {
  Reply r;
  r.body = R"({"rev":42,"pokes":[]})";
  return r;
}

void BM_KeptAlive(benchmark::State& state) {
  FakeServer srv;
  srv.on("GET", "/api/poll", poll());
  run(state, srv, "/api/poll");
}
BENCHMARK(BM_KeptAlive)->UseRealTime();

void BM_KeptAliveTls(benchmark::State& state) {
  FakeServer srv(FakeServer::Tls);
  srv.on("GET", "/api/poll", poll());
  run(state, srv, "/api/poll");
}
BENCHMARK(BM_KeptAliveTls)->UseRealTime();

void BM_NewConnectionEachTime(benchmark::State& state) {
  FakeServer srv;
  Reply r = poll();
  r.headers = {{"Connection", "close"}};
  srv.on("GET", "/api/poll", r);
  run(state, srv, "/api/poll");
}
BENCHMARK(BM_NewConnectionEachTime)->UseRealTime();

void BM_NewConnectionEachTimeTls(benchmark::State& state) {
  FakeServer srv(FakeServer::Tls);
  Reply r = poll();
  r.headers = {{"Connection", "close"}};
  srv.on("GET", "/api/poll", r);
  run(state, srv, "/api/poll");
}
BENCHMARK(BM_NewConnectionEachTimeTls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
