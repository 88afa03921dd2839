// The refresh cycle against fake weather, radar and feed services and a temporary game folder.
#include "live/refresh.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <thread>

#include "core/env.h"
#include "core/folders.h"
#include "core/state.h"
#include "hub/status.h"
#include "live/gif_writer.h"
#include "live/fake_services.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::answer;
using test::Reply;
using test::TempDir;
using namespace std::chrono_literals;

std::string rss(const std::string& title, int items) {
  std::string s = "<rss><channel><title>" + title + "</title>";
  for (int i = 0; i < items; ++i) s += "<item><title>" + title + " " + std::to_string(i) + "</title></item>";
  return s + "</channel></rss>";
}

Reply ok(std::string body, std::string type = "application/geo+json") {
  return answer(200, std::move(body), std::move(type));
}
Reply status(int code) { return answer(code, "", "text/plain"); }

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {

    cfg = Config{};
    cfg.gameFolder = game.path().string();
    cfg.place = "";
    cfg.lat = 41.212;
    cfg.lon = -96.623;
    cfg.minutes = 5;
    cfg.feeds = {srv.url() + "/feed/a", "  ", srv.url() + "/feed/b"};
    setState(cfg);
    link = linkFolder(game.path());
    test::serveWahoo(srv);
    srv.on("GET", "/feed/a", ok(rss("A", 12), "application/rss+xml"));
    srv.on("GET", "/feed/b", ok(rss("B", 3), "application/rss+xml"));
  }
  void setHubWeather(HubWeatherFn fn) { deps.hubWeather = std::move(fn); }
  void runOnce() { tl::runOnce(deps); }

  void setState(const Config& c) {
    record.set(nullptr);
    Lock l(st.mu);
    st.cfg = c;
    st.lastRun = {};
    st.log.clear();
  }
  std::shared_ptr<const Live> current() { return record.current(); }
  std::vector<std::string> logLines() { return st.logCopy(); }
  // The last log line's message, without its time.
  std::string lastLog() {
    auto lines = logLines();
    return lines.empty() ? "" : lines.back().substr(10);
  }
  bool logged(const std::string& part) {
    for (const auto& l : logLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  pugi::xml_node readLiveXML(pugi::xml_document& doc) {
    EXPECT_TRUE(doc.load_file((link / "live.xml").c_str()));
    return doc.child("live");
  }

  FakeServer srv;
  TempDir game;
  SystemTime clock;
  State st;
  LiveRecord record;
  HubStatus hub;
  WeatherSource ws{srv.url(), srv.url() + "/ridge/standard/"};
  LiveDeps deps{st, record, ws, clock, nullptr, [this] { return hub.feature("weather"); }};
  Config cfg;
  fs::path link;
};

TEST_F(Refresh, FullRunWritesTheDocument) {
  runOnce();
  auto live = current();
  ASSERT_TRUE(live) << lastLog();
  EXPECT_TRUE(live->errors.empty()) << live->errors[0];
  EXPECT_EQ(live->place, "Wahoo, NE");
  EXPECT_EQ(live->every, 5);
  EXPECT_EQ(live->updated.size(), 16u);
  ASSERT_TRUE(live->now);
  EXPECT_EQ(live->forecast.size(), 8u);
  EXPECT_EQ(live->hourly.size(), 24u);
  EXPECT_EQ(live->alerts.size(), 2u);
  ASSERT_TRUE(live->radar);
  EXPECT_EQ(live->radar->frames.size(), 8u);
  for (const auto& f : live->radar->frames) EXPECT_TRUE(fs::exists(link / f)) << f;
  // Twelve and three headlines: the first eight of the first feed, then the three of the second.
  ASSERT_EQ(live->news.size(), 11u);
  EXPECT_EQ(live->news[7].title, "A 7");
  EXPECT_EQ(live->news[8].title, "B 0");

  pugi::xml_document doc;
  auto root = readLiveXML(doc);
  EXPECT_STREQ(root.attribute("place").value(), "Wahoo, NE");
  EXPECT_EQ(std::distance(root.child("news").children().begin(), root.child("news").children().end()), 11);

  {
    Lock l(st.mu);
    EXPECT_FALSE(st.running);
    EXPECT_TRUE(st.gameOK);
    EXPECT_EQ(st.game, game.path().string());
    EXPECT_NE(st.lastRun, TimePoint{});
  }
  EXPECT_EQ(lastLog(), "updated Wahoo, NE: 73°F Mostly Cloudy, 2 alert(s), radar KOAX (8 frames), 11 headlines");
}

TEST_F(Refresh, FailedSectionsCarryOverTheLastGoodOnes) {
  runOnce();
  auto first = current();
  ASSERT_TRUE(first);

  srv.on("GET", "/gridpoints/OAX/59,58/forecast", status(500));
  srv.on("GET", "/alerts/active", status(500));
  srv.on("GET", "/ridge/standard/KOAX_loop.gif", status(404));
  srv.on("GET", "/ridge/standard/KOAX_0.gif", status(404));
  srv.on("GET", "/feed/a", status(404));
  srv.on("GET", "/feed/b", ok("not xml", "text/html"));
  runOnce();
  auto second = current();
  ASSERT_TRUE(second);
  ASSERT_NE(second, first);
  ASSERT_EQ(second->errors.size(), 5u);
  EXPECT_TRUE(second->errors[0].starts_with("weather: ")) << second->errors[0];
  EXPECT_TRUE(second->errors[1].starts_with("alerts: "));
  EXPECT_TRUE(second->errors[2].starts_with("radar: "));
  EXPECT_EQ(second->errors[3], "news: " + srv.url() + "/feed/a: HTTP 404");
  EXPECT_TRUE(second->errors[4].starts_with("news: "));
  EXPECT_TRUE(second->now);                        // this run's own observation
  EXPECT_EQ(second->forecast, first->forecast);    // carried over
  EXPECT_EQ(second->radar, first->radar);          // carried over, its frames kept on disk
  EXPECT_EQ(second->news, first->news);            // carried over
  EXPECT_TRUE(second->hourly.empty());             // never carried over
  EXPECT_TRUE(second->alerts.empty());             // never carried over
  for (const auto& f : second->radar->frames) EXPECT_TRUE(fs::exists(link / f));
  EXPECT_TRUE(logged("weather failed: " + srv.url() + "/gridpoints/OAX/59,58/forecast: HTTP 500"));
  EXPECT_TRUE(logged("news feed failed: " + srv.url() + "/feed/a: HTTP 404"));
  EXPECT_TRUE(lastLog().ends_with(" (5 problem(s))")) << lastLog();

  // Switched off, a section stays empty even though the last document had it.
  cfg.radar = false;
  cfg.news = false;
  setState(cfg);
  record.set(second);
  runOnce();
  auto third = current();
  EXPECT_FALSE(third->radar);
  EXPECT_TRUE(third->news.empty());
}

TEST_F(Refresh, OneFeedFailing) {
  srv.on("GET", "/feed/a", status(500));
  runOnce();
  auto live = current();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->news.size(), 3u);
  EXPECT_EQ(live->errors, (std::vector<std::string>{"news: " + srv.url() + "/feed/a: HTTP 500"}));
  EXPECT_TRUE(lastLog().ends_with("3 headlines (1 problem(s))")) << lastLog();
}

TEST_F(Refresh, EverythingSwitchedOff) {
  cfg.place = "Erick, OK";
  cfg.weather = cfg.alerts = cfg.radar = cfg.news = false;
  setState(cfg);
  runOnce();
  EXPECT_TRUE(srv.received().empty());
  pugi::xml_document doc;
  auto root = readLiveXML(doc);
  std::vector<std::string> kids;
  for (auto c : root.children()) kids.push_back(c.name());
  EXPECT_EQ(kids, (std::vector<std::string>{"forecast", "hourly", "alerts", "news"}));
  EXPECT_STREQ(root.attribute("every").value(), "5");
  EXPECT_EQ(lastLog(), "updated Erick, OK: ");
}

TEST_F(Refresh, NoGameFolderOrNoLinkFolder) {
  cfg.gameFolder = (game / "nowhere").string();
  setState(cfg);
  runOnce();
  EXPECT_FALSE(current());
  EXPECT_EQ(lastLog(), "Farming Simulator 25 folder not found - set it in Settings");
  {
    Lock l(st.mu);
    EXPECT_FALSE(st.gameOK);
    EXPECT_FALSE(st.running);
  }

  // The game folder exists, but a file stands where the mod's folders must go.
  cfg.gameFolder = game.path().string();
  setState(cfg);
  game.write("modSettings", "a file");
  runOnce();
  EXPECT_FALSE(current());
  EXPECT_TRUE(lastLog().starts_with("cannot write to ")) << lastLog();
  EXPECT_TRUE(srv.received().empty());
}

TEST_F(Refresh, FailedWriteKeepsThePreviousDocument) {
  runOnce();
  auto first = current();
  ASSERT_TRUE(first);
  // A folder where live.xml must go makes the rename fail.
  fs::remove(link / "live.xml");
  fs::create_directories(link / "live.xml" / "x");
  runOnce();
  EXPECT_EQ(current(), first);
  EXPECT_TRUE(lastLog().starts_with("cannot write live.xml: ")) << lastLog();
  for (const auto& f : first->radar->frames) EXPECT_TRUE(fs::exists(link / f));
}

TEST_F(Refresh, OldRadarFramesAreSwept) {
  fs::create_directories(link);
  auto old = game.write(fs::relative(link / "radar_010101_0.png", game.path()).string(), "x");
  auto young = game.write(fs::relative(link / "radar_020202_0.png", game.path()).string(), "x");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
  runOnce();
  ASSERT_TRUE(current());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
}

Error hubWeatherOK(Live& live, const fs::path&, const Config&) {
  Now n;
  n.tempC = 10;
  n.text = "From the hub";
  live.now = n;
  live.forecast.push_back(Period{"Today", 10, true, "Clear", "", 0, "", "SUN"});
  return {};
}
Error hubWeatherFails(Live& live, const fs::path&, const Config&) {
  live.forecast.push_back(Period{"Half", 1, true, "", "", 0, "", "SUN"});
  return Error("hub down");
}

class HubOn {
 public:
  explicit HubOn(HubStatus& hub) {
    Lock l(hub.mu);
    hub.features["weather"] = true;
    hub.err = {};
    hub.lastSync = Clock::now();
  }
};

TEST_F(Refresh, WeatherFromTheHub) {
  HubOn on(hub);
  cfg.hubURL = "https://hub.example/";
  cfg.news = false;
  setState(cfg);
  setHubWeather(hubWeatherOK);
  runOnce();
  auto live = current();
  ASSERT_TRUE(live);
  EXPECT_TRUE(srv.received().empty());  // no weather service, alerts or radar requests
  EXPECT_EQ(live->now->text, "From the hub");
  EXPECT_TRUE(logged("weather from https://hub.example"));

  // A failing hub call is not recorded and leaves nothing behind; the weather service answers.
  setHubWeather(hubWeatherFails);
  runOnce();
  live = current();
  EXPECT_TRUE(live->errors.empty());
  EXPECT_EQ(live->forecast.size(), 8u);
  EXPECT_EQ(live->forecast[0].name, "Tonight");
  EXPECT_GT(srv.count("GET", "/gridpoints/OAX/59,58/forecast"), 0u);
}

TEST_F(Refresh, WakesDuringARunGiveExactlyOneMoreRun) {
  cfg.alerts = cfg.radar = cfg.news = false;
  setState(cfg);
  Reply slow = ok(test::nwsFixture("forecast_oax_59_58.json", srv.url()));
  slow.delay = std::chrono::milliseconds(800);
  srv.on("GET", "/gridpoints/OAX/59,58/forecast", slow);
  const std::string forecast = "/gridpoints/OAX/59,58/forecast";

  // The loop's clock moves only by hand, so once it waits nothing but a wake starts a run.
  ManualTime manual;
  LiveDeps d{st, record, ws, manual, nullptr, [this] { return hub.feature("weather"); }};
  std::atomic<bool> stop{false};
  std::thread t([&] { loopUntil(d, stop); });
  auto waitFor = [&](auto cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };
  // Two wakes while the first run waits for its forecast.
  EXPECT_TRUE(waitFor([&] { return srv.count("GET", forecast) == 1; }));
  st.wake.post();
  st.wake.post();
  EXPECT_TRUE(waitFor([&] { return srv.count("GET", forecast) == 2; }));
  EXPECT_TRUE(waitFor([&] {
    Lock l(st.mu);
    return !st.running && st.nextRun > manual.wallNow() && manual.waiters() == 1;
  }));
  EXPECT_EQ(srv.count("GET", forecast), 2u);

  stop = true;
  st.wake.post();
  t.join();
  EXPECT_EQ(srv.count("GET", forecast), 2u);
}

// The loop runs again when its minutes have passed on its clock, not before; a clock moved by
// hand steps it through its rule without any real wait.
TEST_F(Refresh, TheLoopRunsAgainOnceItsMinutesHavePassed) {
  cfg.alerts = cfg.radar = cfg.news = false;
  cfg.minutes = 10;
  setState(cfg);
  const std::string forecast = "/gridpoints/OAX/59,58/forecast";
  ManualTime manual;
  LiveDeps d{st, record, ws, manual, nullptr, [this] { return hub.feature("weather"); }};
  std::atomic<bool> stop{false};
  std::thread t([&] { loopUntil(d, stop); });
  // Waiting after its first run, with the next run announced ten minutes ahead.
  auto waiting = [&] {
    Lock l(st.mu);
    return !st.running && manual.waiters() == 1;
  };
  ASSERT_TRUE(test::eventually(waiting, 30s));
  EXPECT_EQ(srv.count("GET", forecast), 1u);
  {
    Lock l(st.mu);
    EXPECT_EQ(st.nextRun, manual.wallNow() + 10min);
  }
  manual.advance(9min + 59s);
  ASSERT_TRUE(test::eventually(waiting, 30s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.count("GET", forecast), 1u) << "a second before its time";
  manual.advance(1s);
  EXPECT_TRUE(test::eventually([&] { return srv.count("GET", forecast) == 2; }, 30s));
  ASSERT_TRUE(test::eventually([&] { return waiting() && srv.count("GET", forecast) == 2; }, 30s));

  stop = true;
  st.wake.post();
  t.join();
  EXPECT_EQ(srv.count("GET", forecast), 2u);
}

}  // namespace
}  // namespace tl
