#include "social/extras.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "hub/hub_world.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::HubWorld;
using test::Received;
using test::Reply;
using test::reply;

json bodyOf(const Received& r) {
  auto j = parseJSON(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  return j ? *j : json();
}

int64_t aiLeftNow(HubWorld& w) {
  Lock l(w.hub().mu);
  return w.hub().aiLeft;
}

TEST(HubAILeft, OnlyAWholeCountOfZeroOrMore) {
  struct Case {
    const char* body;
    int64_t want;
  } cases[] = {{R"({"Left": 5})", 5},
               {R"({"left": 0})", 0},
               {R"({})", -1},
               {R"({"Left": "5"})", -1},
               {R"({"Left": 2.5})", -1},
               {R"({"Left": -3})", -1},
               {R"({"Left": null})", -1},
               {R"([5])", -1}};
  for (const auto& c : cases) EXPECT_EQ(hubAILeft(json::parse(c.body), "Left"), c.want) << c.body;
}

TEST(AskHubAILeft, HostAnswerStoresTheCountAndSendsTheRequestFields) {
  HubWorld w;
  Config c = w.withHost();
  w.fake.server().on("POST", "/api/ai", reply(200, R"({"answer": "Plant wheat.", "LEFT": 12})"));
  Request req{"q",
              "ai",
              {{"question", "what now?"},
               {"history", "me: a"},
               {"context", "Day 1"},
               {"history", "ai: b"},
               {"history", "me: c"}}};
  auto r = askHubAILeft(w.deps(), c, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->answer, "Plant wheat.");
  EXPECT_EQ(r->left, 12);
  EXPECT_EQ(aiLeftNow(w), 12);
  auto calls = w.fake.to("/api/ai");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer " + c.hubToken);
  json b = bodyOf(calls[0]);
  EXPECT_EQ(b["question"], "what now?");
  EXPECT_EQ(b["context"], "Day 1");
  EXPECT_EQ(b["persona"], "");
  EXPECT_EQ(b["history"], json::array({"me: a", "ai: b", "me: c"}));

  // No history fields: null.
  ASSERT_TRUE(askHubAILeft(w.deps(), c, Request{"q", "ai", {{"question", "x"}}}));
  EXPECT_TRUE(bodyOf(w.fake.to("/api/ai").back())["history"].is_null());
}

TEST(AskHubAILeft, MissingCountBlankAnswerAndHubErrors) {
  HubWorld w;
  Config c = w.withHost();
  {
    Lock l(w.hub().mu);
    w.hub().aiLeft = 6;
  }
  Request req{"q", "ai", {{"question", "hi"}}};
  w.fake.server().on("POST", "/api/ai", reply(200, R"({"Answer": "Hello"})"));
  auto noCount = askHubAILeft(w.deps(), c, req);
  ASSERT_TRUE(noCount);
  EXPECT_EQ(noCount->left, -1);
  EXPECT_EQ(aiLeftNow(w), 6) << "an absent count leaves the shown count alone";

  struct Case {
    Reply hub;
    std::string err;
  } cases[] = {
      {reply(200, R"({"Answer": " ", "Left": 2})"), "the server's AI gave no answer"},
      {reply(200, R"({"Answer": 7, "Left": 2})"), "the server's AI gave no answer"},
      {reply(200, ""), "the server's AI gave no answer"},
      {reply(429, R"({"error": "you used all 20 AI answers today"})"), "you used all 20 AI answers today"}};
  for (const auto& k : cases) {
    w.fake.server().on("POST", "/api/ai", k.hub);
    auto r = askHubAILeft(w.deps(), c, req);
    ASSERT_FALSE(r) << k.hub.body;
    EXPECT_EQ(r.error().message(), k.err) << k.hub.body;
  }
}

TEST(AskHubAILeft, AnotherPlayerIsRegisteredAndLeavesTheHostCountAlone) {
  HubWorld w;
  Config c = w.withHost();
  w.fake.server().on("POST", "/api/ai", reply(200, R"({"Answer": "Hi Bo", "Left": 1})"));
  Request req{"q", "ai", {{"as", "bo_7"}, {"asName", "Bo"}, {"asFarm", "Bo Farm"}, {"question", "hi"}}};
  auto r = askHubAILeft(w.deps(), c, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->left, 1);
  EXPECT_EQ(aiLeftNow(w), 0);
  std::string bo;
  for (const auto& a : w.fake.accounts())
    if (a.name == "Bo") bo = a.token;
  ASSERT_FALSE(bo.empty());
  EXPECT_EQ(w.fake.to("/api/ai").back().header("authorization"), "Bearer " + bo);

  // A key that cannot name a player ends the call before the hub is asked.
  auto bad = askHubAILeft(w.deps(), c, Request{"q", "ai", {{"as", "../x"}, {"question", "hi"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(w.fake.to("/api/ai").size(), 1u);
}

// Wallpapers beside the link folder against the fake hub's pictures.
class WallpaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = w.withHost();
    fs::create_directories(w.link());
    folder = wallpaperFolder(w.link());
  }
  void put(const std::string& name) {
    fs::create_directories(folder);
    ASSERT_FALSE(writeFileAtomic(folder / name, "old", WriteKind::Replaced));
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t fetches() { return w.fake.received().size(); }

  HubWorld w;
  Config cfg;
  fs::path folder;
  const std::string a = "0123456789abcdef", b = "fedcba9876543210", c = "00000000000000ff";
};

TEST_F(WallpaperTest, MirrorsTheOfferedStems) {
  EXPECT_EQ(folder, w.link().parent_path() / "wallpapers");
  put("web_" + a + "_1x1.png");      // offered: kept whatever size its name states
  put("web_" + c + "_640x480.png");  // no longer offered: deleted
  put("web_junk.png");               // ours, stem not offered: deleted
  put("notes.txt");                  // not ours: kept
  put("web_" + c + "_640x480.jpg");  // not ours: kept
  w.fake.server().clearLog();
  syncWallpapers(w.deps(), w.link(), std::vector<std::string>{a, b, "NOTAHEX", "../../x", a}, cfg);
  EXPECT_EQ(files(), (std::vector<std::string>{"notes.txt", "web_" + c + "_640x480.jpg",
                                               "web_" + a + "_1x1.png", "web_" + b + "_8x6.png"}));
  auto got = w.fake.received();
  ASSERT_EQ(got.size(), 1u) << "only the missing stem is fetched";
  EXPECT_EQ(got[0].path, "/img/" + b + "_full.jpg");
  EXPECT_TRUE(got[0].header("authorization").empty());
  EXPECT_EQ(test::slurp(folder / ("web_" + a + "_1x1.png")), "old");

  // Again: nothing to fetch. With no list in the answer nothing is removed.
  syncWallpapers(w.deps(), w.link(), std::vector<std::string>{a, b}, cfg);
  syncWallpapers(w.deps(), w.link(), std::nullopt, cfg);
  EXPECT_EQ(w.fake.received().size(), 1u);
  EXPECT_EQ(files().size(), 4u);
  // An empty list removes ours only.
  syncWallpapers(w.deps(), w.link(), std::vector<std::string>{}, cfg);
  EXPECT_EQ(files(), (std::vector<std::string>{"notes.txt", "web_" + c + "_640x480.jpg"}));
}

TEST_F(WallpaperTest, UndecodableOrMissingPictureLeavesNoFileAndIsTriedAgain) {
  w.fake.server().onPrefix("GET", "/img/", [](const Received& r) {
    return r.path.find("fedcba") != std::string::npos ? reply(404, "")
                                                      : reply(200, "not a picture", "image/jpeg");
  });
  w.fake.server().clearLog();
  syncWallpapers(w.deps(), w.link(), std::vector<std::string>{a, b}, cfg);
  EXPECT_TRUE(files().empty());
  syncWallpapers(w.deps(), w.link(), std::vector<std::string>{a, b}, cfg);
  EXPECT_EQ(w.fake.received().size(), 4u);
}

TEST_F(WallpaperTest, LinksAreNeitherFollowedNorDeleted) {
  fs::create_directories(folder);
  fs::path outside = w.tmp / "precious.png";
  ASSERT_FALSE(writeFileAtomic(outside, "keep", WriteKind::Replaced));
  fs::create_symlink(outside, folder / ("web_" + c + "_1x1.png"));
  syncWallpapers(w.deps(), w.link(), std::vector<std::string>{}, cfg);
  EXPECT_EQ(test::slurp(outside), "keep");
  EXPECT_TRUE(fs::is_symlink(folder / ("web_" + c + "_1x1.png")));
}

}  // namespace
}  // namespace tl
