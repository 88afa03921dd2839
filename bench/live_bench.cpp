// Live data figures: CPU time to compose and write the radar frames of a 10-frame loop, and one
// whole refresh (weather, alerts, radar loop, two feeds, live.xml) against local fake services.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../tests/live/gif_writer.h"
#include "core/env.h"
#include "core/folders.h"
#include "core/gif.h"
#include "core/image.h"
#include "core/png.h"
#include "core/state.h"
#include "live/radar.h"
#include "live/weather.h"
#include "app/program.h"
#include "live/refresh.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A radar-like loop at the size of a site picture (600x550): a full first frame (the map), then
// nine frames that repaint most of the screen with echoes over a transparent background.
std::string radarLoop() {
  std::vector<std::array<uint8_t, 3>> pal(16);
  for (int i = 0; i < 16; ++i) pal[size_t(i)] = {uint8_t(i * 15), uint8_t(255 - i * 12), uint8_t(i * 7)};
  std::vector<tl::test::GifFrame> frames;
  const int W = 600, H = 550;
  for (int f = 0; f < 10; ++f) {
    tl::test::GifFrame fr;
    fr.left = f ? 10 : 0, fr.top = f ? 20 : 0;
    fr.width = f ? W - 20 : W, fr.height = f ? H - 40 : H;
    fr.disposal = 1;
    fr.transparent = f ? 0 : -1;
    fr.pixels.resize(size_t(fr.width) * fr.height);
    for (int y = 0; y < fr.height; ++y)
      for (int x = 0; x < fr.width; ++x) {
        // Blobs of echo moving right frame by frame; elsewhere the base map or transparency.
        int cx = (x + f * 13) / 40, cy = y / 40;
        bool echo = ((cx * 7 + cy * 3) % 5) == 0;
        fr.pixels[size_t(y) * fr.width + x] =
            echo ? uint8_t(1 + (x / 7 + y / 11) % 15) : (f ? 0 : uint8_t(1 + ((x / 50 + y / 50) % 3)));
      }
    frames.push_back(std::move(fr));
  }
  return tl::test::makeGif(W, H, pal, frames);
}

void BM_RadarFramesCompose(benchmark::State& st) {
  const std::string gif = radarLoop();
  for (auto _ : st) {
    auto frames = tl::gifFrames(gif, tl::kRadarFrames);
    benchmark::DoNotOptimize(frames);
  }
  st.counters["gif_bytes"] = double(gif.size());
}
BENCHMARK(BM_RadarFramesCompose)->Unit(benchmark::kMillisecond);

void BM_RadarFramesComposeAndWrite(benchmark::State& st) {
  const std::string gif = radarLoop();
  fs::path dir = fs::temp_directory_path() / "tl-live-bench-frames";
  fs::create_directories(dir);
  for (auto _ : st) {
    auto frames = tl::gifFrames(gif, tl::kRadarFrames);
    for (size_t i = 0; i < frames->size(); ++i)
      if (auto e = tl::writePNG(dir / ("radar_000000_" + std::to_string(i) + ".png"), (*frames)[i], tl::WriteKind::Replaced))
        st.SkipWithError(e.message().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RadarFramesComposeAndWrite)->Unit(benchmark::kMillisecond);

// Local stand-ins for the weather service, the radar server and two feeds.
class FakeServices {
 public:
  FakeServices() {
    const fs::path fx = TL_FIXTURES;
    port_ = srv_.bind_to_any_port("127.0.0.1");
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    auto nws = [&](const char* name) {
      std::string s = slurp(fx / "nws" / name);
      for (size_t p; (p = s.find("https://api.weather.gov")) != std::string::npos;) s.replace(p, 23, base);
      return s;
    };
    serve("/points/41.2120,-96.6230", nws("points_41.212_-96.623_wahoo_ne.json"), "application/geo+json");
    serve("/gridpoints/OAX/59,58/stations", nws("stations_oax_59_58.json"), "application/geo+json");
    serve("/stations/KAHQ/observations/latest", nws("observation_latest_kfll.json"), "application/geo+json");
    serve("/gridpoints/OAX/59,58/forecast", nws("forecast_oax_59_58.json"), "application/geo+json");
    serve("/gridpoints/OAX/59,58/forecast/hourly", nws("forecast_hourly_oax_59_58.json"), "application/geo+json");
    serve("/alerts/active", nws("alerts_active_flood_watch_two_features.json"), "application/geo+json");
    serve("/ridge/standard/KOAX_loop.gif", radarLoop(), "image/gif");
    serve("/feed/a", slurp(fx / "feeds" / "rssparser_itunes-missing-image.rss"), "application/rss+xml");
    serve("/feed/b", slurp(fx / "feeds" / "usda_fsis_recalls.rss"), "application/rss+xml");
    srv_.set_tcp_nodelay(true);
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    url = base;
  }
  ~FakeServices() {
    srv_.stop();
    th_.join();
  }
  std::string url;

 private:
  void serve(const std::string& path, std::string body, const char* type) {
    srv_.Get(path, [body = std::move(body), type](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, type);
    });
  }
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

void BM_WholeRefresh(benchmark::State& st) {
  FakeServices fake;
  tl::Services services;
  services.nwsBase = fake.url;
  services.radarBase = fake.url + "/ridge/standard/";
  fs::path game = fs::temp_directory_path() / "tl-live-bench-game";
  tl::Folders folders;
  folders.settings = game / "settings";
  tl::Program prog(services, folders);
  tl::State& S = prog.state();
  fs::create_directories(game);
  S.file.open(game / "bench.log");
  tl::Config cfg;
  cfg.gameFolder = game.string();
  cfg.lat = 41.212;
  cfg.lon = -96.623;
  cfg.feeds = {fake.url + "/feed/a", fake.url + "/feed/b"};
  {
    tl::Lock l(S.mu);
    S.cfg = cfg;
  }
  tl::runOnce(prog.liveDeps());  // warms the points cache and the connections, as in a running program
  for (auto _ : st) tl::runOnce(prog.liveDeps());
  if (auto live = prog.live().current(); !live)
    st.SkipWithError("no live document");
  else if (!live->errors.empty())
    st.SkipWithError(live->errors[0].c_str());
  fs::remove_all(game);
}
BENCHMARK(BM_WholeRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
