#include "hub/identity.h"

#include <gtest/gtest.h>

#include <functional>

#include "hub/client.h"
#include "hub/runs.h"
#include "hub/status.h"
#include "hub_world.h"

namespace tl {
namespace {

using test::HubWorld;

bool logHas(HubWorld& w, const std::string& part) {
  for (const auto& line : w.state().logCopy())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

TEST(PlayerKeys, Pattern) {
  EXPECT_TRUE(isHostKey(""));
  EXPECT_TRUE(isHostKey("host"));
  EXPECT_FALSE(isHostKey("Host"));
  for (std::string ok : std::vector<std::string>{"a", "Bob_2", "x-y", std::string(40, 'k')}) EXPECT_TRUE(validPlayerKey(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", std::string(41, 'k'), "a b", "../x", "a/b", "é", "a.b"})
    EXPECT_FALSE(validPlayerKey(bad)) << bad;
}

TEST(PlayerKeys, Folders) {
  std::filesystem::path game = "/g";
  EXPECT_EQ(idFolder(game, "host"), linkFolder(game));
  EXPECT_EQ(idFolder(game, ""), linkFolder(game));
  EXPECT_EQ(idFolder(game, "bob"), linkFolder(game) / "p" / "bob");
}

TEST(HubConnect, FirstStartRegistersTheHost) {
  HubWorld w;
  {
    auto r = w.runs().runFor("host");
    Lock l(r->mu);
    r->msgs["old"] = hubMessage{"old", "a", "b", "x", "", 5};
    r->lastMsg = 5;
  }
  Config c = w.config();
  c.farmName = "Hill Farm";
  w.setConfig(c);

  ASSERT_FALSE(hubConnect(w.deps()));

  auto reg = w.fake.to("/api/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].header("authorization"), "");
  EXPECT_EQ(json::parse(reg[0].body), json({{"name", "Farmer"}, {"farm", "Hill Farm"}}));

  auto acc = w.fake.accounts().at(0);
  Config now = w.config();
  EXPECT_EQ(now.hubToken, acc.token);
  EXPECT_EQ(now.hubID, acc.id);
  EXPECT_EQ(now.hubCode, acc.code);
  EXPECT_EQ(now.hubFor, w.fake.url());
  EXPECT_EQ(now.hubName, "Farmer");
  EXPECT_EQ(now.playerName, "Farmer");
  EXPECT_EQ(w.savedConfig().hubToken, acc.token);  // saved
  EXPECT_TRUE(logHas(w, "joined Test Hub as Farmer (" + acc.code + ")"));
  {
    auto r = w.runs().runFor("host");
    Lock l(r->mu);
    EXPECT_TRUE(r->msgs.empty());
    EXPECT_EQ(r->lastMsg, 0);
  }

  // The profile went with the new token and no name.
  auto me = w.fake.to("/api/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("authorization"), "Bearer " + acc.token);
  EXPECT_EQ(json::parse(me[0].body), json({{"farm", "Hill Farm"}, {"shareStats", true}}));

  Lock l(w.hub().mu);
  EXPECT_EQ(w.hub().info.value("name", ""), "Test Hub");
  EXPECT_TRUE(w.hub().features["gram"]);
  EXPECT_FALSE(w.hub().features["dealer"]);
  EXPECT_EQ(w.hub().aiLeft, 7);
  EXPECT_EQ(w.hub().nameErr, "");
}

TEST(HubConnect, OnlyJSONTrueSwitchesCount) {
  HubWorld w;
  w.withHost();
  w.fake.setInfo(json{{"name", "H"}, {"features", {{"gram", true}, {"book", "true"}, {"ai", 1}, {"calls", false}}}});
  ASSERT_FALSE(hubConnect(w.deps()));
  EXPECT_TRUE(w.fake.to("/api/register").empty());
  Lock l(w.hub().mu);
  EXPECT_TRUE(w.hub().features["gram"]);
  EXPECT_FALSE(w.hub().features["book"]);
  EXPECT_FALSE(w.hub().features["ai"]);
  EXPECT_FALSE(w.hub().features["calls"]);
}

// The address the token was issued for, in another spelling, is the same hub: the saved account
// is used, never replaced by a new registration. Another hub registers.
TEST(HubConnect, SameHubInAnotherSpellingKeepsTheAccount) {
  struct Case {
    const char* name;
    std::function<void(Config&, const std::string& url)> change;
    bool registers;
  } cases[] = {
      {"trailing slash on the token's address", [](Config& c, const std::string& u) { c.hubFor = u + "/"; },
       false},
      {"trailing slash on the setting", [](Config& c, const std::string& u) { c.hubURL = u + "/"; }, false},
      {"scheme in capitals", [](Config& c, const std::string& u) { c.hubURL = "HTTP" + u.substr(4); }, false},
      {"token's address in capitals",
       [](Config& c, const std::string& u) { c.hubFor = "Http" + u.substr(4) + "/"; }, false},
      {"another path is another hub", [](Config& c, const std::string& u) { c.hubFor = u + "/other"; }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HubWorld w;
    Config c = w.withHost();
    const std::string token = c.hubToken;
    tc.change(c, w.fake.url());
    w.setConfig(c);
    ASSERT_FALSE(hubConnect(w.deps()));
    EXPECT_EQ(w.fake.to("/api/register").size(), tc.registers ? 1u : 0u);
    EXPECT_EQ(w.config().hubToken == token, !tc.registers);
    if (!tc.registers) {
      auto me = w.fake.to("/api/me");
      ASSERT_EQ(me.size(), 1u);
      EXPECT_EQ(me[0].header("authorization"), "Bearer " + token);
    }
  }
}

TEST(HubConnect, RefusedNameKeepsTheAccountWorking) {
  HubWorld w;
  Config c = w.withHost("Ann");
  c.playerName = "Queen";
  w.setConfig(c);
  w.fake.refuseNames("that name is taken");

  ASSERT_FALSE(hubConnect(w.deps()));
  auto me = w.fake.to("/api/me");
  ASSERT_EQ(me.size(), 2u);
  EXPECT_EQ(json::parse(me[0].body).value("name", ""), "Queen");
  EXPECT_FALSE(json::parse(me[1].body).contains("name"));
  {
    Lock l(w.hub().mu);
    EXPECT_EQ(w.hub().nameErr, "that name is taken");
  }
  EXPECT_TRUE(logHas(w, "name not changed: that name is taken"));
  Config now = w.config();
  EXPECT_EQ(now.hubName, "Ann");
  EXPECT_EQ(now.playerName, "Ann");  // the answered name wins back
}

TEST(HubConnect, AcceptedNameIsTakenIn) {
  HubWorld w;
  Config c = w.withHost("Ann");
  c.playerName = "Queen";
  w.setConfig(c);
  ASSERT_FALSE(hubConnect(w.deps()));
  Config now = w.config();
  EXPECT_EQ(now.hubName, "Queen");
  EXPECT_EQ(now.playerName, "Queen");
  EXPECT_EQ(w.savedConfig().hubName, "Queen");
  Lock l(w.hub().mu);
  EXPECT_EQ(w.hub().nameErr, "");
}

TEST(HubConnect, FailuresEndTheHandshake) {
  struct Case {
    const char* path;
    test::Reply reply;
    const char* err;
  } cases[] = {
      {"/api/info", test::reply(500, R"({"error":"down for maintenance"})"), "down for maintenance"},
      {"/api/info", test::reply(200, "<html>"), "bad answer"},
      {"/api/info", test::reply(200, "[1,2]"), "bad answer"},
      {"/api/register", test::reply(403, R"({"error":"registrations closed"})"), "registrations closed"},
      {"/api/register", test::reply(200, R"({"id":"x"})"), "bad answer"},  // no token
  };
  for (const auto& tc : cases) {
    HubWorld w;
    w.fake.server().on(std::string(tc.path) == "/api/info" ? "GET" : "POST", tc.path, tc.reply);
    Error err = hubConnect(w.deps());
    ASSERT_TRUE(err) << tc.path;
    EXPECT_NE(err.message().find(tc.err), std::string::npos) << err.message();
    EXPECT_EQ(w.config().hubToken, "");
  }
  Config none;
  none.hubURL = "";
  {
    HubWorld w;
    w.setConfig(none);
    EXPECT_EQ(hubConnect(w.deps()).message(), "no server set");
  }
}

TEST(IdentCfg, HostAndBadKeys) {
  HubWorld w;
  Config c = w.withHost();
  for (const char* k : {"", "host"}) {
    auto got = identCfg(w.deps(), c, k, "", "");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c);
  }
  EXPECT_EQ(identCfg(w.deps(), c, std::string(41, 'a'), "Bob", "").error().message(), "bad player key");
  EXPECT_EQ(identCfg(w.deps(), c, "a b", "Bob", "").error().message(), "bad player key");
  EXPECT_EQ(identCfg(w.deps(), c, "bob", "", "").error().message(), "unknown player");
  EXPECT_TRUE(w.fake.to("/api/register").empty());
  EXPECT_TRUE(w.config().ids.empty());
}

TEST(IdentCfg, NewPlayerRegistersWithTheHostToken) {
  HubWorld w;
  Config c = w.withHost();
  auto got = identCfg(w.deps(), c, "bob", "Bob", "Bob's Farm");
  ASSERT_TRUE(got) << got.error().message();

  auto reg = w.fake.to("/api/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].header("authorization"), "Bearer " + c.hubToken);
  EXPECT_EQ(json::parse(reg[0].body), json({{"name", "Bob"}, {"farm", "Bob's Farm"}, {"auto", true}}));
  auto bob = w.fake.accounts().back();
  EXPECT_EQ(got->hubToken, bob.token);
  EXPECT_EQ(got->hubID, bob.id);
  EXPECT_EQ(got->hubCode, bob.code);
  EXPECT_EQ(got->hubFor, w.fake.url());
  EXPECT_EQ(got->hubName, c.hubName);  // the host's name stays

  Ident stored = w.savedConfig().ids.at("bob");
  EXPECT_EQ(stored, (Ident{bob.token, bob.id, bob.code, "Bob", "Bob's Farm", w.fake.url(), ""}));
  EXPECT_TRUE(logHas(w, "Bob joined the Hub through this game (" + bob.code + ")"));

  // Known from now on: no second registration, a farm change goes to the profile.
  auto again = identCfg(w.deps(), c, "bob", "Bob", "New Farm");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hubToken, bob.token);
  EXPECT_EQ(w.fake.to("/api/register").size(), 1u);
  auto me = w.fake.to("/api/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("authorization"), "Bearer " + bob.token);
  EXPECT_EQ(json::parse(me[0].body), json({{"farm", "New Farm"}}));
  EXPECT_EQ(w.config().ids.at("bob").farm, "New Farm");
}

TEST(IdentCfg, IdentityOfAnotherHubOrWithoutTokenRegistersAgain) {
  for (Ident old : {Ident{"t", "i", "c", "Bob", "", "https://old.example.com", ""},
                    Ident{"", "i", "c", "Bob", "", "", ""}}) {
    HubWorld w;
    Config c = w.withHost();
    if (old.forHub.empty()) old.forHub = c.hubURL;
    c.ids["bob"] = old;
    w.setConfig(c);
    auto got = identCfg(w.deps(), c, "bob", "Bob", "");
    ASSERT_TRUE(got);
    EXPECT_EQ(w.fake.to("/api/register").size(), 1u);
    EXPECT_EQ(w.config().ids.at("bob").forHub, c.hubURL);
  }
}

TEST(IdentCfg, IdentityOfTheSameHubInAnotherSpellingIsKept) {
  for (const char* suffix : {"/", ""}) {
    SCOPED_TRACE(suffix);
    HubWorld w;
    Config c = w.withHost();
    c.ids["bob"] = Ident{"tb", "ib", "cb", "Bob", "", "HTTP" + w.fake.url().substr(4) + suffix, ""};
    w.setConfig(c);
    auto got = identCfg(w.deps(), c, "bob", "Bob", "");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->hubToken, "tb");
    EXPECT_TRUE(w.fake.to("/api/register").empty());
  }
}

// Made-up players sent by the game (or a mod) cannot make hub accounts without end: registrations
// come at most four a minute, and sixteen players are kept at most. Known players still work.
TEST(IdentCfg, AFullGameRegistersAtOnceAndNoMore) {
  HubWorld w;
  Config c = w.withHost();
  auto tryPlayer = [&](const Config& as, size_t i) {
    return identCfg(w.deps(), as, "p" + std::to_string(i), "P", "");
  };
  // Every player of a full game opens the phone in the same minute.
  for (size_t i = 0; i < kMaxPlayerIdentities; ++i) ASSERT_TRUE(tryPlayer(c, i)) << i;
  auto full = tryPlayer(c, kMaxPlayerIdentities);
  ASSERT_FALSE(full);
  EXPECT_FALSE(full.error().is(ErrKind::Busy));
  EXPECT_EQ(full.error().message(), "this game already has 16 players on the Hub - no room for more");
  EXPECT_TRUE(tryPlayer(c, 0));  // known: no registration needed
  EXPECT_EQ(w.fake.to("/api/register").size(), kMaxPlayerIdentities);
  EXPECT_EQ(w.savedConfig().ids.size(), kMaxPlayerIdentities);

  // Registering a player again (its account belongs to another hub) still counts against the
  // minute: the 17th registration in it waits.
  ASSERT_FALSE(w.state().editConfig([](Config& cfg) { cfg.ids["p0"].forHub = "http://other.example"; }));
  auto again = tryPlayer(c, 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrKind::Busy));
  w.clock.advance(kRegistrationWindow);
  EXPECT_TRUE(tryPlayer(c, 0));
}

TEST(SwitchHubAccount, ParksAndRestoresAccounts) {
  Config c;
  c.hubURL = "https://b.example.com";
  c.hubToken = "ta";
  c.hubID = "ia";
  c.hubCode = "ca";
  c.hubFor = "https://A.example.com/";
  c.hubName = "Ann";
  c.hubDiscord = "ann#1";
  switchHubAccount(c);
  EXPECT_EQ(c.hubToken, "");
  EXPECT_EQ(c.hubFor, "");
  EXPECT_EQ(c.hubName, "");
  EXPECT_EQ(c.hubDiscord, "");
  ASSERT_EQ(c.hubAccounts.count("https://a.example.com"), 1u);
  EXPECT_EQ(c.hubAccounts["https://a.example.com"],
            (Ident{"ta", "ia", "ca", "Ann", "", "https://A.example.com/", "ann#1"}));
  EXPECT_EQ(hubToken(c), "");  // nothing goes to the new hub

  // Back to the first hub: its account comes back and leaves the parking.
  c.hubURL = "https://a.example.com/";
  switchHubAccount(c);
  EXPECT_EQ(c.hubToken, "ta");
  EXPECT_EQ(c.hubFor, "https://a.example.com");
  EXPECT_EQ(c.hubDiscord, "ann#1");
  EXPECT_TRUE(c.hubAccounts.empty());
  EXPECT_EQ(hubToken(c), "ta");

  // Same hub in another spelling: nothing changes.
  Config same = c;
  same.hubURL = "HTTPS://A.EXAMPLE.COM";
  switchHubAccount(same);
  EXPECT_EQ(same, (Config{[&] { Config x = c; x.hubURL = "HTTPS://A.EXAMPLE.COM"; return x; }()}));
}

}  // namespace
}  // namespace tl
