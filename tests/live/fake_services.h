// Fake outside services for the live-data tests: scripted answers and the stored weather service
// answers for the farm-country point near Wahoo, NE (41.212, -96.623), radar site KOAX.
#pragma once
#include <string>
#include <vector>

#include "live/gif_writer.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl::test {

// A scripted answer of the fake server.
inline Reply answer(int status, std::string body, std::string type = "text/plain") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(type);
  return r;
}
inline Reply geoJSON(std::string body) { return answer(200, std::move(body), "application/geo+json"); }

// A stored weather service answer with the service's public address replaced by base.
inline std::string nwsFixture(const std::string& name, const std::string& base) {
  std::string s = slurp(fixtures() / "nws" / name);
  const std::string from = "https://api.weather.gov";
  for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), base);
  return s;
}

// A 4-colour loop of ten solid frames.
inline std::string tenFrameGif(int w, int h) {
  std::vector<GifFrame> frames;
  for (int i = 0; i < 10; ++i) frames.push_back(solidFrame(0, 0, w, h, uint8_t(i % 4)));
  return makeGif(w, h, {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, frames);
}

// Every request of one refresh for the Wahoo point: points, stations (the first one answers),
// forecast, hourly forecast, two alerts and a ten-frame radar loop.
inline void serveWahoo(FakeServer& srv) {
  auto nws = [&](const char* name) { return geoJSON(nwsFixture(name, srv.url())); };
  srv.on("GET", "/points/41.2120,-96.6230", nws("points_41.212_-96.623_wahoo_ne.json"));
  srv.on("GET", "/gridpoints/OAX/59,58/stations", nws("stations_oax_59_58.json"));
  srv.on("GET", "/stations/KAHQ/observations/latest", nws("observation_latest_kfll.json"));
  srv.on("GET", "/gridpoints/OAX/59,58/forecast", nws("forecast_oax_59_58.json"));
  srv.on("GET", "/gridpoints/OAX/59,58/forecast/hourly", nws("forecast_hourly_oax_59_58.json"));
  srv.on("GET", "/alerts/active", nws("alerts_active_flood_watch_two_features.json"));
  srv.on("GET", "/ridge/standard/KOAX_loop.gif", answer(200, tenFrameGif(8, 6), "image/gif"));
}

}  // namespace tl::test
