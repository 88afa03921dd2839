// The film finder's two costs: streaming a film to disk (throughput and CPU per MiB, through the
// .part file, watchdogs on) and a search with its 12 thumbnails fetched side by side.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/state.h"
#include "media/fetch.h"
#include "media/films.h"
#include "support/fake_hub.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tl::test::FakeServer;
using tl::test::Reply;

void BM_FetchToFile(benchmark::State& state) {
  const int64_t size = state.range(0) << 20;
  FakeServer srv;
  Reply r;
  r.contentType = "video/ogg";
  r.body.assign(size_t(size), 'f');
  srv.on("GET", "/film.ogv", r);
  tl::test::TempDir tmp;
  int64_t reports = 0;
  for (auto _ : state) {
    tl::Error err = tl::fetchToFile(srv.url() + "/film.ogv", tmp / "film.ogv", size, [&](double) { ++reports; });
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["progress calls"] = benchmark::Counter(double(reports), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FetchToFile)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchWithThumbnails(benchmark::State& state) {
  FakeServer srv;
  tl::json docs = tl::json::array();
  for (int i = 0; i < 30; ++i) docs.push_back({{"identifier", "film_" + std::to_string(i)}, {"title", "Film"}, {"year", 1950}});
  srv.on("GET", "/advancedsearch.php", tl::test::reply(200, tl::json({{"response", {{"docs", docs}}}}).dump()));
  Reply thumb = tl::test::reply(200, tl::test::tinyPNG(180, 135), "image/png");
  thumb.delay = std::chrono::milliseconds(state.range(0));  // the archive's answer time
  srv.onPrefix("GET", "/services/img/", [thumb](const tl::test::Received&) { return thumb; });
  tl::test::TempDir tmp;
  tl::State st;
  tl::FilmTargets targets;
  tl::FilmDeps deps{srv.url(), st, targets, [](const tl::Download&) {}};
  tl::Config cfg;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(tmp / "link" / "thumbs");
    state.ResumeTiming();
    auto items = tl::videoSearch(deps, tmp / "link", "film", cfg);
    if (!items || items->size() != 12) {
      state.SkipWithError("search failed");
      break;
    }
  }
}
BENCHMARK(BM_SearchWithThumbnails)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
