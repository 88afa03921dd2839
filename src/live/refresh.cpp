#include "live/refresh.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/ranges.h>

#include "core/files.h"
#include "core/folders.h"
#include "core/state.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "hub/client.h"
#include "hub/status.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

std::atomic<HubWeatherFn> hubWeatherFn{nullptr};

constexpr size_t kItemsPerFeed = 8;

// Runs one section when its switch is on; a failure is noted in the document and logged, and
// whatever the fetch filled before it failed stays.
void step(Live& live, const char* name, bool on, const std::function<Error()>& fetch) {
  if (!on) return;
  if (Error e = fetch()) {
    live.errors.push_back(std::string(name) + ": " + e.message());
    S.logf("{} failed: {}", name, e);
  }
}

// Weather, alerts and radar from the hub when it offers them; false when the service must be
// asked instead.
bool hubWeatherInto(Live& live, const fs::path& out, const Config& cfg) {
  HubWeatherFn fn = hubWeatherFn.load();
  if (!cfg.weather || !fn || !hubFeature("weather")) return false;
  Live got = live;  // a failed call leaves nothing behind
  if (fn(got, out, cfg)) return false;
  live = std::move(got);
  S.logf("weather from {}", hubURL(cfg));
  return true;
}

void news(Live& live, const Config& cfg) {
  if (!cfg.news) return;
  for (const auto& entry : cfg.feeds) {
    std::string url = trimSpace(entry);
    if (url.empty()) continue;
    auto items = fetchFeed(url);
    if (!items) {
      live.errors.push_back("news: " + items.error().message());
      S.logf("news feed failed: {}", items.error());
      continue;
    }
    const size_t n = std::min(items->size(), kItemsPerFeed);
    live.news.insert(live.news.end(), items->begin(), items->begin() + ptrdiff_t(n));
  }
}

// Sections this run could not get are taken from the last document written.
void carryOver(Live& live, const Config& cfg) {
  std::shared_ptr<const Live> prev;
  {
    std::lock_guard<std::mutex> l(S.mu);
    prev = S.live;
  }
  if (!prev) return;
  if (cfg.weather && !live.now) live.now = prev->now;
  if (cfg.weather && live.forecast.empty()) live.forecast = prev->forecast;
  if (cfg.radar && !live.radar) live.radar = prev->radar;
  if (cfg.news && live.news.empty()) live.news = prev->news;
}

}  // namespace

void setHubWeather(HubWeatherFn fn) { hubWeatherFn.store(fn); }

std::string summary(const Live& l) {
  std::vector<std::string> parts;
  if (l.now && l.now->tempC) parts.push_back(fmt::format("{:.0f}°F {}", *l.now->tempC * 9 / 5 + 32, l.now->text));
  if (!l.alerts.empty()) parts.push_back(fmt::format("{} alert(s)", l.alerts.size()));
  if (l.radar) parts.push_back(fmt::format("radar {} ({} frames)", l.radar->station, l.radar->frames.size()));
  if (!l.news.empty()) parts.push_back(fmt::format("{} headlines", l.news.size()));
  return fmt::format("{}", fmt::join(parts, ", "));
}

void runOnce() {
  Config cfg;
  {
    std::lock_guard<std::mutex> l(S.mu);
    cfg = S.cfg;
    S.running = true;
  }
  struct NotRunning {
    ~NotRunning() {
      std::lock_guard<std::mutex> l(S.mu);
      S.running = false;
    }
  } notRunning;

  GameFolder game = findGameFolder(cfg);
  {
    std::lock_guard<std::mutex> l(S.mu);
    S.game = pathToUTF8(game.path);
    S.gameOK = game.found;
  }
  if (!game.found) {
    S.logf("Farming Simulator 25 folder not found - set it in Settings");
    return;
  }
  const fs::path out = linkFolder(game.path);
  if (Error e = makeDirs(out)) {
    S.logf("cannot write to {}: {}", pathToUTF8(out), e);
    return;
  }

  const TimePoint start = Clock::now();
  Live live;
  live.version = 1;
  live.updated = localDateTime(start).substr(0, 16);
  live.epoch = unixSeconds(start);
  live.every = cfg.minutes;
  live.place = cfg.place;
  live.lat = cfg.lat;
  live.lon = cfg.lon;

  if (!hubWeatherInto(live, out, cfg)) {
    step(live, "weather", cfg.weather, [&] { return fetchWeather(live, cfg); });
    step(live, "alerts", cfg.alerts, [&] { return fetchAlerts(live, cfg); });
    step(live, "radar", cfg.radar, [&] { return fetchRadar(live, out, cfg); });
  }
  news(live, cfg);
  carryOver(live, cfg);

  if (Error e = writeXMLFile(out / "live.xml", liveToXML(live))) {
    S.logf("cannot write live.xml: {}", e);
    return;
  }
  cleanupRadar(out, live.radar, SystemTime());
  auto doc = std::make_shared<const Live>(live);
  {
    std::lock_guard<std::mutex> l(S.mu);
    S.live = doc;
    S.lastRun = start;
  }
  std::string problems = live.errors.empty() ? "" : fmt::format(" ({} problem(s))", live.errors.size());
  S.logf("updated {}: {}{}", live.place, summary(live), problems);
}

void loopUntil(const std::atomic<bool>& stop) {
  for (;;) {
    runOnce();
    if (stop.load()) return;
    int minutes;
    {
      std::lock_guard<std::mutex> l(S.mu);
      minutes = std::max(S.cfg.minutes, 5);
      S.nextRun = Clock::now() + std::chrono::minutes(minutes);
    }
    // A wake posted during the run is still pending here, so it starts the next run at once.
    S.wake.waitFor(std::chrono::minutes(minutes));
    if (stop.load()) return;
  }
}

void loop() {
  static const std::atomic<bool> never{false};
  loopUntil(never);
}

}  // namespace tl
