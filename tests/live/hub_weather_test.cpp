#include "live/hub_weather.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/image.h"
#include "support/fake_hub.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::Received;
using test::reply;

// What the hub sends: a live document in its JSON form.
Live hubLive() {
  Live l;
  l.now = Now{};
  l.now->tempC = 21.5;
  l.now->text = "Sunny";
  l.forecast.push_back(Period{"Tonight", 12, false, "Clear", "", 0, "", ""});
  l.hourly.push_back(Hour{"2026-12-15T12:00", 20, true, "Sunny", 0, "", ""});
  l.alerts.push_back(Alert{"a1", "Wind", "Windy", "Minor", "", ""});
  return l;
}

class HubWeatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.hubURL = hub.url();
    cfg.lat = 41.58776;
    cfg.lon = -93.6;
    cfg.weather = cfg.alerts = cfg.radar = true;
    dir = tmp / "link";
    fs::create_directories(dir);
    hub.onPrefix("GET", "/radar/", [](const Received& r) {
      if (r.path.find("gone") != std::string::npos) return reply(404, "");
      return reply(200, test::tinyPNG(), "image/png");
    });
  }
  void answer(const std::vector<std::string>& frames, bool withRadar = true) {
    ojson j = liveToJSON(hubLive());
    if (withRadar) j["radar"] = ojson{{"station", "KDMX"}, {"time", "11:40"}, {"frames", frames}};
    hub.on("GET", "/api/weather", reply(200, j.dump()));
  }
  std::vector<std::string> framePaths() {
    std::vector<std::string> out;
    for (const auto& r : hub.received())
      if (r.path.rfind("/radar/", 0) == 0) out.push_back(r.path);
    return out;
  }

  test::TempDir tmp;
  FakeServer hub;
  Config cfg;
  fs::path dir;
};

TEST_F(HubWeatherTest, CopiesSectionsAndKeepsFramesOnDiskOrFetched) {
  ASSERT_FALSE(writeFileAtomic(dir / "radar_1.png", test::tinyPNG(3, 3), WriteKind::Replaced));
  answer({"radar_1.png", "radar_gone.png", "radar_3.png"});
  Live live;
  live.place = "Home";
  ASSERT_FALSE(hubWeather("", live, dir, cfg));
  EXPECT_EQ(live.place, "Home");
  EXPECT_EQ(live.now, hubLive().now);
  EXPECT_EQ(live.forecast, hubLive().forecast);
  EXPECT_EQ(live.hourly, hubLive().hourly);
  EXPECT_EQ(live.alerts, hubLive().alerts);
  ASSERT_TRUE(live.radar);
  EXPECT_EQ(live.radar->station, "KDMX");
  EXPECT_EQ(live.radar->time, "11:40");
  EXPECT_EQ(live.radar->frames, (std::vector<std::string>{"radar_1.png", "radar_3.png"}));
  EXPECT_EQ(live.radar->file, "radar_3.png");
  EXPECT_EQ(framePaths(), (std::vector<std::string>{"/radar/radar_gone.png", "/radar/radar_3.png"}));
  EXPECT_FALSE(fs::exists(dir / "radar_gone.png"));
  auto written = readImageFile(dir / "radar_3.png");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->width(), 8);

  auto calls = hub.received();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].target, "/api/weather?lat=41.5878&lon=-93.6000");
}

TEST_F(HubWeatherTest, FrameNamesThatAreNotOurFramesAreNeverFetchedOrWritten) {
  answer({"../radar_1.png", "sub/radar_2.png", "sub\\radar_3.png", ".", "..", "modupdate.xml",
          "radar_4.png:s", "CON", "radar_.png", "radar_" + std::string(65, 'a') + ".png", "/etc/radar_5.png",
          "radar_ok-1.png"});
  Live live;
  ASSERT_FALSE(hubWeather("", live, dir, cfg));
  EXPECT_EQ(framePaths(), (std::vector<std::string>{"/radar/radar_ok-1.png"}));
  ASSERT_TRUE(live.radar);
  EXPECT_EQ(live.radar->frames, (std::vector<std::string>{"radar_ok-1.png"}));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, (std::vector<std::string>{"radar_ok-1.png"}));
  EXPECT_FALSE(fs::exists(tmp / "radar_1.png"));
}

TEST_F(HubWeatherTest, FrameThatIsNotAPictureIsLeftOut) {
  hub.onPrefix("GET", "/radar/",
               [](const Received&) { return reply(200, "<html>oops</html>", "text/html"); });
  answer({"radar_1.png"});
  Live live;
  live.radar = Radar{"OLD", "radar_0.png", {"radar_0.png"}, "10:00"};
  ASSERT_FALSE(hubWeather("", live, dir, cfg));
  EXPECT_FALSE(live.radar) << "no frame kept: no radar from the hub";
  EXPECT_FALSE(fs::exists(dir / "radar_1.png"));
}

TEST_F(HubWeatherTest, SwitchedOffSectionsStayEmpty) {
  answer({"radar_1.png"});
  cfg.alerts = false;
  cfg.radar = false;
  Live live;
  ASSERT_FALSE(hubWeather("", live, dir, cfg));
  EXPECT_TRUE(live.alerts.empty());
  EXPECT_FALSE(live.radar);
  EXPECT_TRUE(framePaths().empty()) << "no frame downloads with the radar off";
  EXPECT_TRUE(live.now);
}

TEST_F(HubWeatherTest, NoRadarSectionAndFailures) {
  answer({}, false);
  Live live;
  ASSERT_FALSE(hubWeather("", live, dir, cfg));
  EXPECT_FALSE(live.radar);

  struct Case {
    test::Reply r;
  } cases[] = {
      {reply(500, R"({"error": "weather is down"})")}, {reply(200, "[1,2]")}, {reply(200, "not json")}};
  for (const auto& c : cases) {
    hub.on("GET", "/api/weather", c.r);
    Live untouched;
    untouched.place = "P";
    EXPECT_TRUE(hubWeather("", untouched, dir, cfg)) << c.r.body;
    EXPECT_FALSE(untouched.now) << c.r.body;
  }
}

}  // namespace
}  // namespace tl
