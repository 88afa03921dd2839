#include "social/moderation.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "core/timefmt.h"
#include "hub/hub_world.h"

namespace tl {
namespace {

using test::HubWorld;
using test::loadXML;
using test::Received;
using test::reply;
using test::slurp;

const char* kStem = "0123456789abcdef";

struct Mod : HubWorld {
  Config host;
  Mod() { host = withHost(); }
  std::pair<Error, Response> ask(const std::string& kind, std::vector<Field> fields) {
    return HubWorld::ask(host, kind, std::move(fields));
  }
  int64_t now() { return unixMillis(clock.wallNow()); }
};

TEST(ModPlayers, DocumentWithMinutesAvatarsAndFlags) {
  Mod w;
  const int64_t now = w.now();
  json players = json::array();
  players.push_back(
      {{"id", "p0"},
       {"name", "Zed"},
       {"avatar", kStem},
       {"lastSeen", now / 1000 - 125},
       {"online", true},
       {"ips", {"10.0.0.1", "10.0.0.2"}},
       {"muteUntil", now + 30000},
       {"suspendUntil", now - 1000},
       {"warnings", 2},
       {"staff", "admin"},
       {"lastWarnings", {{{"time", now - 5 * 60000 - 10}, {"by", "Mo"}, {"text", "calm down"}}}}});
  for (int i = 1; i < 100; ++i)
    players.push_back({{"id", "p" + std::to_string(i)}, {"avatar", kStem}, {"lastSeen", now / 1000}});
  w.fake.server().on("GET", "/api/mod/players",
                     reply(200, json{{"role", "mod"}, {"players", players}}.dump()));
  json hits = json::array();
  for (int i = 0; i < 12; ++i) hits.push_back("w" + std::to_string(i));
  w.fake.server().on("GET", "/api/mod/flags",
                     reply(200, json{{"flags",
                                      {{{"id", "f1"},
                                        {"time", now - 3 * 60000},
                                        {"player", "p0"},
                                        {"targetName", "Ann"},
                                        {"text", "rude"},
                                        {"hits", hits},
                                        {"level", 2},
                                        {"muteUntil", now + 10 * 60000},
                                        {"banned", false}}}}}
                                    .dump()));

  auto [err, res] = w.ask("modPlayers", {{"q", "z ed"}});
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(res.fields.size(), 1u);
  EXPECT_EQ(res.fields[0].value, "mod.xml");
  EXPECT_EQ(w.fake.to("/api/mod/players").at(0).query, "q=z+ed");
  EXPECT_EQ(w.fake.to("/api/mod/flags").at(0).query, "state=open");

  auto doc = loadXML(w.link() / "mod.xml");
  auto root = doc.child("mod");
  EXPECT_STREQ(root.attribute("role").value(), "mod");
  EXPECT_STREQ(root.attribute("time").value(), std::to_string(now).c_str());
  int count = 0, withAvatar = 0;
  for (auto p : root.children("player")) {
    ++count;
    if (p.attribute("avatar")) ++withAvatar;
  }
  EXPECT_EQ(count, 100);
  EXPECT_EQ(withAvatar, 80);
  auto zed = root.child("player");
  std::vector<std::string> attrs;
  for (auto a : zed.attributes()) attrs.push_back(a.name());
  EXPECT_EQ(attrs, (std::vector<std::string>{"id", "name", "farm", "code", "avatar", "lastSeen", "online",
                                             "ips", "banned", "muteUntil", "suspendUntil", "warnings",
                                             "reports", "posts", "staff", "seenMins", "muteMins"}));
  EXPECT_STREQ(zed.attribute("ips").value(), "10.0.0.1 10.0.0.2");
  EXPECT_STREQ(zed.attribute("seenMins").value(), "2");
  EXPECT_STREQ(zed.attribute("muteMins").value(), "1");
  EXPECT_FALSE(zed.attribute("suspendMins"));
  EXPECT_STREQ(zed.child("warning").attribute("agoMins").value(), "5");
  EXPECT_STREQ(zed.child("warning").attribute("by").value(), "Mo");

  auto flag = root.child("flag");
  ASSERT_TRUE(flag);
  EXPECT_TRUE(flag.previous_sibling("player"));
  EXPECT_FALSE(flag.next_sibling());
  EXPECT_STREQ(flag.attribute("agoMins").value(), "3");
  EXPECT_STREQ(flag.attribute("to").value(), "Ann");
  EXPECT_STREQ(flag.attribute("muteMins").value(), "11");
  EXPECT_FALSE(flag.attribute("banned"));
  EXPECT_FALSE(flag.attribute("time"));
  int hitCount = 0;
  for (auto h : flag.children("hit")) {
    EXPECT_EQ(std::string(h.text().get()), "w" + std::to_string(hitCount));
    ++hitCount;
  }
  EXPECT_EQ(hitCount, 8);
}

TEST(ModPlayers, FailuresAndOtherPlayers) {
  Mod w;
  w.fake.server().on(
      "GET", "/api/mod/players",
      reply(200, json{{"role", "staff"},
                      {"players", {{{"id", "p1"}, {"avatar", kStem}, {"lastSeen", -9223372036854775807LL}}}}}
                     .dump()));
  // Without open flags (their call fails) the players are still written.
  w.fake.server().on("GET", "/api/mod/flags", reply(500, ""));
  auto [err, res] = w.ask("modPlayers", {{"as", "bob"}, {"asName", "Bob"}});
  ASSERT_FALSE(err) << err.message();
  auto bob = w.fake.accounts().back();
  EXPECT_EQ(w.fake.to("/api/mod/players").at(0).header("authorization"), "Bearer " + bob.token);
  auto doc = loadXML(w.link() / "p" / "bob" / "mod.xml");
  auto p = doc.child("mod").child("player");
  EXPECT_STREQ(p.attribute("id").value(), "p1");
  EXPECT_FALSE(p.attribute("avatar"));
  EXPECT_FALSE(doc.child("mod").child("flag"));
  EXPECT_FALSE(std::filesystem::exists(w.link() / "p" / "bob" / "avatars"));

  // The players' call failing fails the request; nothing is written.
  w.fake.server().on("GET", "/api/mod/players", reply(403, R"({"error":"not a moderator"})"));
  EXPECT_EQ(w.ask("modPlayers", {}).first.message(), "not a moderator");
  EXPECT_FALSE(std::filesystem::exists(w.link() / "mod.xml"));
  w.fake.server().on("GET", "/api/mod/players", reply(200, "[1]"));
  EXPECT_EQ(w.ask("modPlayers", {}).first.message(), "the server sent a bad answer");
}

TEST(ModAct, BodyTypes) {
  struct Case {
    std::vector<Field> fields;
    json body;
  };
  const std::vector<Case> cases = {
      {{{"action", "mute"}, {"id", "p1"}, {"text", "spam"}, {"minutes", "15"}, {"ip", "true"}},
       {{"action", "mute"}, {"id", "p1"}, {"text", "spam"}, {"minutes", 15}, {"ip", true}}},
      {{{"action", "ban"}, {"minutes", "1.5"}, {"ip", "True"}},
       {{"action", "ban"}, {"id", ""}, {"text", ""}, {"minutes", 0}, {"ip", false}}},
  };
  for (const auto& c : cases) {
    Mod w;
    w.fake.server().on("POST", "/api/mod/act", reply(200, "{}"));
    auto [err, res] = w.ask("modAct", c.fields);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(res.fields.empty());
    auto sent = w.fake.to("/api/mod/act");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + w.host.hubToken);
    EXPECT_EQ(json::parse(sent[0].body), c.body);
  }
  Mod w;
  w.fake.server().on("POST", "/api/mod/act", reply(403, R"({"error":"not allowed"})"));
  EXPECT_EQ(w.ask("modAct", {{"action", "ban"}}).first.message(), "not allowed");
}

}  // namespace
}  // namespace tl
