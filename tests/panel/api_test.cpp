// The panel's JSON API over HTTP: status snapshot, settings save, sign out, name check, radar.
#include "panel/api.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/autostart.h"
#include "core/config.h"
#include "core/folders.h"
#include "core/json.h"
#include "core/state.h"
#include "hub/status.h"
#include "link/bus.h"
#include "platform/platform.h"
#include "support/panel_harness.h"

namespace tl {
namespace {

using test::PanelHarness;

class ApiTest : public ::testing::Test {
 protected:
  PanelHarness h;

  json status() {
    auto r = h.get("/api/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto j = parseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : json();
  }
  // The public settings as the page has them, with some members changed, posted back.
  test::RawReply saveWith(const json& changes) {
    json c = status()["config"];
    for (auto it = changes.begin(); it != changes.end(); ++it) c[it.key()] = it.value();
    return h.post("/api/config", dumpJSON(c), {{"Content-Type", "application/json"}});
  }
  void setStored(const std::function<void(Config&)>& f) {
    Lock l(h.state().mu);
    f(h.state().cfg);
  }
};

TEST_F(ApiTest, SnapshotHasEveryMemberAndNoSecrets) {
  setStored([](Config& c) {
    c.aiKey = "sk-ant-secret-1234";
    c.hubToken = "tok-very-secret-9876";
    c.hubCode = "555-0101";
    c.ids["p1"] = Ident{"tok-of-p1", "id1", "555-0102", "Ann", "Farm", "https://hub", ""};
    c.hubAccounts["https://other"] = Ident{"tok-parked", "id9", "", "", "", "", ""};
  });
  auto lastUse = Clock::now() - std::chrono::minutes(3);
  h.actions().playerLastUseFn = [&](const std::string& key) { return key == "p1" ? lastUse : TimePoint{}; };
  h.state().logf("hello {}", "panel");

  json s = status();
  for (const char* k : {"app", "version", "config", "downloads", "aiCount", "hub", "live", "game", "gameOK",
                        "linkFolder", "gameInstall", "running", "log", "lastRun", "nextRun", "candidates", "voice"})
    EXPECT_TRUE(s.contains(k)) << k;
  EXPECT_EQ(s["app"], "Tillvale Link");
  EXPECT_EQ(s["version"], "3.5.0");
  EXPECT_TRUE(s["live"].is_null());
  EXPECT_TRUE(s["voice"].is_null());
  EXPECT_EQ(s["lastRun"], 0);
  EXPECT_TRUE(s["downloads"].is_array());
  ASSERT_TRUE(s["log"].is_array());
  EXPECT_TRUE(s["log"].back().get<std::string>().ends_with("  hello panel"));

  const json& c = s["config"];
  EXPECT_EQ(c["aiKey"], "\u2022\u2022\u2022\u20221234");
  EXPECT_EQ(c["hubToken"], "\u2022\u2022\u2022\u20229876");
  EXPECT_FALSE(c.contains("ids"));
  EXPECT_FALSE(c.contains("hubAccounts"));
  EXPECT_EQ(c["hubCode"], "555-0101");
  EXPECT_EQ(c["place"], "Erick, OK");
  const std::string text = dumpJSON(s);
  for (const char* secret : {"sk-ant-secret", "tok-very-secret", "tok-of-p1", "tok-parked"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  const json& hubj = s["hub"];
  EXPECT_TRUE(hubj["info"].is_null());
  ASSERT_EQ(hubj["players"].size(), 1u);
  EXPECT_EQ(hubj["players"][0]["name"], "Ann");
  EXPECT_EQ(hubj["players"][0]["code"], "555-0102");
  EXPECT_EQ(hubj["players"][0]["active"], true);
  EXPECT_EQ(hubj["players"][0]["lastUse"], unixSeconds(lastUse));
}

TEST_F(ApiTest, SnapshotNamesTheKindOfInstall) {
  const std::string native = platform::kWindowsBuild ? "Windows" : "Linux (native folder)";
  struct Case {
    std::string game, kind;
  } cases[] = {
      {"", ""},
      {"/h/.steam/steam/steamapps/compatdata/2300320/pfx/drive_c/users/steamuser/Documents/My Games/FarmingSimulator2025",
       "Proton (Steam app 2300320)"},
      {"/h/Documents/My Games/FarmingSimulator2025", native},
  };
  for (const Case& c : cases) {
    {
      Lock l(h.state().mu);
      h.state().game = c.game;
    }
    EXPECT_EQ(status()["gameInstall"], c.kind) << c.game;
  }
}

TEST_F(ApiTest, SnapshotReadsHubStatusAndBusRecord) {
  {
    Lock l(h.hub().mu);
    h.hub().info = {{"name", "Test Hub"}, {"features", {{"ai", true}}}};
    h.hub().err = Error("sign in to play");
    h.hub().lastSync = fromUnixSeconds(1700000000);
    h.hub().aiLeft = 7;
    h.hub().nameErr = "name taken";
  }
  {
    Lock l(h.bus().mu);
    h.bus().aiCount = 3;
    h.bus().downloads["a"] = Download{"a", "Older", 1, "done", "a.ogv", ""};
    h.bus().downloads["b"] = Download{"b", "Newer", 0.5, "downloading", "b.ogv", ""};
    h.bus().order = {"a", "b"};
  }
  h.actions().voiceStateFn = [] { return json{{"id", "call1"}}; };
  json s = status();
  EXPECT_EQ(s["hub"]["info"]["name"], "Test Hub");
  EXPECT_EQ(s["hub"]["error"], "sign in to play");
  EXPECT_EQ(s["hub"]["lastSync"], 1700000000);
  EXPECT_EQ(s["hub"]["aiLeft"], 7);
  EXPECT_EQ(s["hub"]["nameError"], "name taken");
  EXPECT_EQ(s["aiCount"], 3);
  ASSERT_EQ(s["downloads"].size(), 2u);
  EXPECT_EQ(s["downloads"][0]["id"], "b");
  EXPECT_EQ(s["downloads"][0]["progress"], 0.5);
  EXPECT_EQ(s["downloads"][1]["state"], "done");
  EXPECT_EQ(s["voice"]["id"], "call1");
}

TEST_F(ApiTest, SaveClampsAndStores) {
  struct Case {
    json changes;
    int minutes, videoMaxMB;
  };
  const Case cases[] = {
      {{{"minutes", 1}}, 5, 300},
      {{{"minutes", 5}}, 5, 300},
      {{{"minutes", 30}, {"videoMaxMB", 0}}, 30, 300},
      {{{"videoMaxMB", -4}}, 10, 300},
      {{{"videoMaxMB", 1500}}, 10, 1500},
  };
  for (const auto& c : cases) {
    setStored([](Config& cfg) { cfg = defaultConfig(); });
    auto r = saveWith(c.changes);
    ASSERT_EQ(r.status, 204) << r.body;
    Config now = h.state().config();
    EXPECT_EQ(now.minutes, c.minutes) << c.changes.dump();
    EXPECT_EQ(now.videoMaxMB, c.videoMaxMB) << c.changes.dump();
  }
  auto file = h.folders().settings / "config.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(h.folders().settings / "config.json.tmp"));
  EXPECT_TRUE(h.state().wake.take());
  EXPECT_TRUE(h.hub().wake.take());
  EXPECT_TRUE(h.state().logCopy().back().ends_with("  settings saved"));
}

TEST_F(ApiTest, BadPlacesAndBadBodiesChangeNothing) {
  struct Case {
    std::string body;
    std::string text;  // expected answer text ("" = any)
  };
  json full = status()["config"];
  auto with = [&](const char* k, json v) {
    json c = full;
    c[k] = v;
    return dumpJSON(c);
  };
  const Case cases[] = {
      {with("lat", 91), "latitude / longitude out of range\n"},
      {with("lat", -90.5), "latitude / longitude out of range\n"},
      {with("lon", 180.01), "latitude / longitude out of range\n"},
      {"{\"place\": \"x\"", ""},
      {"not json", ""},
      {"[1, 2]", ""},
      {"\"settings\"", ""},
      {with("lat", "north"), ""},
      {with("minutes", 7.5), ""},
      {with("minutes", 1e12), ""},
      {with("feeds", "https://one"), ""},
      {with("feeds", json::array({1, 2})), ""},
      {with("weather", "true"), ""},
      {with("place", 12), ""},
      // A body over 64 KiB is cut and so cannot decode.
      {with("place", std::string(70000, 'a')), ""},
  };
  Config before = h.state().config();
  for (const auto& c : cases) {
    auto r = h.post("/api/config", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
    }
    EXPECT_FALSE(r.body.empty());
  }
  EXPECT_EQ(h.state().config(), before);
  EXPECT_TRUE(h.state().logCopy().empty()) << "nothing logged";
  EXPECT_FALSE(h.state().wake.take());
  EXPECT_FALSE(std::filesystem::exists(h.folders().settings / "config.json"));
}

TEST_F(ApiTest, SaveKeepsSecretsAndAccountFields) {
  setStored([](Config& c) {
    c.aiKey = "sk-real-key-0042";
    c.hubToken = "tok-real";
    c.hubID = "id-1";
    c.hubCode = "555-0199";
    c.hubFor = "https://hub.tillvale.net";
    c.hubName = "farmer";
    c.hubDiscord = "farmer#1";
    c.ids["p2"] = Ident{"t2", "i2", "c2", "Bo", "", "", ""};
  });
  // The masked key goes back as received: the stored key stays.
  ASSERT_EQ(saveWith({{"place", "Lincoln, NE"}, {"hubToken", "forged"}, {"hubCode", "1"}, {"ids", json::object()}})
                .status,
            204);
  Config c = h.state().config();
  EXPECT_EQ(c.place, "Lincoln, NE");
  EXPECT_EQ(c.aiKey, "sk-real-key-0042");
  EXPECT_EQ(c.hubToken, "tok-real");
  EXPECT_EQ(c.hubCode, "555-0199");
  EXPECT_EQ(c.hubDiscord, "farmer#1");
  EXPECT_EQ(c.ids.size(), 1u);
  // The saved file holds the real key, not the mask.
  auto saved = parseJSON(test::slurp(h.folders().settings / "config.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["aiKey"], "sk-real-key-0042");

  ASSERT_EQ(saveWith({{"aiKey", "sk-new"}}).status, 204);
  EXPECT_EQ(h.state().config().aiKey, "sk-new");
  ASSERT_EQ(saveWith({{"aiKey", ""}}).status, 204);
  EXPECT_EQ(h.state().config().aiKey, "");
}

TEST_F(ApiTest, MembersMissingFromTheBodyStayEmpty) {
  ASSERT_EQ(h.post("/api/config", R"({"place":"Fresno, CA","lat":36.7378,"lon":-119.7871})").status, 204);
  Config c = h.state().config();
  EXPECT_EQ(c.place, "Fresno, CA");
  EXPECT_FALSE(c.weather);
  EXPECT_FALSE(c.shareStats);
  EXPECT_TRUE(c.feeds.empty());
  EXPECT_EQ(c.minutes, 5);
  EXPECT_EQ(c.videoMaxMB, 300);
}

TEST_F(ApiTest, HooksRunOnlyWhenTheirValueChanges) {
  int resets = 0, switches = 0, accountChanges = 0;
  h.actions().resetPointsFn = [&] { ++resets; };
  h.actions().switchHubAccountFn = [&](Config& c) {
    ++switches;
    EXPECT_EQ(c.hubToken, "kept") << "runs after the carry-overs";
    if (switches == 3) c.hubID = "restored";  // an account parked for the new address comes back
  };
  h.actions().hostAccountChangedFn = [&] { ++accountChanges; };
  setStored([](Config& c) { c.hubToken = "kept"; });
  ASSERT_EQ(saveWith({{"place", "Elsewhere"}}).status, 204);
  EXPECT_EQ(resets, 0);
  ASSERT_EQ(saveWith({{"lon", -98.5}}).status, 204);
  EXPECT_EQ(resets, 1);
  ASSERT_EQ(saveWith({{"lat", 36.0}}).status, 204);
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(switches, 3);
  EXPECT_EQ(accountChanges, 1);
}

TEST_F(ApiTest, AutostartIsWrittenOnlyWhenTheSettingChanges) {
  auto file = startupFile(h.folders());
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(saveWith({{"autoStart", true}}).status, 204);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  ASSERT_EQ(saveWith({{"autoStart", true}, {"place", "Again"}}).status, 204);
  EXPECT_FALSE(std::filesystem::exists(file)) << "unchanged setting leaves the file alone";
  ASSERT_EQ(saveWith({{"autoStart", false}}).status, 204);
  EXPECT_FALSE(h.state().config().autoStart);
}

TEST_F(ApiTest, FailedSaveAnswers500AndKeepsTheNewSettingsInMemory) {
  // The settings folder cannot be made: a file stands where it should be.
  h.world().write("appdata/TillvaleLink", "not a folder");
  auto r = saveWith({{"place", "Unsaved"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(h.state().config().place, "Unsaved");
}

TEST_F(ApiTest, SignOutClearsTheAccountButKeepsTheServer) {
  setStored([](Config& c) {
    c.hubURL = "https://my.hub";
    c.hubToken = "t";
    c.hubID = "i";
    c.hubCode = "555";
    c.hubFor = "https://my.hub";
    c.hubName = "n";
    c.hubDiscord = "d";
    c.playerName = "wanted";
    c.ids["p"] = Ident{"tp", "", "", "", "", "", ""};
  });
  int accountChanges = 0;
  h.actions().hostAccountChangedFn = [&] { ++accountChanges; };
  auto r = h.post("/api/hub/leave");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(accountChanges, 1);
  json c = status()["config"];
  EXPECT_EQ(c["hubCode"], "");
  EXPECT_EQ(c["hubURL"], "https://my.hub");
  EXPECT_EQ(c["playerName"], "wanted");
  Config now = h.state().config();
  EXPECT_TRUE(now.hubToken.empty() && now.hubID.empty() && now.hubFor.empty() && now.hubName.empty() &&
              now.hubDiscord.empty());
  EXPECT_EQ(now.ids.size(), 1u);
  EXPECT_TRUE(h.state().logCopy().back().ends_with("  signed out of the Hub"));
  EXPECT_FALSE(h.hub().wake.take()) << "the hub loop is not woken";
}

TEST_F(ApiTest, NameCheckReportsAnUnreachableHubAsNotOK) {
  setStored([](Config& c) { c.hubURL = "http://127.0.0.1:1"; });
  auto r = h.get("/api/hub/namecheck?name=some%20one");
  EXPECT_EQ(r.status, 200);
  auto j = parseJSON(r.body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["ok"], false);
  EXPECT_FALSE((*j)["error"].get<std::string>().empty());
}

// The live document of these tests: the hook hands out its JSON form directly.
class RadarTest : public ApiTest {
 protected:
  test::TempDir game;
  std::filesystem::path link;
  int token = 0;

  void SetUp() override {
    link = linkFolder(game.path());
    std::filesystem::create_directories(link);
    game.write((link / "radar_101500_0.png").lexically_relative(game.path()).string(), "frame-zero");
    game.write((link / "radar_101500_1.png").lexically_relative(game.path()).string(), "frame-one!");
    game.write((link / "other.png").lexically_relative(game.path()).string(), "other");
    game.write("config.json", "secret");
    useRadar({{"station", "KTLX"}, {"file", "radar_101500_1.png"}, {"time", "10:15"},
              {"frames", {"radar_101500_0.png", "radar_101500_1.png"}}});
  }
  void useRadar(json radar) {
    json doc = {{"version", 1}, {"radar", std::move(radar)}};
    h.actions().liveJSONFn = [doc](const Live&) { return doc; };
    // Any non-empty reference stands for "a document exists"; the hook above supplies it.
    std::shared_ptr<const Live> live(std::make_shared<int>(0), reinterpret_cast<const Live*>(&token));
    h.program().live().set(live);
    Lock l(h.state().mu);
    h.state().game = game.path().string();
  }
};

TEST_F(RadarTest, ServesOnlyFramesOfTheCurrentRadar) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/radar.png", 200, "frame-one!"},
      {"/radar.png?f=radar_101500_0.png", 200, "frame-zero"},
      {"/radar.png?f=radar_101500_1.png", 200, "frame-one!"},
      {"/radar.png?f=other.png", 200, "frame-one!"},
      {"/radar.png?f=../config.json", 200, "frame-one!"},
      {"/radar.png?f=..%2F..%2Fconfig.json", 200, "frame-one!"},
      {"/radar.png?f=" + (game.path() / "config.json").string(), 200, "frame-one!"},
      {"/radar.png?f=", 200, "frame-one!"},
  };
  for (const auto& c : cases) {
    auto r = h.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("content-type"), "image/png") << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
  }
}

TEST_F(RadarTest, NamesThatLeaveTheLinkFolderAreNeverServed) {
  for (const char* bad : {"../../config.json", "/etc/passwd", "..", "sub/radar.png", "C:radar.png", ""}) {
    useRadar({{"station", "KTLX"}, {"file", bad}, {"frames", {bad}}});
    EXPECT_EQ(h.get("/radar.png").status, 404) << bad;
    EXPECT_EQ(h.get(std::string("/radar.png?f=") + bad).status, 404) << bad;
  }
}

TEST_F(RadarTest, MissingPiecesAre404) {
  useRadar({{"station", "KTLX"}, {"file", "radar_gone.png"}, {"frames", {"radar_gone.png"}}});
  auto r = h.get("/radar.png");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  useRadar(nullptr);
  EXPECT_EQ(h.get("/radar.png").status, 404);
  h.program().live().set(nullptr);
  EXPECT_EQ(h.get("/radar.png").status, 404);
}

TEST_F(RadarTest, HonoursRangesAndConditionalRequests) {
  auto part = h.get("/radar.png", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "frame");
  auto full = h.get("/radar.png");
  auto modified = full.header("last-modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(h.get("/radar.png", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(h.get("/radar.png", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);
}

}  // namespace
}  // namespace tl
