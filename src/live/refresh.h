// The live refresh cycle: every few minutes, or at once when woken, collects weather, alerts,
// radar and news for the configured place and writes live.xml into the link folder.
#pragma once
#include <atomic>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/error.h"
#include "live/live.h"

namespace tl {

// Weather from the hub: fills now, forecast, hourly, alerts and (when it has one) the radar of
// the document, with radar frames in the given link folder. The hub client registers it at
// start-up; until then the weather service is always asked.
using HubWeatherFn = Error (*)(Live& live, const std::filesystem::path& linkDir, const Config& cfg);
void setHubWeather(HubWeatherFn fn);

// The refresh task: one run at once, then one every Config.minutes or when S.wake is posted.
// Never returns.
void loop();
// The same, returning once stop is true after a run or a wake (for tests).
void loopUntil(const std::atomic<bool>& stop);
// One refresh.
void runOnce();
// The short text of the "updated" log line, for example "72°F Sunny, 1 alert(s), 12 headlines".
std::string summary(const Live& l);

}  // namespace tl
