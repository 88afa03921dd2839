// Weather service client: unit helpers, kinds, the points cache, observation, forecasts, alerts.
#include "live/weather.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/env.h"
#include "core/http.h"
#include "live/live.h"
#include "live/fake_services.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using test::FakeServer;
using test::answer;
using test::Reply;

TEST(WeatherUnits, ConversionsAndRounding) {
  struct Case {
    const char* what;
    std::optional<double> (*fn)(std::optional<double>, std::string_view);
    std::optional<double> in;
    const char* unit;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"C from F", toC, 50, "wmoUnit:degF", 10},
      {"C from old F prefix", toC, 212, "unit:degF", 100},
      {"C stays C, unrounded", toC, 22.83, "wmoUnit:degC", 22.83},
      {"C absent", toC, std::nullopt, "wmoUnit:degF", std::nullopt},
      {"km/h from m/s", toKmh, 5, "wmoUnit:m_s-1", 18},
      {"km/h stays", toKmh, 18, "wmoUnit:km_h-1", 18},
      {"km/h absent", toKmh, std::nullopt, "wmoUnit:m_s-1", std::nullopt},
      {"hPa from Pa", obsHpa, 101325, "wmoUnit:Pa", 1013.3},
      {"hPa other unit only rounded", obsHpa, 1013.26, "wmoUnit:hPa", 1013.3},
      {"hPa absent", obsHpa, std::nullopt, "wmoUnit:Pa", std::nullopt},
      {"km from m", obsKm, 16090, "wmoUnit:m", 16.1},
      {"km from old m prefix", obsKm, 16090, "unit:m", 16.1},
      {"km unit km only rounded", obsKm, 16.09, "wmoUnit:km", 16.1},
      {"km negative rounds away from zero", obsKm, -0.25, "wmoUnit:km", -0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.fn(c.in, c.unit);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9);
    }
  }
}

TEST(WeatherUnits, Compass) {
  struct Case {
    std::optional<double> deg;
    const char* want;
  };
  const Case cases[] = {{0, "N"},    {22.4, "N"},   {22.5, "NE"},  {90, "E"},           {180, "S"},
                        {225, "SW"}, {337.4, "NW"}, {337.5, "N"},  {359, "N"},          {360, "N"},
                        {-45, "NW"}, {720, "N"},    {std::nullopt, ""}, {std::nan(""), ""}};
  for (const auto& c : cases)
    EXPECT_EQ(compass(c.deg), c.want) << (c.deg ? std::to_string(*c.deg) : "absent");
}

TEST(WeatherUnits, KindOfFollowsTheRowOrder) {
  struct Case {
    const char* text;
    const char* kind;
  };
  const Case cases[] = {
      {"Tornado Warning", "TWISTER"},
      {"Funnel Cloud", "TWISTER"},
      {"Slight Chance Showers And Thunderstorms", "THUNDER"},
      {"Chance T-storms", "THUNDER"},
      {"Hail", "HAIL"},
      {"Chance Rain And Snow", "SNOW"},
      {"Isolated Rain And Snow Showers", "SNOW"},
      {"Freezing Drizzle And Sleet", "SNOW"},
      {"Flurries", "SNOW"},
      {"Isolated Showers", "RAIN"},
      {"Light Drizzle", "RAIN"},
      {"Patchy Fog", "FOG"},
      {"Areas Of Smoke", "FOG"},
      {"Partly Cloudy", "PARTIALLY_CLOUDY"},
      {"Mostly Sunny", "PARTIALLY_CLOUDY"},
      {"A Few Clouds", "PARTIALLY_CLOUDY"},
      {"Mostly Cloudy", "CLOUDY"},
      {"Overcast", "CLOUDY"},
      {"Clear", "SUN"},
      {"Sunny", "SUN"},
      {"", "SUN"},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.text), c.kind) << c.text;
}

// A fake weather service serving the stored answers for the farm-country point near Wahoo, NE.
class WeatherService : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.place = "";
    cfg.lat = 41.212;
    cfg.lon = -96.623;
    routes();
  }
  void routes() {
    ws.resetPointsCache();
    srv.on("GET", "/points/41.2120,-96.6230", geo(nws("points_41.212_-96.623_wahoo_ne.json")));
    srv.on("GET", "/gridpoints/OAX/59,58/stations", geo(nws("stations_oax_59_58.json")));
    srv.on("GET", "/gridpoints/OAX/59,58/forecast", geo(nws("forecast_oax_59_58.json")));
    srv.on("GET", "/gridpoints/OAX/59,58/forecast/hourly", geo(nws("forecast_hourly_oax_59_58.json")));
    // The first station reports nothing, the second fails, the third answers.
    srv.on("GET", "/stations/KAHQ/observations/latest", geo(firstFeature("observations_all_null.json")));
    srv.on("GET", "/stations/KFET/observations/latest", answer(500, "oops", "text/plain"));
    srv.on("GET", "/stations/KMLE/observations/latest", geo(nws("observation_latest_kfll.json")));
  }

  std::string nws(const std::string& name) { return test::nwsFixture(name, srv.url()); }
  // The latest-observation answer is one feature of an observation list.
  std::string firstFeature(const std::string& name) {
    auto j = parseJSON(nws(name));
    return j ? (*j)["features"][0].dump() : "";
  }
  static Reply geo(std::string body) { return test::geoJSON(std::move(body)); }

  FakeServer srv;
  Config cfg;
  WeatherSource ws{srv.url(), srv.url() + "/ridge/standard/"};
};

TEST_F(WeatherService, FillsNowForecastAndHourlyFromRealAnswers) {
  Live live;
  Error e = fetchWeather(ws, live, cfg);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(live.place, "Wahoo, NE");

  ASSERT_TRUE(live.now);
  const Now& n = *live.now;
  EXPECT_EQ(n.station, "Omaha, Millard Airport");  // the name from the list, not the identifier
  EXPECT_EQ(n.text, "Mostly Cloudy");
  EXPECT_EQ(n.kind, "CLOUDY");
  EXPECT_EQ(n.observed, "2022-03-02T23:53:00+00:00");
  EXPECT_NEAR(*n.tempC, 22.8, 1e-9);
  EXPECT_NEAR(*n.windKmh, 7.56, 1e-9);
  EXPECT_EQ(n.windDir, "N");
  ASSERT_TRUE(n.humidity);
  EXPECT_NEAR(*n.humidity, 75.77, 0.01);
  EXPECT_EQ(*n.pressureHpa, 1018.6);
  EXPECT_EQ(*n.visibilityKm, 16.1);
  EXPECT_FALSE(n.gustKmh);
  EXPECT_NEAR(*n.dewC, 18.3, 1e-9);

  ASSERT_EQ(live.forecast.size(), 8u);  // of 14
  const Period& p = live.forecast[0];
  EXPECT_EQ(p.name, "Tonight");
  EXPECT_EQ(p.tempC, -8.9);  // 16 °F
  EXPECT_FALSE(p.isDay);
  EXPECT_EQ(p.text, "Partly Cloudy");
  EXPECT_EQ(p.kind, "PARTIALLY_CLOUDY");
  EXPECT_EQ(p.pop, 0);  // null in the answer
  EXPECT_EQ(p.wind, "SSE 2 to 6 mph");
  EXPECT_EQ(p.detail, "Partly cloudy, with a low around 16. South southeast wind 2 to 6 mph.");

  ASSERT_EQ(live.hourly.size(), 24u);  // of 156
  EXPECT_EQ(live.hourly[0].start, "date:now:hour 0 hours");
  EXPECT_EQ(live.hourly[0].wind, "NE 3 mph");
  EXPECT_EQ(live.hourly[0].kind, "CLOUDY");

  // Points, stations, three observations, forecast, hourly.
  EXPECT_EQ(srv.received().size(), 7u);
  for (const auto& r : srv.received()) {
    EXPECT_EQ(r.header("user-agent"), kUserAgent);
    EXPECT_EQ(r.header("accept"), "application/geo+json");
  }
}

TEST_F(WeatherService, PlaceSetByTheUserIsKept) {
  Live live;
  live.place = "Home farm";
  ASSERT_FALSE(fetchWeather(ws, live, cfg));
  EXPECT_EQ(live.place, "Home farm");
}

TEST_F(WeatherService, OnlyTheFirstThreeStationsAreTried) {
  srv.on("GET", "/stations/KMLE/observations/latest", answer(404, "", "text/plain"));
  Live live;
  ASSERT_FALSE(fetchWeather(ws, live, cfg));
  EXPECT_FALSE(live.now);
  EXPECT_EQ(live.forecast.size(), 8u);
  for (const auto& r : srv.received()) EXPECT_FALSE(r.path.starts_with("/stations/KLNK")) << r.path;
  EXPECT_EQ(srv.received().size(), 7u);
}

TEST_F(WeatherService, PointsAnswerIsCachedUntilReset) {
  Live a, b, c, d;
  ASSERT_FALSE(fetchWeather(ws, a, cfg));
  ASSERT_FALSE(fetchWeather(ws, b, cfg));
  EXPECT_EQ(srv.count("GET", "/points/41.2120,-96.6230"), 1u);
  ws.resetPointsCache();
  ASSERT_FALSE(fetchWeather(ws, c, cfg));
  EXPECT_EQ(srv.count("GET", "/points/41.2120,-96.6230"), 2u);

  // Another place is looked up; a failed look-up keeps the cached place.
  Config other = cfg;
  other.lat = 35.21;
  other.lon = -99.87;
  EXPECT_TRUE(fetchWeather(ws, d, other));
  EXPECT_EQ(srv.count("GET", "/points/35.2100,-99.8700"), 1u);
  auto p = ws.points(cfg.lat, cfg.lon);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->radarStation, "KOAX");
  EXPECT_EQ(srv.count("GET", "/points/41.2120,-96.6230"), 2u);
}

TEST_F(WeatherService, ForecastFailureKeepsTheObservation) {
  srv.on("GET", "/gridpoints/OAX/59,58/forecast", answer(404, "gone", "text/plain"));
  Live live;
  Error e = fetchWeather(ws, live, cfg);
  EXPECT_EQ(e.message(), srv.url() + "/gridpoints/OAX/59,58/forecast: HTTP 404");
  EXPECT_TRUE(live.now);
  EXPECT_TRUE(live.forecast.empty());
  EXPECT_EQ(srv.count("GET", "/gridpoints/OAX/59,58/forecast/hourly"), 0u);
}

TEST_F(WeatherService, UnreadableAnswersAreErrors) {
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    const char* error;  // part of the message; "" for any
  };
  const Case cases[] = {
      {"points not JSON", "/points/41.2120,-96.6230", "<html>", ""},
      {"points of another shape", "/points/41.2120,-96.6230", R"({"properties":{"forecast":7}})", "forecast"},
      {"forecast periods not a list", "/gridpoints/OAX/59,58/forecast", R"({"properties":{"periods":"x"}})",
       "periods"},
      {"forecast is a list", "/gridpoints/OAX/59,58/forecast", "[1,2]", "the answer"},
      {"period temperature a text", "/gridpoints/OAX/59,58/forecast",
       R"({"properties":{"periods":[{"temperature":"hot"}]}})", "temperature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    routes();
    srv.on("GET", c.path, geo(c.body));
    Live live;
    Error e = fetchWeather(ws, live, cfg);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    EXPECT_TRUE(live.forecast.empty());
  }
}

TEST_F(WeatherService, PeriodRules) {
  std::string longText(401, 'x');
  json periods = json::array({
      {{"name", "Today"}, {"temperature", 71}, {"temperatureUnit", "F"}, {"isDaytime", true},
       {"shortForecast", "Sunny"}, {"detailedForecast", longText},
       {"probabilityOfPrecipitation", {{"unitCode", "wmoUnit:percent"}, {"value", 29.9}}},
       {"windDirection", ""}, {"windSpeed", " 10 mph "}},
      {{"name", "Tonight"}, {"temperature", 21.66}, {"temperatureUnit", "C"}},
      {{"name", "Odd unit"}, {"temperature", 71}, {"temperatureUnit", "f"}},
      {{"name", "Cold"}, {"temperature", -0.05}, {"temperatureUnit", "C"}},
  });
  srv.on("GET", "/gridpoints/OAX/59,58/forecast", geo(json{{"properties", {{"periods", periods}}}}.dump()));
  srv.on("GET", "/gridpoints/OAX/59,58/forecast/hourly", geo(nws("forecast_hourly_si_2periods.json")));
  Live live;
  ASSERT_FALSE(fetchWeather(ws, live, cfg));
  ASSERT_EQ(live.forecast.size(), 4u);
  EXPECT_EQ(live.forecast[0].tempC, 21.7);
  EXPECT_EQ(live.forecast[0].pop, 29);
  EXPECT_EQ(live.forecast[0].wind, "10 mph");
  EXPECT_EQ(live.forecast[0].detail.size(), 399u + std::string("…").size());
  EXPECT_TRUE(live.forecast[0].detail.ends_with("…"));
  EXPECT_EQ(live.forecast[1].tempC, 21.7);
  EXPECT_EQ(live.forecast[2].tempC, 71);
  EXPECT_EQ(live.forecast[3].tempC, -0.1);
  ASSERT_EQ(live.hourly.size(), 2u);
  EXPECT_EQ(live.hourly[0].start.substr(0, 10), "2019-10-14");
}

TEST_F(WeatherService, HourlyFailureIsSilent) {
  srv.on("GET", "/gridpoints/OAX/59,58/forecast/hourly", answer(503, "", "text/plain"));
  Live live;
  EXPECT_FALSE(fetchWeather(ws, live, cfg));
  EXPECT_TRUE(live.hourly.empty());
  EXPECT_EQ(live.forecast.size(), 8u);
}

TEST_F(WeatherService, Alerts) {
  srv.on("GET", "/alerts/active", geo(nws("alerts_active_flood_watch_two_features.json")));
  Live live;
  ASSERT_FALSE(fetchAlerts(ws, live, cfg));
  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "point=41.2120,-96.6230");
  ASSERT_EQ(live.alerts.size(), 2u);
  const Alert& a = live.alerts[0];
  EXPECT_EQ(a.id, "NWS-IDP-PROD-3965873-3369046");
  EXPECT_EQ(a.event, "Flood Watch");
  EXPECT_EQ(a.severity, "Severe");
  EXPECT_EQ(a.expires, "2019-12-21T05:30:00-08:00");
  EXPECT_EQ(a.text.find('\n'), std::string::npos);
  EXPECT_TRUE(a.text.starts_with("The Flood Watch continues for * Portions of Northwest Oregon")) << a.text;
  EXPECT_EQ(live.alerts[1].id, "NWS-IDP-PROD-3965873-001");

  srv.on("GET", "/alerts/active", answer(500, "", "text/plain"));
  Live failed;
  Error e = fetchAlerts(ws, failed, cfg);
  EXPECT_EQ(e.message(), srv.url() + "/alerts/active?point=41.2120,-96.6230: HTTP 500");
}

TEST(WeatherGet, StatusHeadersAndSizeCap) {
  FakeServer srv;
  srv.on("GET", "/ok", answer(200, "body", "text/plain"));
  srv.on("GET", "/big", answer(200, std::string(kMaxGetBody + 1024, 'a'), "text/plain"));
  srv.on("GET", "/moved", [] { Reply r = answer(302, ""); r.headers = {{"Location", "/ok"}}; return r; }());

  auto ok = get(srv.url() + "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "body");
  EXPECT_EQ(srv.received().back().header("user-agent"), kUserAgent);

  auto moved = get(srv.url() + "/moved", "text/plain");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "body");

  auto missing = get(srv.url() + "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), srv.url() + "/nothing: HTTP 404");

  // Of the several requests of a refresh, the error names the one that was too large.
  auto big = get(srv.url() + "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Get \"" + srv.url() + "/big\": the answer is larger than 20 MiB");
  EXPECT_FALSE(getJSON(srv.url() + "/ok"));  // not JSON
}

}  // namespace
}  // namespace tl
