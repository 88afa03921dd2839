// The live refresh cycle: every few minutes, or at once when woken, collects weather, alerts,
// radar and news for the configured place and writes live.xml into the link folder.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "core/config.h"
#include "base/error.h"
#include "core/image.h"
#include "core/state.h"
#include "live/live.h"
#include "live/weather.h"
#include "platform/clock.h"

namespace tl {

// Weather from the hub: fills now, forecast, hourly, alerts and (when it has one) the radar of
// the document, with radar frames in the given link folder.
using HubWeatherFn = std::function<Error(Live& live, const std::filesystem::path& linkDir, const Config& cfg)>;

// What the refresh cycle works with.
struct LiveDeps {
  State& state;
  LiveRecord& live;  // where each run puts its document
  WeatherSource& weather;
  const TimeSource& clock;
  // The hub's weather and whether the hub offers it now; while either is unset the weather
  // service is always asked.
  HubWeatherFn hubWeather;
  std::function<bool()> hubHasWeather;
  DecodeSlots* decodes = nullptr;  // the program's decode turns (none: no waiting)
};

// The refresh task: one run at once, then one every Config.minutes or when the State's wake-up
// is posted; returns once stop is true after a run or a wake.
void loopUntil(const LiveDeps& d, const std::atomic<bool>& stop);
// One refresh.
void runOnce(const LiveDeps& d);
// The short text of the "updated" log line, for example "72°F Sunny, 1 alert(s), 12 headlines".
std::string summary(const Live& l);

}  // namespace tl
