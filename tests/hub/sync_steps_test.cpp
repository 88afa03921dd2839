// The sync's plain steps: reading answers, the due decisions, merging messages, filling pictures
// and building the social document.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hub/social_doc.h"
#include "hub/sync_answer.h"
#include "hub/sync_messages.h"
#include "hub/sync_pictures.h"
#include "hub/sync_plan.h"

namespace tl {
namespace {

using namespace std::chrono_literals;

// ---- answers ----

TEST(SyncAnswerRead, RecordsOfEveryList) {
  json ans = json::parse(R"({
    "server": "Hub", "motd": "hi", "aiLeft": 3, "unread": 2, "mutedUntil": 99, "bio": "b",
    "me": {"id": "me1", "name": "Ann", "avatar": "0123456789abcdef"}, "cover": "fedcba9876543210",
    "features": {"gram": true, "calls": true}, "wallpapers": ["a", 7, "b"],
    "friends": [{"id": "f1"}, "junk", {"id": "f2"}], "incoming": [{"id": "i1"}], "outgoing": [],
    "pokes": [{"id": "k1"}], "messages": [{"id": "m1", "from": "x", "time": 5}],
    "notifications": [{"id": "n1"}], "stories": [{"id": "s1"}],
    "gram": [{"id": "g"}], "gramFollowing": [{"id": "gf"}], "book": [{"id": "b"}], "reels": [{"id": "r"}],
    "boards": [{"kind": "money", "rows": []}], "about": {"work": "farmer"},
    "groups": [{"id": "g1"}], "pages": [{"id": "p1"}]})");
  auto a = readSyncAnswer(ans);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->server, "Hub");
  EXPECT_EQ(a->motd, "hi");
  EXPECT_EQ(a->aiLeft, 3);
  EXPECT_EQ(a->unread, 2);
  EXPECT_EQ(a->me.player.id, "me1");
  EXPECT_EQ(a->me.cover, "fedcba9876543210");
  EXPECT_EQ(a->me.mutedUntil, 99);
  EXPECT_TRUE(a->features.gram);
  EXPECT_TRUE(a->features.calls);
  EXPECT_FALSE(a->features.book);
  EXPECT_EQ(a->wallpapers, (std::optional<std::vector<std::string>>{{"a", "b"}}));
  ASSERT_EQ(a->friends.size(), 2u);  // entries that are not objects are passed over
  EXPECT_EQ(a->friends[1].id, "f2");
  EXPECT_EQ(a->incoming.size(), 1u);
  EXPECT_TRUE(a->outgoing.empty());
  EXPECT_EQ(a->pokes.at(0).id, "k1");
  EXPECT_EQ(a->messages.at(0).time, 5);
  EXPECT_EQ(a->notifications.at(0).id, "n1");
  EXPECT_EQ(a->stories.at(0).id, "s1");
  EXPECT_EQ(a->feeds.gram.at(0).id, "g");
  EXPECT_EQ(a->feeds.following.at(0).id, "gf");
  EXPECT_EQ(a->feeds.book.at(0).id, "b");
  EXPECT_EQ(a->feeds.reels.at(0).id, "r");
  EXPECT_EQ(a->boards.at(0).kind, "money");
  EXPECT_EQ(a->about.work, "farmer");
  EXPECT_EQ(a->groups.at(0).id, "g1");
  EXPECT_EQ(a->pages.at(0).id, "p1");
}

TEST(SyncAnswerRead, OnlyAnObjectIsAnAnswer) {
  for (const char* text : {"null", "[]", "\"x\"", "3"}) {
    auto a = readSyncAnswer(json::parse(text));
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error().message(), "the server sent a bad answer") << text;
  }
  auto empty = readSyncAnswer(json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->friends.empty());
  EXPECT_EQ(empty->aiLeft, 0);
  EXPECT_FALSE(empty->wallpapers);  // no list: nothing to prune by
}

TEST(PollAnswerRead, RevisionCallsAndBadForms) {
  auto p = readPollAnswer(json::parse(R"({"rev": 12, "calls": [{"id": "c1", "state": "ringing"}, 4]})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rev, 12);
  ASSERT_EQ(p->calls.size(), 1u);
  EXPECT_EQ(p->calls[0].state, "ringing");

  auto none = readPollAnswer(json());  // an empty answer is an empty poll
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rev, 0);
  EXPECT_TRUE(none->calls.empty());
  for (const char* text : {"[]", "\"x\"", "1"}) EXPECT_FALSE(readPollAnswer(json::parse(text))) << text;
}

TEST(PollAnswerRead, AFloodOfCallsYieldsAtMostTheCap) {
  const size_t kPollMaxCalls = 100;
  json calls = json::array();
  for (size_t i = 0; i < 3 * kPollMaxCalls; ++i) calls.push_back({{"id", fmt::format("c{}", i)}});
  auto p = readPollAnswer({{"rev", 1}, {"calls", calls}});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->calls.size(), kPollMaxCalls);
  EXPECT_EQ(p->calls.back().id, "c" + std::to_string(kPollMaxCalls - 1));  // the hub's first ones
}

TEST(SyncPath, QueryForEachChoice) {
  struct Case {
    int64_t since, seed;
    bool feeds, boards;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, false, false, "/api/sync?msgSince=0"},
      {1700000000123, 0, true, false, "/api/sync?msgSince=1700000000123&feeds=1"},
      {5, 42, true, true, "/api/sync?msgSince=5&feeds=1&seed=42&boards=1"},
      {5, 42, false, true, "/api/sync?msgSince=5&boards=1"},  // the seed only goes with the feeds
      {0, -3, true, false, "/api/sync?msgSince=0&feeds=1&seed=-3"},
  };
  for (const auto& k : cases) EXPECT_EQ(syncPath(k.since, k.seed, k.feeds, k.boards), k.want);
}

// ---- due decisions ----

struct PlanCase {
  const char* name;
  // Ages of the record's times (negative: never), cached feeds and boards, stored revision.
  std::chrono::seconds sync, feeds, boards;
  bool haveFeeds, haveBoards;
  bool poked;
  int64_t polledRev;
  SyncPlan want;
};

TEST(SyncPlanDecision, FullFeedsAndBoardsDue) {
  constexpr auto never = -1s;
  const PlanCase cases[] = {
      {"first sync", never, never, never, false, false, false, 0, {true, true, true}},
      {"nothing due", 3s, 3s, 3s, true, true, false, 0, {false, false, false}},
      {"poke forces sync and feeds", 1s, 1s, 1s, true, true, true, 0, {true, true, false}},
      {"new rev, too soon after sync", 4s, 20s, 3s, true, true, false, 7, {false, true, false}},
      {"new rev, 5 s after sync", 5s, 6s, 3s, true, true, false, 7, {true, false, false}},
      {"new rev, feeds after 10 s", 6s, 10s, 3s, true, true, false, 7, {true, true, false}},
      {"same rev, 29 s", 29s, 29s, 59s, true, true, false, 0, {false, false, false}},
      {"same rev, 30 s", 30s, 29s, 3s, true, true, false, 0, {true, false, false}},
      {"feeds every 30 s", 30s, 30s, 3s, true, true, false, 0, {true, true, false}},
      {"boards every 60 s", 30s, 3s, 60s, true, true, false, 0, {true, false, true}},
      {"no cached feeds or boards", 3s, 3s, 3s, false, false, false, 0, {false, true, true}},
  };
  const SteadyTime now = SteadyTime{} + 24h;
  auto at = [&](std::chrono::seconds age) { return age < 0s ? SteadyTime{} : now - age; };
  for (const auto& k : cases) {
    RunTimes t;
    t.syncAt = at(k.sync);
    t.feedsAt = at(k.feeds);
    t.boardsAt = at(k.boards);
    t.haveFeeds = k.haveFeeds;
    t.haveBoards = k.haveBoards;
    SyncPlan got = planSync(t, k.poked, k.polledRev, now);
    EXPECT_EQ(got.full, k.want.full) << k.name;
    EXPECT_EQ(got.feeds, k.want.feeds) << k.name;
    EXPECT_EQ(got.boards, k.want.boards) << k.name;
  }
}

TEST(SyncPlanDecision, PollAndDealerDue) {
  const SteadyTime now = SteadyTime{} + 1h;
  struct Case {
    SteadyTime at;
    bool poked;
    bool poll, dealer;
  };
  const Case cases[] = {
      {SteadyTime{}, false, true, true},  // never: due at once, even when the clock started just now
      {now - 3s, false, false, false},
      {now - 4s, false, true, false},
      {now - 29s, false, true, false},
      {now - 30s, false, true, true},
      {now, true, true, true},
  };
  for (const auto& k : cases) {
    RunTimes t;
    t.pollAt = k.at;
    t.dealerAt = k.at;
    EXPECT_EQ(pollDue(t, k.poked, now), k.poll) << (now - k.at).count();
    EXPECT_EQ(dealerDue(t, k.poked, now), k.dealer) << (now - k.at).count();
  }
  // A steady clock that started less than a poll ago still polls the first time.
  EXPECT_TRUE(pollDue(RunTimes{}, false, SteadyTime{} + 1s));
}

TEST(HandshakeTermsCompare, EverySettingTheHandshakeSends) {
  Config base;
  base.hubURL = "https://Hub.Example/x/";
  base.hubFor = "https://hub.example/x";
  base.hubToken = "t";
  base.hubID = "id";
  base.playerName = "Ann";
  base.hubName = "Ann";
  base.farmName = "Farm";
  base.shareStats = true;
  struct Case {
    const char* name;
    void (*change)(Config&);
    bool same;
  };
  const Case cases[] = {
      {"address letter case and slash", [](Config& c) { c.hubURL = "HTTPS://HUB.EXAMPLE/x"; }, true},
      {"address path", [](Config& c) { c.hubURL = "https://hub.example/y"; }, false},
      {"token", [](Config& c) { c.hubToken = "other-token"; }, false},
      {"account id", [](Config& c) { c.hubID = "id2"; }, false},
      {"token's hub", [](Config& c) { c.hubFor = "https://other.example"; }, false},
      {"player name", [](Config& c) { c.playerName = "Bea"; }, false},
      {"hub name", [](Config& c) { c.hubName = "Bea"; }, false},
      {"farm name", [](Config& c) { c.farmName = "Other"; }, false},
      {"leaderboards switch", [](Config& c) { c.shareStats = false; }, false},
      {"unrelated setting", [](Config& c) { c.aiKey = "ai-key"; }, true},
  };
  for (const auto& k : cases) {
    Config c = base;
    k.change(c);
    EXPECT_EQ(handshakeTerms(c) == handshakeTerms(base), k.same) << k.name;
  }
}

// ---- messages ----

hubMessage message(std::string id, int64_t time, std::string from = "me", std::string img = "") {
  hubMessage m;
  m.id = std::move(id);
  m.from = std::move(from);
  m.to = m.from == "me" ? "zed" : "me";
  m.text = "text " + m.id;
  m.time = time;
  m.img = std::move(img);
  return m;
}

TEST(MessageMerge, ReplacesByIdAndRaisesTheNewestTime) {
  std::map<std::string, hubMessage> store{{"a", message("a", 10)}, {"b", message("b", 20)}};
  std::vector<hubMessage> fresh{message("b", 15, "zed"), message("c", 12)};
  int64_t last = mergeMessages(store, 20, fresh);
  EXPECT_EQ(last, 20);  // never lowered by older fresh messages
  ASSERT_EQ(store.size(), 3u);
  EXPECT_EQ(store["b"].from, "zed");
  EXPECT_EQ(store["b"].time, 15);

  EXPECT_EQ(mergeMessages(store, last, {message("d", 99)}), 99);
  EXPECT_EQ(mergeMessages(store, 99, {}), 99);
  EXPECT_EQ(store.size(), 4u);
}

TEST(MessageMerge, ShowsTheNewestOldestFirstAsSeenByMe) {
  std::map<std::string, hubMessage> store;
  for (int i = 0; i < 7; ++i) {
    auto id = "m" + std::to_string(i);
    store[id] = message(id, 100 - i * 10, i % 2 ? "zed" : "me", i == 5 ? "x" : "");
  }
  auto shown = shownMessages(store, "me", 3);
  ASSERT_EQ(shown.size(), 3u);  // m2 (80), m1 (90), m0 (100)
  EXPECT_EQ(shown[0].id, "m2");
  EXPECT_EQ(shown[2].id, "m0");
  EXPECT_TRUE(shown[0].me);
  EXPECT_EQ(shown[0].with, "zed");
  EXPECT_FALSE(shown[1].me);
  EXPECT_EQ(shown[1].with, "zed");

  auto all = shownMessages(store, "me");
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].id, "m6");
  EXPECT_EQ(all[1].pic, "1");  // m5 carries a picture; its file is the picture step's
  EXPECT_EQ(all[1].file, "");
  EXPECT_EQ(all[2].pic, "");
  EXPECT_TRUE(shownMessages({}, "me").empty());
}

// ---- pictures ----

// Names every picture "<sub>/<stem>.png"; videos "videos/<stem>.mp4"; message pictures
// "msgpics/<id>.png". Records what it was asked.
class FakePictures : public PictureSource {
 public:
  mutable std::vector<std::string> asked;
  std::string picture(std::string_view sub, std::string_view stem) const override {
    if (stem.empty()) return {};
    asked.push_back(std::string(sub) + ":" + std::string(stem));
    return std::string(sub) + "/" + std::string(stem) + ".png";
  }
  std::string video(std::string_view stem) const override { return "videos/" + std::string(stem) + ".mp4"; }
  std::string messagePicture(std::string_view id) const override { return "msgpics/" + std::string(id) + ".png"; }
};

TEST(PictureSteps, PostWithMediaPageAndSharedPost) {
  json j = json::parse(R"({"id": "p", "avatar": "a1", "image": "i1", "pageAvatar": "pa",
    "reactions": {"wow": 1, "like": 2},
    "media": [{"kind": "video", "stem": "0123456789abcdef", "ready": true},
              {"kind": "photo", "stem": "1111222233334444", "ready": false},
              {"kind": "photo", "stem": "../../etc/passwd", "ready": true}],
    "shared": {"id": "q", "avatar": "a2"}})");
  xPost p = xPost::fromJSON(j);
  FakePictures src;
  resolvePost(src, p);
  EXPECT_EQ(p.avFile, "avatars/a1.png");
  EXPECT_EQ(p.file, "gram/i1.png");
  EXPECT_EQ(p.pageAvF, "avatars/pa.png");
  ASSERT_EQ(p.media.size(), 3u);
  EXPECT_EQ(p.media[0].file, "gram/0123456789abcdef.png");
  EXPECT_EQ(p.media[0].video, "videos/0123456789abcdef.mp4");
  EXPECT_EQ(p.media[1].file, "");  // not ready
  EXPECT_EQ(p.media[2].file, "");  // not a picture stem
  ASSERT_EQ(p.reacts.size(), 2u);
  EXPECT_EQ(p.reacts[0].k, "like");
  ASSERT_EQ(p.shared.size(), 1u);
  EXPECT_EQ(p.shared[0].avFile, "avatars/a2.png");
}

TEST(PictureSteps, EveryRecordOfTheAnswerAndNoFeedsUnlessAsked) {
  auto a = readSyncAnswer(json::parse(R"({
    "me": {"avatar": "me"}, "cover": "cv",
    "friends": [{"avatar": "f"}], "incoming": [{"avatar": "i"}], "outgoing": [{"avatar": "o"}],
    "pokes": [{"avatar": "k"}], "pages": [{"avatar": "pg"}], "notifications": [{"avatar": "n"}],
    "stories": [{"avatar": "sa", "image": "si"}], "gram": [{"avatar": "g"}]})"));
  ASSERT_TRUE(a);
  FakePictures src;
  resolveAnswer(src, *a);
  EXPECT_EQ(a->me.player.avFile, "avatars/me.png");
  EXPECT_EQ(a->me.coverFile, "covers/cv.png");
  EXPECT_EQ(a->friends[0].avFile, "avatars/f.png");
  EXPECT_EQ(a->incoming[0].avFile, "avatars/i.png");
  EXPECT_EQ(a->outgoing[0].avFile, "avatars/o.png");
  EXPECT_EQ(a->pokes[0].avFile, "avatars/k.png");
  EXPECT_EQ(a->pages[0].avFile, "avatars/pg.png");
  EXPECT_EQ(a->notifications[0].avFile, "avatars/n.png");
  EXPECT_EQ(a->stories[0].avFile, "avatars/sa.png");
  EXPECT_EQ(a->stories[0].file, "stories/si.png");
  EXPECT_EQ(a->feeds.gram[0].avFile, "");  // the feeds are their own step
  resolveFeeds(src, a->feeds);
  EXPECT_EQ(a->feeds.gram[0].avFile, "avatars/g.png");

  std::vector<xMsg> msgs(2);
  msgs[0].id = "m0";
  msgs[1].id = "m1";
  msgs[1].pic = "1";
  resolveMessages(src, msgs);
  EXPECT_EQ(msgs[0].file, "");
  EXPECT_EQ(msgs[1].file, "msgpics/m1.png");
}

// ---- the document ----

TEST(SocialDocument, AttributesChildrenInOrderAndCachedLists) {
  SyncAnswer a;
  a.server = "Hub";
  a.aiLeft = 4;
  a.me.mutedUntil = 1'000'000 + 90'000;
  a.pokes.resize(1);
  std::vector<xMsg> msgs(1);
  msgs[0].id = "m";
  std::vector<xBoard> boards(1);
  FeedLists feeds;
  feeds.book.resize(2);

  XmlElement doc = socialDocument(
      {.answer = a, .msgs = msgs, .feeds = &feeds, .boards = boards, .nowMs = 1'000'000, .pictures = true});
  EXPECT_EQ(doc.name, "social");
  std::vector<std::pair<std::string, std::string>> wantAttrs{{"time", "1000000"}, {"server", "Hub"},
                                                             {"motd", ""},        {"aiLeft", "4"},
                                                             {"unread", "0"},     {"pictures", "true"}};
  EXPECT_EQ(doc.attrs, wantAttrs);
  std::vector<std::string> names;
  for (const auto& c : doc.children) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"me", "features", "friends", "incoming", "outgoing", "messages",
                                             "feed", "following", "book", "reels", "stories", "notifs", "boards",
                                             "about", "groups", "pages", "pokes"}));
  auto child = [&](std::string_view n) -> const XmlElement& {
    for (const auto& c : doc.children)
      if (c.name == n) return c;
    static const XmlElement none;
    return none;
  };
  EXPECT_EQ(child("book").children.size(), 2u);
  EXPECT_EQ(child("messages").children.size(), 1u);
  EXPECT_EQ(child("boards").children.size(), 1u);
  EXPECT_EQ(child("pokes").children.size(), 1u);
  EXPECT_TRUE(child("friends").children.empty());
  const auto& me = child("me");
  auto muted = std::find_if(me.attrs.begin(), me.attrs.end(), [](auto& kv) { return kv.first == "mutedMins"; });
  ASSERT_NE(muted, me.attrs.end());
  EXPECT_EQ(muted->second, "2");

  XmlElement bare = socialDocument({.answer = a, .msgs = {}, .feeds = nullptr, .boards = {}, .nowMs = 2'000'000});
  for (const auto& c : bare.children)
    if (c.name == "feed" || c.name == "book" || c.name == "boards") {
      EXPECT_TRUE(c.children.empty()) << c.name;
    }
}

TEST(SocialDocument, NamedFilesAreFolderFilesOnly) {
  XmlElement doc("social");
  doc.attr("motd", "see gram/x.png");  // text that is not a lone relative file still counts, harmlessly
  auto& p = doc.add("post");
  p.attr("avatar", "avatars/0123456789abcdef_r.png");
  p.attr("file", "gram/0123456789abcdef_8x6.png");
  p.attr("text", "a/b/c");
  p.attr("empty", "");
  p.attr("lead", "/etc");
  p.attr("trail", "gram/");
  p.add("m").attr("video", "videos/0123456789abcdef.mp4");
  auto files = namedFiles(doc);
  EXPECT_EQ(files, (std::set<std::string>{"avatars/0123456789abcdef_r.png", "gram/0123456789abcdef_8x6.png",
                                          "videos/0123456789abcdef.mp4", "see gram/x.png"}));
}

}  // namespace
}  // namespace tl
