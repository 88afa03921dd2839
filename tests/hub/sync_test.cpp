#include "hub/sync.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fstream>

#include "core/own_files.h"
#include "platform/paths.h"
#include "hub/identity.h"
#include "hub/messages.h"
#include "hub/runs.h"
#include "hub/status.h"
#include "hub_world.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using test::HubWorld;
using test::slurp;

pugi::xml_document loadXML(const std::filesystem::path& p) {
  pugi::xml_document d;
  d.load_string(slurp(p).c_str());
  return d;
}

std::vector<std::string> childNames(pugi::xml_node n) {
  std::vector<std::string> out;
  for (auto c : n.children()) out.push_back(c.name());
  return out;
}

json msg(const std::string& id, int64_t time, const std::string& from = "id1", const std::string& to = "id9") {
  return json{{"id", id}, {"from", from}, {"to", to}, {"text", "m" + id}, {"time", time}};
}

const char* kStem = "0123456789abcdef";
const char* kStem2 = "fedcba9876543210";

json fullAnswer() {
  json player{{"id", "id9"}, {"name", "Zed"}, {"farm", "Z"}, {"avatar", kStem2}, {"online", true}};
  json post{{"id", "p1"}, {"author", "id9"}, {"name", "Zed"}, {"avatar", kStem2}, {"image", kStem},
            {"reactions", {{"wow", 2}, {"like", 5}}}};
  return json{{"friends", json::array({player})},
              {"incoming", json::array()},
              {"outgoing", json::array({player})},
              {"pokes", json::array({player})},
              {"notifications", json::array({{{"id", "n1"}, {"kind", "like"}, {"avatar", kStem2}}})},
              {"stories", json::array({{{"id", "s1"}, {"avatar", kStem2}, {"image", kStem}}})},
              {"gram", json::array({post})},
              {"gramFollowing", json::array()},
              {"book", json::array({post})},
              {"reels", json::array()},
              {"boards", json::array({{{"kind", "money"},
                                       {"myRank", 1},
                                       {"total", 3},
                                       {"rows", json::array({{{"rank", 1}, {"player", player}, {"value", 1.5e6}}})}}})},
              {"about", {{"work", "farmer"}}},
              {"groups", json::array({{{"id", "g1"}, {"name", "G"}}})},
              {"pages", json::array({{{"id", "pg"}, {"avatar", kStem2}}})},
              {"cover", kStem}};
}

const std::vector<std::string> kSocialChildren = {"me",       "features", "friends", "incoming", "outgoing", "messages",
                                                   "feed",     "following", "book",   "reels",    "stories",  "notifs",
                                                   "boards",   "about",    "groups",  "pages",    "pokes"};

TEST(RunSync, HostDocumentWithPictures) {
  HubWorld w;
  Config c = w.withHost();
  w.fake.setSync("*", fullAnswer());
  auto r = w.runs().runFor("host");
  ASSERT_FALSE(runSync(w.deps(), c, w.link(), *r, {.feeds = true, .boards = true, .pictures = true}));

  auto doc = loadXML(w.link() / "social.xml");
  auto root = doc.child("social");
  ASSERT_TRUE(root);
  EXPECT_EQ(childNames(root), kSocialChildren);
  EXPECT_STREQ(root.attribute("server").value(), "Test Hub");
  EXPECT_STREQ(root.attribute("motd").value(), "hello farmers");
  EXPECT_STREQ(root.attribute("aiLeft").value(), "7");
  EXPECT_STREQ(root.attribute("pictures").value(), "true");
  EXPECT_STREQ(root.child("me").attribute("cover").value(), (std::string("covers/") + kStem + "_8x6.png").c_str());
  std::string av = std::string("avatars/") + kStem2 + "_r.png";
  for (const char* path : {"friends/player", "outgoing/player", "pokes/player", "notifs/n", "stories/story",
                           "feed/post", "book/post", "pages/page"})
    EXPECT_EQ(root.first_element_by_path(path).attribute("avatar").value(), av) << path;
  EXPECT_EQ(std::string(root.first_element_by_path("stories/story").attribute("file").value()),
            std::string("stories/") + kStem + "_8x6.png");
  EXPECT_EQ(std::string(root.first_element_by_path("feed/post").attribute("file").value()),
            std::string("gram/") + kStem + "_8x6.png");
  EXPECT_TRUE(std::filesystem::exists(w.link() / av));
  // Reactions sorted by key; boards from the answer.
  auto reacts = root.first_element_by_path("feed/post");
  EXPECT_STREQ(reacts.child("react").attribute("k").value(), "like");
  EXPECT_STREQ(root.first_element_by_path("boards/board/row").attribute("value").value(), "1.5e+06");
  EXPECT_STREQ(root.first_element_by_path("about").attribute("work").value(), "farmer");

  Lock l(w.hub().mu);
  EXPECT_NE(w.hub().lastSync, TimePoint{});
  EXPECT_EQ(w.hub().aiLeft, 7);
}

TEST(RunSync, OtherPlayersGetNoPictures) {
  HubWorld w;
  Config c = w.withHost();
  auto bob = w.fake.addAccount("Bob");
  w.fake.setSync("*", fullAnswer());
  auto cc = identCfg(w.deps(), c, "bob", "Bob", "");
  ASSERT_TRUE(cc);
  auto dir = idFolder(w.game, "bob");
  ASSERT_FALSE(runSync(w.deps(), *cc, dir, *w.runs().runFor("bob"), {.feeds = true, .boards = true, .pictures = false}));
  auto rootDoc = loadXML(dir / "social.xml");
  auto root = rootDoc.child("social");
  EXPECT_STREQ(root.attribute("pictures").value(), "false");
  EXPECT_EQ(childNames(root), kSocialChildren);
  for (const char* path : {"friends/player", "stories/story", "feed/post", "pages/page"})
    EXPECT_FALSE(root.first_element_by_path(path).attribute("avatar")) << path;
  EXPECT_FALSE(root.first_element_by_path("feed/post").attribute("file").as_bool());
  EXPECT_EQ(w.fake.server().count("GET", "/img/"), 0u);
  for (auto& rq : w.fake.received()) EXPECT_FALSE(rq.path.starts_with("/img/")) << rq.path;
  EXPECT_FALSE(std::filesystem::exists(dir / "avatars"));
  (void)bob;
}

TEST(RunSync, MutedMinutes) {
  struct Case {
    int64_t aheadMs;
    const char* mins;  // nullptr: no attribute
  } cases[] = {{90'000, "2"}, {125'000, "3"}, {1'000, "1"}, {-5'000, nullptr}};
  for (const auto& tc : cases) {
    HubWorld w;
    Config c = w.withHost();
    w.fake.setSync("*", json{{"mutedUntil", unixMillis(Clock::now()) + tc.aheadMs}});
    ASSERT_FALSE(runSync(w.deps(), c, w.link(), *w.runs().runFor("host"), {.feeds = false, .boards = false, .pictures = false}));
    auto meDoc = loadXML(w.link() / "social.xml");
    auto me = meDoc.child("social").child("me");
    if (tc.mins) {
      EXPECT_STREQ(me.attribute("mutedMins").value(), tc.mins) << tc.aheadMs;
    } else {
      EXPECT_FALSE(me.attribute("mutedMins")) << tc.aheadMs;
    }
  }
  HubWorld w;
  Config c = w.withHost();
  ASSERT_FALSE(runSync(w.deps(), c, w.link(), *w.runs().runFor("host"), {.feeds = false, .boards = false, .pictures = false}));
  EXPECT_FALSE(loadXML(w.link() / "social.xml").child("social").child("me").attribute("mutedMins"));
}

TEST(RunSync, MessagesMergeStoreAndShowNewest400) {
  HubWorld w;
  Config c = w.withHost();
  json batch = json::array();
  for (int i = 0; i < 410; ++i) batch.push_back(msg(fmt::format("m{:03}", i), 1000 + i, i % 2 ? c.hubID : "id9",
                                                    i % 2 ? "id9" : c.hubID));
  batch.push_back(json{{"id", "aaaaaaaaaaaa"}, {"from", "id9"}, {"to", c.hubID}, {"text", "pic"}, {"img", "x"},
                       {"time", 5000}});
  batch.push_back(json{{"id", "not-hex"}, {"from", "id9"}, {"to", c.hubID}, {"text", "pic"}, {"img", "x"},
                       {"time", 5001}});
  w.fake.queueMessages(c.hubToken, batch);
  w.fake.server().on("GET", "/api/messages/img", test::reply(200, test::tinyPNG(3, 2), "image/png"));

  auto r = w.runs().runFor("host");
  ASSERT_FALSE(runSync(w.deps(), c, w.link(), *r, {.feeds = false, .boards = false, .pictures = true}));
  EXPECT_EQ(w.fake.syncQueries().back(), "msgSince=0");

  auto msgsDoc = loadXML(w.link() / "social.xml");
  auto msgs = msgsDoc.child("social").child("messages");
  auto list = childNames(msgs);
  ASSERT_EQ(list.size(), 400u);
  auto first = msgs.first_child();
  EXPECT_STREQ(first.attribute("id").value(), "m012");  // the oldest 12 are left out
  EXPECT_STREQ(first.attribute("with").value(), "id9");
  EXPECT_STREQ(first.attribute("me").value(), "false");
  EXPECT_STREQ(first.next_sibling().attribute("me").value(), "true");
  auto pic = msgs.find_child_by_attribute("msg", "id", "aaaaaaaaaaaa");
  EXPECT_STREQ(pic.attribute("pic").value(), "1");
  EXPECT_STREQ(pic.attribute("file").value(), "msgpics/aaaaaaaaaaaa_3x2.png");
  auto odd = msgs.find_child_by_attribute("msg", "id", "not-hex");
  EXPECT_STREQ(odd.attribute("pic").value(), "1");
  EXPECT_FALSE(odd.attribute("file"));
  EXPECT_EQ(w.fake.to("/api/messages/img").size(), 1u);

  // The whole store is on disk, owner-only.
  auto store = json::parse(slurp(w.configFolder() / "messages.json"));
  EXPECT_EQ(store.size(), 412u);
  auto perms = std::filesystem::status(w.configFolder() / "messages.json").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A sync without messages asks from the newest one, keeps the list and leaves the file alone.
  std::filesystem::remove(w.configFolder() / "messages.json");
  ASSERT_FALSE(runSync(w.deps(), c, w.link(), *r, {.feeds = false, .boards = false, .pictures = true}));
  EXPECT_EQ(w.fake.syncQueries().back(), "msgSince=5001");
  EXPECT_FALSE(std::filesystem::exists(w.configFolder() / "messages.json"));
  EXPECT_EQ(childNames(loadXML(w.link() / "social.xml").child("social").child("messages")).size(), 400u);
  EXPECT_EQ(w.fake.to("/api/messages/img").size(), 1u);  // the picture is found on disk
}

// Messages belong to the account they were fetched for: when the settings hold another account
// (a parked one restored, a sign-in), the store starts over and that account's messages are fetched
// from the start.
TEST(RunSync, AnotherAccountStartsTheMessageStoreAfresh) {
  HubWorld w;
  Config ann = w.withHost("Ann");
  w.fake.queueMessages(ann.hubToken, json::array({msg("aaa", 7000, "id9", ann.hubID)}));
  auto r = w.runs().runFor("host");
  ASSERT_FALSE(runSync(w.deps(), ann, w.link(), *r, {.feeds = false, .boards = false, .pictures = false}));
  ASSERT_EQ(childNames(loadXML(w.link() / "social.xml").child("social").child("messages")).size(), 1u);

  auto bea = w.fake.addAccount("Bea", "Bea's Farm");
  Config other = ann;
  other.hubToken = bea.token;
  other.hubID = bea.id;
  other.hubCode = bea.code;
  other.hubName = "Bea";
  w.setConfig(other);
  w.fake.queueMessages(bea.token, json::array({msg("bbb", 3000, "id9", bea.id)}));
  ASSERT_FALSE(runSync(w.deps(), other, w.link(), *r, {.feeds = false, .boards = false, .pictures = false}));
  EXPECT_EQ(w.fake.syncQueries().back(), "msgSince=0");
  auto shownDoc = loadXML(w.link() / "social.xml");  // kept alive while its nodes are read
  auto shown = shownDoc.child("social").child("messages");
  EXPECT_FALSE(shown.find_child_by_attribute("msg", "id", "aaa")) << "the other account's message is gone";
  EXPECT_TRUE(shown.find_child_by_attribute("msg", "id", "bbb"));
  auto store = json::parse(slurp(w.configFolder() / "messages.json"));
  EXPECT_EQ(store.size(), 1u);

  // The same account again keeps its store and asks from its newest message.
  ASSERT_FALSE(runSync(w.deps(), other, w.link(), *r, {.feeds = false, .boards = false, .pictures = false}));
  EXPECT_EQ(w.fake.syncQueries().back(), "msgSince=3000");
}

TEST(RunSync, FeedsAndBoardsAreCachedBetweenSyncs) {
  HubWorld w;
  Config c = w.withHost();
  w.fake.setSync("*", fullAnswer());
  auto r = w.runs().runFor("host");
  {
    Lock l(r->mu);
    r->seed = 42;
  }
  ASSERT_FALSE(runSync(w.deps(), c, w.link(), *r, {.feeds = true, .boards = true, .pictures = false}));
  EXPECT_EQ(w.fake.syncQueries().back(), "msgSince=0&feeds=1&seed=42&boards=1");

  w.fake.setSync("*", json::object());  // the next answer carries no feeds and no boards
  ASSERT_FALSE(runSync(w.deps(), c, w.link(), *r, {.feeds = false, .boards = false, .pictures = false}));
  EXPECT_EQ(w.fake.syncQueries().back(), "msgSince=0");
  auto rootDoc = loadXML(w.link() / "social.xml");
  auto root = rootDoc.child("social");
  EXPECT_STREQ(root.first_element_by_path("feed/post").attribute("id").value(), "p1");
  EXPECT_STREQ(root.first_element_by_path("book/post").attribute("id").value(), "p1");
  EXPECT_STREQ(root.first_element_by_path("boards/board").attribute("kind").value(), "money");
  EXPECT_FALSE(root.child("friends").first_child());  // not cached: from the answer only
}

TEST(RunSync, BadAnswersLeaveTheOldDocument) {
  struct Case {
    test::Reply reply;
    const char* err;
  } cases[] = {
      {test::reply(200, "{not json"), "bad answer"},
      {test::reply(200, "[]"), "bad answer"},
      {test::reply(500, R"({"error":"sync broke"})"), "sync broke"},
      {test::reply(200, R"({"me": 5, "friends": {"a": 1}, "messages": "x", "gram": [1, "x", null], "boards": [[]]})"), nullptr},
  };
  for (const auto& tc : cases) {
    HubWorld w;
    Config c = w.withHost();
    std::filesystem::create_directories(w.link());
    std::ofstream(w.link() / "social.xml") << "OLD";
    w.fake.server().on("GET", "/api/sync", tc.reply);
    auto r = w.runs().runFor("host");
    Error err = runSync(w.deps(), c, w.link(), *r, {.feeds = true, .boards = true, .pictures = true});
    if (tc.err) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(tc.err), std::string::npos) << err.message();
      EXPECT_EQ(slurp(w.link() / "social.xml"), "OLD");
      Lock l(r->mu);
      EXPECT_EQ(r->err, err.message());
    } else {
      // Members of the wrong shape read as empty.
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(childNames(loadXML(w.link() / "social.xml").child("social")), kSocialChildren);
    }
  }
}

TEST(WriteCalls, OnlyWhenTheListChanges) {
  HubWorld w;
  Config c = w.withHost();
  auto r = w.runs().runFor("host");
  auto file = w.link() / "calls.xml";
  std::vector<xCall> calls;
  writeCalls(w.deps(), c, w.link(), calls, *r, true);
  EXPECT_FALSE(std::filesystem::exists(file));  // no call ever made

  xCall call;
  call.id = "c1";
  call.with = "id9";
  call.state = "ringing";
  call.avatar = kStem2;
  calls.push_back(call);
  writeCalls(w.deps(), c, w.link(), calls, *r, true);
  auto rootDoc = loadXML(file);
  auto root = rootDoc.child("calls");
  EXPECT_STREQ(root.child("call").attribute("id").value(), "c1");
  EXPECT_EQ(std::string(root.child("call").attribute("avatar").value()), std::string("avatars/") + kStem2 + "_r.png");

  std::filesystem::remove(file);
  writeCalls(w.deps(), c, w.link(), calls, *r, true);
  EXPECT_FALSE(std::filesystem::exists(file));  // same list: not written again

  calls[0].state = "active";
  writeCalls(w.deps(), c, w.link(), calls, *r, true);
  EXPECT_STREQ(loadXML(file).child("calls").child("call").attribute("state").value(), "active");

  writeCalls(w.deps(), c, w.link(), {}, *r, true);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(loadXML(file).child("calls").first_child());
}

TEST(TickRun, PollAndSyncCadence) {
  HubWorld w;
  Config c = w.withHost();
  auto r = w.runs().runFor("host");
  auto polls = [&] { return w.fake.to("/api/poll").size(); };
  auto syncs = [&] { return w.fake.to("/api/sync").size(); };

  // First tick: poll due, no sync yet, so a full sync with feeds and boards.
  ASSERT_FALSE(tickRun(w.deps(), c, w.game, "host"));
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(syncs(), 1u);
  EXPECT_EQ(w.fake.syncQueries().back(), "msgSince=0&feeds=1&boards=1");
  EXPECT_TRUE(std::filesystem::exists(w.link() / "social.xml"));

  // Right after: nothing is due.
  ASSERT_FALSE(tickRun(w.deps(), c, w.game, "host"));
  EXPECT_EQ(polls(), 1u);

  // A poke polls and syncs at once, with feeds.
  w.runs().poke("host");
  ASSERT_FALSE(tickRun(w.deps(), c, w.game, "host"));
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(syncs(), 2u);
  EXPECT_EQ(w.fake.syncQueries().back(), "msgSince=0&feeds=1");

  // Four seconds on, with the same revision and a recent sync: poll only.
  w.clock.advance(4s);
  ASSERT_FALSE(tickRun(w.deps(), c, w.game, "host"));
  EXPECT_EQ(polls(), 3u);
  EXPECT_EQ(syncs(), 2u);

  // A new revision syncs once 5 s have passed since the last sync; feeds only after 10 s.
  w.fake.setPoll(2);
  w.clock.advance(4s);
  ASSERT_FALSE(tickRun(w.deps(), c, w.game, "host"));
  EXPECT_EQ(polls(), 4u);
  EXPECT_EQ(syncs(), 3u);
  EXPECT_EQ(w.fake.syncQueries().back(), "msgSince=0");

  // No change: polls only, until 30 s have passed since the last sync.
  w.clock.advance(26s);
  ASSERT_FALSE(tickRun(w.deps(), c, w.game, "host"));
  EXPECT_EQ(polls(), 5u);
  EXPECT_EQ(syncs(), 3u);
  w.clock.advance(4s);
  ASSERT_FALSE(tickRun(w.deps(), c, w.game, "host"));
  EXPECT_EQ(syncs(), 4u);

  // The wall clock stepped back by an hour changes no cadence.
  w.clock.stepWall(-1h);
  ASSERT_FALSE(tickRun(w.deps(), c, w.game, "host"));
  EXPECT_EQ(polls(), 6u);
  EXPECT_EQ(syncs(), 4u);
}

TEST(TickRun, FailedPollKeepsItsTimeAndError) {
  HubWorld w;
  Config c = w.withHost();
  w.fake.server().on("GET", "/api/poll", test::reply(503, ""));
  Error err = tickRun(w.deps(), c, w.game, "host");
  EXPECT_EQ(err.message(), "server said 503");
  auto r = w.runs().runFor("host");
  Lock l(r->mu);
  EXPECT_EQ(r->err, "server said 503");
  EXPECT_EQ(r->pollAt, w.clock.steadyNow());
  EXPECT_TRUE(w.fake.to("/api/sync").empty());
}

TEST(TickRun, UnknownPlayerKeyOrIdentityFails) {
  HubWorld w;
  Config c = w.withHost();
  EXPECT_EQ(tickRun(w.deps(), c, w.game, "nobody").message(), "unknown player");
  EXPECT_EQ(tickRun(w.deps(), c, w.game, "../../etc").message(), "bad player key");
  EXPECT_FALSE(std::filesystem::exists(w.link() / "p"));
}

TEST(HubLoopStep, FirstStartRegistersAndWritesTheDocument) {
  HubWorld w;
  HubLoop loop{w.deps()};
  loop.step();
  EXPECT_TRUE(loop.connected);
  EXPECT_EQ(w.fake.accounts().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(w.link() / "social.xml"));
  // It holds direct messages: for the player's eyes only.
  if (platform::filesHaveModes()) {
    EXPECT_EQ(std::filesystem::status(w.link() / "social.xml").permissions() & std::filesystem::perms::all,
              kOwnerOnly);
  }
  EXPECT_TRUE(w.hub().feature("gram"));
  Lock l(w.hub().mu);
  EXPECT_EQ(w.hub().err.message(), "");
}

TEST(HubLoopStep, NotConnectedWithoutGameFolderOrAddress) {
  HubWorld w;
  {
    Lock l(w.state().mu);
    w.state().gameOK = false;
  }
  HubLoop loop{w.deps()};
  loop.step();
  EXPECT_FALSE(loop.connected);
  EXPECT_TRUE(w.fake.received().empty());
}

TEST(HubLoopStep, ForgottenTokenRegistersAgainAfterTenSeconds) {
  HubWorld w;
  Config c = w.withHost("Ann");
  HubLoop loop{w.deps()};
  loop.step();
  ASSERT_TRUE(loop.connected);

  w.fake.forget(c.hubToken);
  w.runs().poke("host");
  loop.step();
  EXPECT_FALSE(loop.connected);
  EXPECT_EQ(w.config().hubToken, "");
  EXPECT_EQ(w.savedConfig().hubToken, "");  // never saved: nothing stored before
  {
    Lock l(w.hub().mu);
    EXPECT_EQ(w.hub().err.message(), "unknown player");
    EXPECT_TRUE(w.hub().err.is(ErrKind::UnknownPlayer));
  }
  EXPECT_FALSE(w.hub().feature("gram"));

  loop.step();  // too soon for another handshake
  EXPECT_TRUE(w.fake.to("/api/register").empty());

  loop.lastAttempt -= 11s;
  loop.step();
  EXPECT_TRUE(loop.connected);
  auto reg = w.fake.to("/api/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(json::parse(reg[0].body).value("name", ""), "Ann");
  EXPECT_NE(w.config().hubToken, c.hubToken);
  Lock l(w.hub().mu);
  EXPECT_EQ(w.hub().err.message(), "");
}

TEST(HubLoopStep, StoredTokenTheHubForgotIsDroppedAtTheHandshake) {
  HubWorld w;
  Config c = w.withHost("Ann");
  w.fake.forget(c.hubToken);
  HubLoop loop{w.deps()};
  loop.step();
  EXPECT_FALSE(loop.connected);
  EXPECT_EQ(w.config().hubToken, "");
  {
    Lock l(w.hub().mu);
    EXPECT_EQ(w.hub().err.message(), "unknown player");
    EXPECT_TRUE(w.hub().err.is(ErrKind::UnknownPlayer));
  }
  loop.lastAttempt -= 11s;
  loop.step();
  EXPECT_TRUE(loop.connected);
  EXPECT_EQ(w.fake.to("/api/register").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(w.link() / "social.xml"));
}

TEST(HubLoopStep, TransportFailuresRestartTheCycleOthersDoNot) {
  HubWorld w;
  w.withHost();
  HubLoop loop{w.deps()};
  loop.step();
  ASSERT_TRUE(loop.connected);

  w.fake.server().on("GET", "/api/poll", test::reply(500, R"({"error":"busy"})"));
  w.runs().poke("host");
  loop.step();
  EXPECT_TRUE(loop.connected);
  {
    Lock l(w.hub().mu);
    EXPECT_EQ(w.hub().err.message(), "busy");
  }

  Config c = w.config();
  c.hubURL = "http://127.0.0.1:1";
  c.hubFor = c.hubURL;
  w.setConfig(c);
  w.runs().poke("host");
  loop.step();
  EXPECT_FALSE(loop.connected);
  Lock l(w.hub().mu);
  EXPECT_NE(w.hub().err.message().find("connection refused"), std::string::npos) << w.hub().err.message();
}

// Steps come every second but polls every four: the steps between make no call and leave the
// hub's error as the last call left it.
TEST(HubLoopStep, AnErrorStaysUntilTheHubAnswersAgain) {
  std::atomic<bool> banned{true};  // outlives the world whose server reads it
  HubWorld w;
  w.withHost();
  HubLoop loop{w.deps()};
  loop.step();
  ASSERT_TRUE(loop.connected);

  w.fake.server().on("GET", "/api/poll", [&](const test::Received&) {
    return banned ? test::reply(403, R"({"error":"This account is BANNED"})")
                  : test::reply(200, R"({"rev":1,"calls":[]})");
  });
  auto shown = [&] {
    Lock l(w.hub().mu);
    return w.hub().err.message();
  };
  w.clock.advance(4s);
  for (int i = 0; i < 12; ++i) {
    loop.step();
    EXPECT_EQ(shown(), "This account is BANNED") << "step " << i;
    w.clock.advance(1s);
  }
  EXPECT_TRUE(loop.connected);
  EXPECT_EQ(w.fake.to("/api/poll").size(), 1u + 3u);

  banned = false;
  for (int i = 0; i < 4 && w.fake.to("/api/poll").size() < 5u; ++i) {
    EXPECT_EQ(shown(), "This account is BANNED");
    loop.step();
    w.clock.advance(1s);
  }
  EXPECT_EQ(w.fake.to("/api/poll").size(), 5u);
  EXPECT_EQ(shown(), "");
}

TEST(HubLoopStep, TicksActivePlayersOnly) {
  HubWorld w;
  Config c = w.withHost();
  ASSERT_TRUE(identCfg(w.deps(), c, "bob", "Bob", ""));
  ASSERT_TRUE(identCfg(w.deps(), c, "cat", "Cat", ""));
  w.runs().touch("cat");
  w.clock.advance(15min);
  w.runs().touch("bob");
  HubLoop loop{w.deps()};
  loop.step();
  EXPECT_TRUE(std::filesystem::exists(w.link() / "p" / "bob" / "social.xml"));
  EXPECT_FALSE(std::filesystem::exists(w.link() / "p" / "cat"));
  EXPECT_STREQ(loadXML(w.link() / "p" / "bob" / "social.xml").child("social").child("me").attribute("name").value(),
               "Bob");
}

TEST(WriteCalls, AFailedWriteIsTriedAgain) {
  HubWorld w;
  Config c = w.withHost();
  auto r = w.runs().runFor("host");
  auto dir = w.tmp / "blocked";
  { std::ofstream(dir) << "a file where the folder should be"; }
  xCall call;
  call.id = "c1";
  call.state = "ringing";
  writeCalls(w.deps(), c, dir, {call}, *r, false);
  ASSERT_FALSE(std::filesystem::is_directory(dir));

  std::filesystem::remove(dir);
  writeCalls(w.deps(), c, dir, {call}, *r, false);  // the same list: written now that it can be
  EXPECT_STREQ(loadXML(dir / "calls.xml").child("calls").child("call").attribute("id").value(), "c1");
}

TEST(RunSync, PicturesTheDocumentsNameAreNotPruned) {
  HubWorld w;
  Config c = w.withHost();
  w.fake.setSync("*", fullAnswer());
  auto r = w.runs().runFor("host");
  ASSERT_FALSE(runSync(w.deps(), c, w.link(), *r, {.feeds = true, .boards = true, .pictures = true}));

  const std::string named = std::string("avatars/") + kStem2 + "_r.png";
  const std::string inCalls = "avatars/aaaaaaaaaaaaaaaa_r.png";
  const std::string stale = "avatars/bbbbbbbbbbbbbbbb_r.png";
  const std::string staleStory = "stories/cccccccccccccccc_8x6.png";
  const std::string namedStory = std::string("stories/") + kStem + "_8x6.png";
  for (const auto& f : {inCalls, stale, staleStory}) std::ofstream(w.link() / f) << "x";
  {
    std::ofstream(w.link() / "calls.xml") << "<?xml version=\"1.0\"?>\n<calls time=\"1\"><call id=\"c\" avatar=\""
                                          << inCalls << "\"/></calls>\n";
  }
  w.clock.advance(std::chrono::hours(24 * 31));  // every file is now past its folder's age

  ASSERT_FALSE(runSync(w.deps(), c, w.link(), *r, {.feeds = true, .boards = true, .pictures = true}));
  struct Case {
    std::string file;
    bool kept;
  };
  const Case cases[] = {{named, true}, {namedStory, true}, {inCalls, true}, {stale, false}, {staleStory, false}};
  for (const auto& k : cases) EXPECT_EQ(std::filesystem::exists(w.link() / k.file), k.kept) << k.file;
  EXPECT_EQ(std::string(loadXML(w.link() / "social.xml").child("social").first_element_by_path("friends/player")
                            .attribute("avatar")
                            .value()),
            named);
}

// Whether another thread holds the record's lock right now.
bool lockIsFree(Mutex& mu) TL_EXCLUDES(mu) {
  if (!mu.try_lock()) return false;
  mu.unlock();
  return true;
}

TEST(RunSync, NoIdentityLockIsHeldWhilePicturesDownload) {
  HubWorld w;
  Config c = w.withHost();
  w.fake.setSync("*", fullAnswer());
  auto r = w.runs().runFor("host");
  std::mutex seenMu;
  std::vector<std::string> heldFor;  // pictures fetched while the record's lock was held
  std::vector<std::string> fetched;
  w.fake.server().onPrefix("GET", "/img/", [&](const test::Received& req) {
    bool free = lockIsFree(r->mu);
    std::lock_guard<std::mutex> l(seenMu);
    fetched.push_back(req.path);
    if (!free) heldFor.push_back(req.path);
    test::Reply rep;
    rep.body = test::tinyPNG();
    rep.contentType = "image/png";
    return rep;
  });
  ASSERT_FALSE(runSync(w.deps(), c, w.link(), *r, {.feeds = true, .boards = true, .pictures = true}));
  std::lock_guard<std::mutex> l(seenMu);
  EXPECT_FALSE(fetched.empty());
  EXPECT_TRUE(heldFor.empty()) << heldFor.front();
  EXPECT_EQ(std::string(loadXML(w.link() / "social.xml").child("social").first_element_by_path("feed/post")
                            .attribute("file")
                            .value()),
            std::string("gram/") + kStem + "_8x6.png");
}

TEST(HubLoopStep, ASettingsChangeHandshakesAgainAtOnce) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* member;  // what the profile call now sends
    json want;
  };
  const Case cases[] = {
      {"farm name", [](Config& c) { c.farmName = "New Acres"; }, "farm", "New Acres"},
      {"leaderboards switch", [](Config& c) { c.shareStats = !c.shareStats; }, "shareStats", nullptr},
      {"player name", [](Config& c) { c.playerName = "Bea"; }, "name", "Bea"},
  };
  for (const auto& k : cases) {
    HubWorld w;
    w.withHost("Ann");
    HubLoop loop{w.deps()};
    loop.step();
    ASSERT_TRUE(loop.connected) << k.name;
    const size_t before = w.fake.to("/api/me").size();
    loop.step();  // nothing changed: no new handshake
    EXPECT_EQ(w.fake.to("/api/me").size(), before) << k.name;

    Config c = w.config();
    k.change(c);
    const bool share = c.shareStats;
    w.setConfig(c);
    loop.step();  // well within the 10 s between attempts
    auto me = w.fake.to("/api/me");
    ASSERT_EQ(me.size(), before + 1) << k.name;
    json body = json::parse(me.back().body);
    EXPECT_EQ(body[k.member], k.want.is_null() ? json(share) : k.want) << k.name;
    EXPECT_TRUE(loop.connected) << k.name;
    loop.step();  // settled: what the handshake left in the settings is what it was made with
    EXPECT_EQ(w.fake.to("/api/me").size(), before + 1) << k.name;
  }
}

TEST(HubLoopStep, SigningOutRegistersOnlyWhenTheHubAsks) {
  HubWorld w;
  w.withHost("Ann");
  HubLoop loop{w.deps()};
  loop.step();
  ASSERT_TRUE(loop.connected);

  // Signed out on the panel: the loop goes on as it was and makes no account.
  ASSERT_FALSE(w.state().editConfig([](Config& c) { clearHubAccount(c); }));
  loop.step();
  EXPECT_TRUE(loop.connected);
  EXPECT_TRUE(w.fake.to("/api/register").empty());

  // The next poll goes without an account; the hub's "unknown player" ends the connection, and
  // the handshake after it registers.
  w.runs().poke("host");
  loop.step();
  EXPECT_FALSE(loop.connected);
  EXPECT_TRUE(w.fake.to("/api/register").empty());
  loop.lastAttempt -= 11s;
  loop.step();
  EXPECT_TRUE(loop.connected);
  EXPECT_EQ(w.fake.to("/api/register").size(), 1u);
}

TEST(HubLoopStep, ASettingsChangeDuringTheHandshakeIsTakenUpNext) {
  HubWorld w;
  test::FakeHub other;
  other.setInfo({{"name", "Hub A"}, {"features", {{"gram", true}}}});
  w.withHost("Ann");
  // The player switches to hub A while the handshake with this hub waits for its answer.
  w.fake.server().on("GET", "/api/info", [&](const test::Received&) {
    Config c = w.config();
    c.hubURL = other.url();
    w.setConfig(c);
    return test::Reply{200, R"({"name":"Hub B","features":{"gram":false}})", "application/json"};
  });
  HubLoop loop{w.deps()};
  loop.step();
  EXPECT_EQ(other.to("/api/info").size(), 0u);
  loop.step();  // the terms the attempt used were B's: hub A's handshake follows at once
  EXPECT_TRUE(loop.connected);
  ASSERT_EQ(other.to("/api/info").size(), 1u);
  Lock l(w.hub().mu);
  EXPECT_EQ(w.hub().info.value("name", ""), "Hub A");
}

}  // namespace
}  // namespace tl
