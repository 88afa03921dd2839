#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("APPDATA", dir.path().string()); }
  fs::path settings() const { return dir / "TillvaleLink"; }
  test::TempDir dir;
  test::EnvGuard env;
};

TEST_F(ConfigTest, NoFileGivesEveryDefault) {
  Config c = loadConfig();
  EXPECT_EQ(c, defaultConfig());
  EXPECT_EQ(c.place, "Erick, OK");
  EXPECT_DOUBLE_EQ(c.lat, 35.2148);
  EXPECT_DOUBLE_EQ(c.lon, -99.8665);
  EXPECT_EQ(c.minutes, 10);
  ASSERT_EQ(c.feeds.size(), 1u);
  EXPECT_EQ(c.feeds[0], kDefaultNewsFeed);
  EXPECT_EQ(c.aiProvider, "anthropic");
  EXPECT_EQ(c.hubURL, kDefaultHubURL);
  EXPECT_EQ(c.videoMaxMB, 300);
  EXPECT_TRUE(c.shareStats && c.voiceCalls && c.videoOn && c.radar);
  EXPECT_EQ(configDir(), settings());
}

TEST_F(ConfigTest, FileContentsAndClamps) {
  struct Case {
    std::string text;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"minutes": 2})", [](const Config& c) { EXPECT_EQ(c.minutes, 5); }},
      {R"({"minutes": 5})", [](const Config& c) { EXPECT_EQ(c.minutes, 5); }},
      {R"({"videoMaxMB": 0})", [](const Config& c) { EXPECT_EQ(c.videoMaxMB, 300); }},
      {R"({"place":"Lincoln, NE"})",
       [](const Config& c) {
         EXPECT_EQ(c.place, "Lincoln, NE");
         EXPECT_TRUE(c.radar);
         EXPECT_TRUE(c.shareStats);
       }},
      // A cut-off file: all defaults.
      {R"({"place":"Lincoln, NE", "minu)", [](const Config& c) { EXPECT_EQ(c, defaultConfig()); }},
      // A wrongly typed key keeps its default; the others still apply.
      {R"({"minutes":"often","radar":false,"lat":"north","place":"Ord, NE","feeds":[1,2]})",
       [](const Config& c) {
         EXPECT_EQ(c.minutes, 10);
         EXPECT_FALSE(c.radar);
         EXPECT_DOUBLE_EQ(c.lat, 35.2148);
         EXPECT_EQ(c.place, "Ord, NE");
         EXPECT_EQ(c.feeds, defaultConfig().feeds);
       }},
      {R"({"minutes": 12.5, "videoMaxMB": 7})",
       [](const Config& c) {
         EXPECT_EQ(c.minutes, 10);
         EXPECT_EQ(c.videoMaxMB, 7);
       }},
      {R"([1,2,3])", [](const Config& c) { EXPECT_EQ(c, defaultConfig()); }},
      {"\xff\xfe garbage", [](const Config& c) { EXPECT_EQ(c, defaultConfig()); }},
      {std::string(20000, '[') + std::string(20000, ']'), [](const Config& c) { EXPECT_EQ(c, defaultConfig()); }},
      {R"({"ids":{"p1":{"token":"t","id":"i","code":"c","name":"n","farm":"f","for":"h"}},"noImportPictures":true})",
       [](const Config& c) {
         ASSERT_EQ(c.ids.count("p1"), 1u);
         EXPECT_EQ(c.ids.at("p1").forHub, "h");
         EXPECT_TRUE(c.noImport);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    test::TempDir local;
    test::EnvGuard e;
    e.set("APPDATA", local.path().string());
    local.write("TillvaleLink/config.json", c.text);
    c.check(loadConfig());
  }
}

TEST_F(ConfigTest, OlderEditionFolderIsReadButNeverWritten) {
  auto old = dir.write("PellickLink/config.json", R"({"place":"Old Town"})");
  Config c = loadConfig();
  EXPECT_EQ(c.place, "Old Town");
  c.minutes = 20;
  ASSERT_FALSE(saveConfig(c));
  EXPECT_TRUE(fs::exists(settings() / "config.json"));
  EXPECT_EQ(test::slurp(old), R"({"place":"Old Town"})");
  EXPECT_EQ(loadConfig().minutes, 20);
}

TEST_F(ConfigTest, SaveWritesOwnerOnlyFileInKeyOrderWithOmissions) {
  Config c = defaultConfig();
  ASSERT_FALSE(saveConfig(c));
  auto path = settings() / "config.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(settings() / "config.json.tmp"));
  std::string text = test::slurp(path);
  for (const char* absent : {"hubDiscord", "hubAccounts", "allowServerSigned", "\"ids\""})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // Every other key, in field order.
  const char* keys[] = {"place", "lat", "lon", "minutes", "weather", "alerts", "radar", "radarLoop", "radarSite",
                        "news", "feeds", "gameFolder", "autoStart", "aiOn", "aiProvider", "aiKey", "aiModel",
                        "videoOn", "videoMaxMB", "hubURL", "hubToken", "hubID", "hubCode", "hubFor", "hubName",
                        "voiceCalls", "noImportPictures", "playerName", "farmName", "shareStats"};
  size_t at = 0;
  for (const char* k : keys) {
    size_t pos = text.find(std::string("\"") + k + "\":");
    ASSERT_NE(pos, std::string::npos) << k;
    EXPECT_GT(pos, at) << k;
    at = pos;
  }
  EXPECT_NE(text.find("\n  \"place\": \"Erick, OK\""), std::string::npos) << "two-blank indentation";

  c.hubDiscord = "farmer#1";
  c.allowServerSigned = true;
  c.ids["p2"] = Ident{"tok", "id2", "c2", "Ann", "Hill", "https://h", ""};
  c.hubAccounts["https://old"] = Ident{"t", "i", "c", "n", "", "https://old", "d"};
  ASSERT_FALSE(saveConfig(c));
  EXPECT_EQ(loadConfig(), c);
  text = test::slurp(path);
  EXPECT_LT(text.find("\"hubDiscord\""), text.find("\"hubAccounts\""));
  EXPECT_LT(text.find("\"allowServerSigned\""), text.find("\"voiceCalls\""));
}

TEST_F(ConfigTest, ConcurrentSavesNeverLeaveAHalfFile) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([i] {
      Config c = defaultConfig();
      c.place = std::string(5000 + i, 'a' + char(i));
      for (int k = 0; k < 20; ++k) EXPECT_FALSE(saveConfig(c));
    });
  for (auto& t : ts) t.join();
  Config got = loadConfig();
  EXPECT_NE(got.place, defaultConfig().place);
  EXPECT_FALSE(fs::exists(settings() / "config.json.tmp"));
}

TEST_F(ConfigTest, SaveFailureIsReturned) {
  dir.write("TillvaleLink", "a file where the folder should be");
  EXPECT_TRUE(saveConfig(defaultConfig()));
}

TEST(MaskKey, ShowsOnlyTheLastFourBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  sk-abcdef1234  ", "\u2022\u2022\u2022\u20221234"},
      {"abcd", "\u2022\u2022\u2022\u2022"},
      {"a", "\u2022\u2022\u2022\u2022"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tl
