// Client of the National Weather Service API: the shared plain GET, the points look-up with its
// one-entry cache, the current observation, the forecasts, the active alerts and the helpers that
// turn the service's units and texts into what the phone shows.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "base/error.h"
#include "core/http.h"
#include "core/json.h"
#include "base/mutex.h"

namespace tl {

struct Live;  // live/live.h

// The current observation. Optional numbers are absent when the station gave no value.
struct Now {
  std::optional<double> tempC;
  std::string text;
  std::optional<double> windKmh;
  std::string windDir;
  std::optional<double> humidity;
  std::string kind;
  std::string station;
  std::string observed;
  std::optional<double> pressureHpa;
  std::optional<double> visibilityKm;
  std::optional<double> gustKmh;
  std::optional<double> dewC;
  bool operator==(const Now&) const = default;
};

// One forecast period.
struct Period {
  std::string name;
  double tempC = 0;
  bool isDay = false;
  std::string text;
  std::string detail;
  int pop = 0;
  std::string wind;
  std::string kind;
  bool operator==(const Period&) const = default;
};

// One hourly period.
struct Hour {
  std::string start;
  double tempC = 0;
  bool isDay = false;
  std::string text;
  int pop = 0;
  std::string wind;
  std::string kind;
  bool operator==(const Hour&) const = default;
};

// One active alert.
struct Alert {
  std::string id, event, headline, severity, expires, text;
  bool operator==(const Alert&) const = default;
};

// The parts of the points answer that are read.
struct PointsResp {
  std::string forecast;
  std::string forecastHourly;
  std::string observationStations;
  std::string radarStation;
  std::string city;
  std::string state;
};

// get(url, "application/geo+json") decoded as JSON.
Result<json> getJSON(const std::string& url);

// The weather and radar services' addresses and the one-entry cache of the place look-up.
class WeatherSource {
 public:
  WeatherSource(std::string nwsBase, std::string radarBase)
      : nwsBase_(std::move(nwsBase)), radarBase_(std::move(radarBase)) {}
  const std::string& nwsBase() const { return nwsBase_; }
  const std::string& radarBase() const { return radarBase_; }

  // The points answer for a place, from the one-entry cache when the coordinates (four
  // decimals) match the last successful look-up.
  Result<PointsResp> points(double lat, double lon) TL_EXCLUDES(mu_);
  // Forgets the cached place, so the next look-up asks the service again (the settings save
  // calls this when latitude or longitude change).
  void resetPointsCache() TL_EXCLUDES(mu_);

 private:
  const std::string nwsBase_, radarBase_;
  Mutex mu_;
  std::string key_ TL_GUARDED_BY(mu_);
  PointsResp cached_ TL_GUARDED_BY(mu_);
};

// Eight-point compass name of a direction in degrees ("" when absent).
std::string compass(std::optional<double> deg);
// Weather kind of a forecast or observation text (TWISTER ... SUN).
std::string kindOf(std::string_view text);

// Unit helpers: absent in, absent out; units are matched by their ending.
std::optional<double> toC(std::optional<double> v, std::string_view unit);
std::optional<double> toKmh(std::optional<double> v, std::string_view unit);
std::optional<double> obsHpa(std::optional<double> v, std::string_view unit);
std::optional<double> obsKm(std::optional<double> v, std::string_view unit);
// Rounds to one decimal, halves away from zero.
double round1(double v);

// Fills live.now, live.forecast and live.hourly (and live.place when empty).
Error fetchWeather(WeatherSource& ws, Live& live, const Config& cfg);
// Appends up to 24 hourly periods; failures are silent.
void fetchHourly(const std::string& url, Live& live);
// Appends the active alerts of the configured place.
Error fetchAlerts(WeatherSource& ws, Live& live, const Config& cfg);

}  // namespace tl
