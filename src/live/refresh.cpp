#include "live/refresh.h"

#include <algorithm>
#include <exception>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/ranges.h>

#include "core/workers.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/state.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr size_t kItemsPerFeed = 8;

// Runs one section when its switch is on; a failure is noted in the document and logged, and
// whatever the fetch filled before it failed stays.
void step(State& st, Live& live, const char* name, bool on, const std::function<Error()>& fetch) {
  if (!on) return;
  if (Error e = fetch()) {
    live.errors.push_back(std::string(name) + ": " + e.message());
    st.logf("{} failed: {}", name, e);
  }
}

// Weather, alerts and radar from the hub when it offers them; false when the service must be
// asked instead.
bool hubWeatherInto(const LiveDeps& d, Live& live, const fs::path& out, const Config& cfg) {
  if (!cfg.weather || !d.hubWeather || !d.hubHasWeather || !d.hubHasWeather()) return false;
  Live got = live;  // a failed call leaves nothing behind
  if (d.hubWeather(got, out, cfg)) return false;
  live = std::move(got);
  d.state.logf("weather from {}", hubURL(cfg));
  return true;
}

void news(State& st, Live& live, const Config& cfg) {
  if (!cfg.news) return;
  for (const auto& entry : cfg.feeds) {
    std::string url = trimSpace(entry);
    if (url.empty()) continue;
    auto items = fetchFeed(url);
    if (!items) {
      live.errors.push_back("news: " + items.error().message());
      st.logf("news feed failed: {}", items.error());
      continue;
    }
    const size_t n = std::min(items->size(), kItemsPerFeed);
    live.news.insert(live.news.end(), items->begin(), items->begin() + ptrdiff_t(n));
  }
}

// Sections this run could not get are taken from the last document written.
void carryOver(LiveRecord& record, Live& live, const Config& cfg) {
  std::shared_ptr<const Live> prev = record.current();
  if (!prev) return;
  if (cfg.weather && !live.now) live.now = prev->now;
  if (cfg.weather && live.forecast.empty()) live.forecast = prev->forecast;
  if (cfg.radar && !live.radar) live.radar = prev->radar;
  if (cfg.news && live.news.empty()) live.news = prev->news;
}

}  // namespace

std::string summary(const Live& l) {
  std::vector<std::string> parts;
  if (l.now && l.now->tempC) parts.push_back(fmt::format("{:.0f}°F {}", *l.now->tempC * 9 / 5 + 32, l.now->text));
  if (!l.alerts.empty()) parts.push_back(fmt::format("{} alert(s)", l.alerts.size()));
  if (l.radar) parts.push_back(fmt::format("radar {} ({} frames)", l.radar->station, l.radar->frames.size()));
  if (!l.news.empty()) parts.push_back(fmt::format("{} headlines", l.news.size()));
  return fmt::format("{}", fmt::join(parts, ", "));
}

void runOnce(const LiveDeps& d) {
  State& st = d.state;
  Config cfg;
  {
    Lock l(st.mu);
    cfg = st.cfg;
    st.running = true;
  }
  struct NotRunning {
    State& st;
    ~NotRunning() {
      Lock l(st.mu);
      st.running = false;
    }
  } notRunning{st};

  GameFolder game = findGameFolder(cfg, st.folders);
  {
    Lock l(st.mu);
    st.game = pathToUTF8(game.path);
    st.gameOK = game.found;
  }
  if (!game.found) {
    st.logf("Farming Simulator 25 folder not found - set it in Settings");
    return;
  }
  migrateModFolderOnce(st, game.path);
  const fs::path out = linkFolder(game.path);
  if (Error e = makeDirs(out)) {
    st.logf("cannot write to {}: {}", pathToUTF8(out), e);
    return;
  }

  const TimePoint start = d.clock.wallNow();
  Live live;
  live.version = 1;
  live.updated = localDateTime(start).substr(0, 16);
  live.epoch = unixSeconds(start);
  live.every = cfg.minutes;
  live.place = cfg.place;
  live.lat = cfg.lat;
  live.lon = cfg.lon;

  if (!hubWeatherInto(d, live, out, cfg)) {
    step(st, live, "weather", cfg.weather, [&] { return fetchWeather(d.weather, live, cfg); });
    step(st, live, "alerts", cfg.alerts, [&] { return fetchAlerts(d.weather, live, cfg); });
    step(st, live, "radar", cfg.radar, [&] { return fetchRadar(d.weather, live, out, cfg, d.decodes); });
  }
  news(st, live, cfg);
  carryOver(d.live, live, cfg);

  if (Error e = writeXMLFile(out / "live.xml", liveToXML(live), WriteKind::Replaced)) {
    st.logf("cannot write live.xml: {}", e);
    return;
  }
  cleanupRadar(out, live.radar, SystemTime());
  d.live.set(std::make_shared<const Live>(live));
  {
    Lock l(st.mu);
    st.lastRun = start;
  }
  std::string problems = live.errors.empty() ? "" : fmt::format(" ({} problem(s))", live.errors.size());
  st.logf("updated {}: {}{}", live.place, summary(live), problems);
}

void loopUntil(const LiveDeps& d, const std::atomic<bool>& stop) {
  State& st = d.state;
  while (!stop.load()) {
    runGuarded([&] { runOnce(d); }, [&](const std::string& what) { st.logf("live: {}", what); });
    if (stop.load()) return;
    int minutes;
    {
      Lock l(st.mu);
      minutes = std::max(st.cfg.minutes, 5);
      st.nextRun = d.clock.wallNow() + std::chrono::minutes(minutes);
    }
    // A wake posted during the run is still pending here, so it starts the next run at once.
    st.wake.waitFor(d.clock, std::chrono::minutes(minutes));
  }
}

}  // namespace tl
