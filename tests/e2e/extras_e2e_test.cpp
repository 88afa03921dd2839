// The hub's shared extras and the family characters from the mod's side: `ai` requests answered
// by the hub's AI (with the answers left) and by the family characters, another player never
// answered with the user's key, and the hub's wallpapers mirrored beside the link folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/app_runner.h"
#include "support/fake_hub.h"
#include "support/fake_server.h"

namespace tl::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSecretKey = "sk-e2e-family-0123456789";

TEST(ExtrasE2E, HubAIFamilyCharactersAndWallpapers) {
  FakeHub hub;
  FakeServer provider;
  provider.on(
      "POST", "/v1/messages",
      reply(200, json{{"content", json::array({{{"type", "text"}, {"text", "Hello, dear!"}}})}}.dump()));
  hub.server().on("POST", "/api/ai", reply(200, R"({"Answer": "Sow barley next.", "Left": 11})"));
  hub.server().on("POST", "/api/aiFamily", reply(200, R"({"answer": "Hi from Grandpa", "left": 10})"));
  const std::string stem = "0123456789abcdef";
  hub.setSync("*", json{{"wallpapers", {stem, "../../evil"}}});

  AppOptions o;
  o.config = json{{"hubURL", hub.url()}, {"playerName", "Ann"}, {"farmName", "Hill Farm"}};
  o.env["TILLVALELINK_CLAUDE"] = provider.url();
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();
  auto status = app.waitXML("status.xml", 30s, [](const pugi::xml_document& d) {
    return std::string(d.child("status").attribute("hub").value()) == "true";
  });
  ASSERT_TRUE(status) << app.logText();

  // Wallpapers: the offered stem as a PNG in the folder beside the link folder.
  const fs::path wall = app.linkFolder().parent_path() / "wallpapers" / ("web_" + stem + "_8x6.png");
  for (int i = 0; i < 200 && !fs::exists(wall); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(wall)) << app.logText();

  // The host without an own key: the hub's AI answers with the count left.
  app.writeRequest("a1", "ai", {{"question", "What next?"}, {"history", "me: hi"}, {"history", "ai: hello"}});
  auto ans = app.waitAnswer("a1", 30s);
  ASSERT_TRUE(ans) << app.logText();
  EXPECT_TRUE(ans->ok) << ans->raw;
  EXPECT_EQ(ans->field("answer"), "Sow barley next.");
  EXPECT_EQ(ans->field("left"), "11");
  EXPECT_EQ(json::parse(hub.to("/api/ai").back().body)["history"], json::array({"me: hi", "ai: hello"}));
  auto st = app.waitXML("status.xml", 30s, [](const pugi::xml_document& d) {
    return std::string(d.child("status").attribute("aiLeft").value()) == "11";
  });
  EXPECT_TRUE(st) << "status.xml shows the new count";

  // A family character through the hub.
  app.writeRequest("f1", "ai",
                   {{"mode", "family"}, {"kind", "Call"}, {"persona", "Grandpa Joe"}, {"question", "Hi!"}});
  ans = app.waitAnswer("f1", 30s);
  ASSERT_TRUE(ans) << app.logText();
  EXPECT_TRUE(ans->ok) << ans->raw;
  EXPECT_EQ(ans->field("answer"), "Hi from Grandpa");
  EXPECT_EQ(ans->field("via"), "hub");
  EXPECT_EQ(ans->field("left"), "10");
  EXPECT_EQ(json::parse(hub.to("/api/aiFamily").back().body)["kind"], "call");
  EXPECT_TRUE(provider.received().empty());
}

TEST(ExtrasE2E, FamilyWithTheOwnKeyForTheHostOnly) {
  FakeServer provider;
  provider.on(
      "POST", "/v1/messages",
      reply(200, json{{"content", json::array({{{"type", "text"}, {"text", "Hello, **dear**!"}}})}}.dump()));
  AppOptions o;
  o.config = json{{"aiOn", true}, {"aiProvider", "anthropic"}, {"aiKey", kSecretKey}};
  o.env["TILLVALELINK_CLAUDE"] = provider.url();
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();

  app.writeRequest(
      "f1", "ai", {{"mode", "family"}, {"persona", "Aunt May"}, {"question", "Hi!"}, {"memory", "cat: Tom"}});
  auto ans = app.waitAnswer("f1", 30s);
  ASSERT_TRUE(ans) << app.logText();
  EXPECT_TRUE(ans->ok) << ans->raw;
  EXPECT_EQ(ans->field("answer"), "Hello, dear!");
  EXPECT_EQ(ans->field("via"), "own");
  EXPECT_FALSE(ans->field("left").has_value());
  ASSERT_EQ(provider.received().size(), 1u);
  EXPECT_EQ(json::parse(provider.received()[0].body)["max_tokens"], 150);

  // Another player of the hosted game: never the user's key.
  app.writeRequest("f2", "ai",
                   {{"mode", "family"}, {"as", "pal"}, {"persona", "Aunt May"}, {"question", "Hi!"}});
  ans = app.waitAnswer("f2", 30s);
  ASSERT_TRUE(ans) << app.logText();
  EXPECT_FALSE(ans->ok);
  EXPECT_EQ(ans->error, "the server has no AI switched on");
  EXPECT_EQ(ans->field("answer"), "");
  EXPECT_EQ(provider.received().size(), 1u);
  EXPECT_EQ(app.logText().find(kSecretKey), std::string::npos);
}

}  // namespace
}  // namespace tl::test
