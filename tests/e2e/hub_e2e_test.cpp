// The real program against a fake hub: registration, documents of the host and of other
// players, a forgotten token, calls and the status document, and a hub that stalls.
#include <gtest/gtest.h>

#include <string>

#include "support/app_runner.h"
#include "support/fake_hub.h"
#include "support/stalled_routes.h"

namespace tl::test {
namespace {

using nlohmann::json;

std::string attr(const XmlDoc& d, const char* path, const char* name) {
  if (!d) return {};
  return d->first_element_by_path(path).attribute(name).value();
}

struct HubApp {
  FakeHub hub;
  std::unique_ptr<AppRunner> app;
  explicit HubApp(json extra = json::object()) {
    AppOptions o;
    o.config = json{{"hubURL", hub.url()}, {"playerName", "Ann"}, {"farmName", "Hill Farm"}};
    for (auto& [k, v] : extra.items()) o.config[k] = v;
    app = std::make_unique<AppRunner>(o);
  }
};

TEST(HubE2E, FirstStartRegistersAndStaysInSync) {
  HubApp h;
  ASSERT_TRUE(h.app->start()) << h.app->childOutput();
  auto social = h.app->waitXML("social.xml", 30s);
  ASSERT_TRUE(social) << h.app->logText();
  ASSERT_EQ(h.hub.accounts().size(), 1u);
  auto host = h.hub.accounts()[0];
  EXPECT_EQ(host.name, "Ann");
  EXPECT_EQ(host.registeredWith, "");
  EXPECT_EQ(attr(social, "social/me", "name"), "Ann");
  EXPECT_EQ(attr(social, "social", "pictures"), "true");
  EXPECT_TRUE(h.app->waitLog("joined Test Hub as Ann (" + host.code + ")"));

  // The status document reports the hub in sync with its name and switches.
  auto status = h.app->waitXML("status.xml", 30s, [](const pugi::xml_document& d) {
    return std::string(d.child("status").attribute("hub").value()) == "true";
  });
  ASSERT_TRUE(status) << h.app->logText();
  EXPECT_EQ(attr(status, "status", "hubName"), "Test Hub");
  EXPECT_EQ(attr(status, "status", "gram"), "true");
  EXPECT_EQ(attr(status, "status", "dealer"), "false");

  // The token is kept in the settings file.
  auto cfg = json::parse(slurp(h.app->configFile()));
  EXPECT_EQ(cfg.value("hubToken", ""), host.token);

  // A call shows up in calls.xml within a few polls.
  h.hub.setPoll(5, json::array({{{"id", "c1"}, {"with", "id9"}, {"name", "Zed"}, {"state", "ringing"}, {"incoming", true}}}));
  auto calls = h.app->waitXML("calls.xml", 30s);
  ASSERT_TRUE(calls);
  EXPECT_EQ(attr(calls, "calls/call", "id"), "c1");
  EXPECT_EQ(attr(calls, "calls/call", "state"), "ringing");
}

TEST(HubE2E, SecondPlayerHelloRegistersWithTheHostToken) {
  HubApp h;
  ASSERT_TRUE(h.app->start());
  ASSERT_TRUE(h.app->waitXML("social.xml", 30s)) << h.app->logText();
  auto host = h.hub.accounts().at(0);

  h.app->writeRequest("h1", "hello", {{"as", "bob"}, {"asName", "Bob"}, {"asFarm", "Low Farm"}});
  auto ans = h.app->waitAnswer("h1", 30s);
  ASSERT_TRUE(ans);
  ASSERT_TRUE(ans->ok) << ans->error;
  auto bob = h.hub.accounts().back();
  EXPECT_EQ(bob.name, "Bob");
  EXPECT_TRUE(bob.autoReg);
  EXPECT_EQ(bob.registeredWith, "Bearer " + host.token);
  EXPECT_EQ(ans->field("code"), bob.code);

  auto social = h.app->waitXML("p/bob/social.xml", 30s);
  ASSERT_TRUE(social) << h.app->logText();
  EXPECT_EQ(attr(social, "social/me", "name"), "Bob");
  EXPECT_EQ(attr(social, "social", "pictures"), "false");
  EXPECT_FALSE(std::filesystem::exists(h.app->linkFolder() / "p" / "bob" / "avatars"));

  // The host's own hello answers the host's code; an unknown player without a name is refused.
  h.app->writeRequest("h2", "hello", {});
  auto hostAns = h.app->waitAnswer("h2", 30s);
  ASSERT_TRUE(hostAns);
  EXPECT_EQ(hostAns->field("code"), host.code);
  h.app->writeRequest("h3", "hello", {{"as", "eve"}});
  auto eve = h.app->waitAnswer("h3", 30s);
  ASSERT_TRUE(eve);
  EXPECT_FALSE(eve->ok);
  EXPECT_EQ(eve->error, "unknown player");
}

TEST(HubE2E, ForgottenTokenRegistersAgain) {
  // The settings hold a token the hub no longer knows.
  HubApp h;
  AppOptions o;
  o.config = json{{"hubURL", h.hub.url()}, {"playerName", "Ann"}, {"hubToken", "stale"}, {"hubFor", h.hub.url()},
                  {"hubName", "Ann"}};
  h.app = std::make_unique<AppRunner>(o);
  ASSERT_TRUE(h.app->start());
  ASSERT_TRUE(waitUntil([&] { return h.hub.accounts().size() == 1; }, 45s)) << h.app->logText();
  auto fresh = h.hub.accounts().back();
  EXPECT_EQ(fresh.name, "Ann");
  ASSERT_TRUE(h.app->waitXML("social.xml", 30s)) << h.app->logText();
  EXPECT_TRUE(waitUntil([&] { return json::parse(slurp(h.app->configFile())).value("hubToken", "") == fresh.token; }));
}

// A hub that stalls holds up only the requests that wait on it: with sixty searches all waiting
// at the hub at once, the kinds that call no outside service are answered, the program's threads
// stay bounded, and every search is answered once the hub answers.
TEST(HubE2E, QuickRequestsAreAnsweredWhileSixtyWaitOnAStalledHub) {
  constexpr int kSearches = 60;
  HubApp h;
  StalledRoutes stalled(120s);  // held until released below
  stalled.add(h.hub.server(), "GET", "/api/search", reply(200, R"({"players": []})"));
  ASSERT_TRUE(h.app->start()) << h.app->childOutput();
  ASSERT_TRUE(h.app->waitXML("social.xml", 30s)) << h.app->logText();

  for (int i = 0; i < kSearches; ++i) h.app->writeRequest("s" + std::to_string(i), "search", {{"q", "ann"}});
  ASSERT_TRUE(stalled.waitHeld(kSearches, 30s)) << "at the hub at once: " << stalled.held();

  const char* quick[] = {"modUpdateStatus", "storageInfo", "modUpdateResetTrust"};
  for (const char* kind : quick) h.app->writeRequest(std::string("q-") + kind, kind);
  for (const char* kind : quick) {
    auto ans = h.app->waitAnswer(std::string("q-") + kind, 20s);
    ASSERT_TRUE(ans) << kind << " waited behind the hub";
    EXPECT_TRUE(ans->ok) << kind << ": " << ans->error;
  }
  EXPECT_EQ(stalled.held(), kSearches) << "answered while the hub still held every search";
  EXPECT_LT(h.app->threadCount(), 150);

  stalled.release();
  for (int i = 0; i < kSearches; ++i) {
    auto ans = h.app->waitAnswer("s" + std::to_string(i), 30s);
    ASSERT_TRUE(ans) << i;
    EXPECT_TRUE(ans->ok) << i << ": " << ans->error;
  }
}

}  // namespace
}  // namespace tl::test
