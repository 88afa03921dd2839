// The picture chat through the hub chain against the fake hub: each kind's call, blinkly.xml with
// its pictures for the host and without them for other players, the clean-up of pictures the
// sync no longer lists, and the refusals.
#include "apps/blinkly.h"

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub_world.h"
#include "support/sample_images.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

using test::HubWorld;
using test::loadXML;
using test::Received;
using test::reply;

using Fields = std::vector<Field>;

constexpr const char* kStem = "0123456789abcdef";
constexpr const char* kSnapA = "aaaaaaaaaaa1";
constexpr const char* kSnapB = "bbbbbbbbbbb2";
constexpr const char* kStory = "5555555555a5";

std::string field(const Response& r, const std::string& name) {
  for (const auto& f : r.fields)
    if (f.name == name) return f.value;
  return "<none>";
}

// Every file under dir, as paths relative to it with "/".
std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).generic_string());
  return out;
}

// A world with a registered host whose hub answers every picture chat route with {} unless a
// test scripts it, and serves snap pictures of 4 x 3 pixels (404 for ids starting with "f").
struct Chat : HubWorld {
  Config host;
  Chat() {
    host = withHost();
    fake.server().onPrefix("POST", "/api/blinkly/", [](const Received&) { return reply(200, "{}"); });
    fake.server().on("GET", "/api/blinkly/img", [](const Received& r) {
      if (r.query.starts_with("id=f")) return reply(404, R"({"error":"gone"})");
      return reply(200, test::tinyPNG(4, 3), "image/png");
    });
  }
  std::pair<Error, Response> ask(const std::string& kind, Fields fields) {
    return HubWorld::ask(host, kind, std::move(fields));
  }
  std::pair<Error, Response> askAs(const std::string& key, const std::string& kind, Fields fields) {
    fields.push_back({"as", key});
    fields.push_back({"asName", "Bob"});
    return HubWorld::ask(host, kind, std::move(fields));
  }
  // The requests of the kinds (not the handshake's registrations).
  std::vector<Received> sent() {
    std::vector<Received> out;
    for (auto& r : fake.received())
      if (r.path != "/api/register" && r.path != "/api/me" && r.path != "/api/info") out.push_back(r);
    return out;
  }
  void syncAnswers(const json& ans) { fake.server().on("GET", "/api/blinkly/sync", reply(200, ans.dump())); }
  fs::path pictures() const { return link() / "blinkly"; }
  void putPicture(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << test::tinyPNG();
  }
};

json syncOf(std::vector<std::string> snaps, std::vector<std::string> stories = {}) {
  json inbox = json::array(), st = json::array();
  for (auto& id : snaps)
    inbox.push_back({{"id", id}, {"from", "u2"}, {"caption", "look"}, {"timer", 5}, {"time", 1700}});
  for (auto& id : stories) st.push_back({{"id", id}, {"author", "u2"}});
  return {{"me", "u1"}, {"time", 1700000000123}, {"inbox", inbox}, {"stories", st}};
}

TEST(PictureChat, JsonKindsSendTheirBodyAndAnswerNothingElse) {
  struct Case {
    std::string kind;
    Fields fields;
    std::string path;
    json body;
  };
  const std::vector<Case> cases = {
      {"blSave", {{"id", "c1"}, {"on", "true"}}, "/api/blinkly/save", {{"id", "c1"}, {"on", true}}},
      {"blSave", {{"id", "c1"}, {"on", "TRUE"}}, "/api/blinkly/save", {{"id", "c1"}, {"on", false}}},
      {"blSave", {{"id", "c1"}, {"on", "1"}}, "/api/blinkly/save", {{"id", "c1"}, {"on", false}}},
      {"blSeen", {{"with", "u2 & co"}}, "/api/blinkly/seen", {{"with", "u2 & co"}}},
      {"blOpen", {{"id", kSnapA}}, "/api/blinkly/open", {{"id", kSnapA}}},
      {"blReport",
       {{"id", "s1"}, {"kind", "snap"}, {"reason", "rude\n\"words\""}},
       "/api/blinkly/report",
       {{"id", "s1"}, {"kind", "snap"}, {"reason", "rude\n\"words\""}}},
      {"blReport", {}, "/api/blinkly/report", {{"id", ""}, {"kind", ""}, {"reason", ""}}},
      {"blStoryView", {{"id", kStory}}, "/api/blinkly/storyview", {{"id", kStory}}},
      {"blStoryDelete", {{"id", "../x"}}, "/api/blinkly/storydelete", {{"id", "../x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.body.dump());
    Chat w;
    // The answer body is not read: even one that is no object is a success.
    w.fake.server().on("POST", c.path, reply(200, "[not json"));
    auto [err, res] = w.ask(c.kind, c.fields);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(res.fields.empty());
    test::expectOneHubCall(w.sent(), w.host, "POST", c.path, c.body);
  }
}

TEST(PictureChat, ChatAnswersTheNewIdAndHubErrorsPassThrough) {
  Chat w;
  w.fake.server().on("POST", "/api/blinkly/chat", reply(200, R"({"id":"c42"})"));
  auto [err, res] = w.ask("blChat", {{"to", "u2"}, {"text", "hi | there"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "id"), "c42");
  EXPECT_EQ(json::parse(w.fake.to("/api/blinkly/chat")[0].body),
            (json{{"to", "u2"}, {"text", "hi | there"}}));

  for (const char* bad : {R"({"id":42})", R"(["c42"])", "not json"}) {
    w.fake.server().on("POST", "/api/blinkly/chat", reply(200, bad));
    EXPECT_TRUE(w.ask("blChat", {{"to", "u2"}}).first.message().starts_with("the server sent a bad answer"))
        << bad;
  }
  w.fake.server().on("POST", "/api/blinkly/chat", reply(403, R"({"error":"you are not friends"})"));
  EXPECT_EQ(w.ask("blChat", {{"to", "u9"}}).first.message(), "you are not friends");
  w.fake.server().on("POST", "/api/blinkly/save", reply(500, ""));
  EXPECT_EQ(w.ask("blSave", {{"id", "c1"}}).first.message(), "server said 500");
}

TEST(PictureChat, SnapSendsThePictureAndTextFieldsOfTheHostOnly) {
  Chat w;
  fs::path shot = w.game / "screenshots" / "barn & sky.png";
  w.putPicture(shot.parent_path(), shot.filename().string());
  w.fake.server().on("POST", "/api/blinkly/snap",
                     reply(200, R"({"id":"ccccccccccc3","story":"5555555555a5"})"));
  auto [err, res] = w.ask(
      "blSnap",
      {{"file", shot.string()}, {"caption", "my barn"}, {"timer", "7"}, {"to", "u2,u3"}, {"story", "true"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "id"), "ccccccccccc3");
  EXPECT_EQ(field(res, "story"), "5555555555a5");
  auto got = w.fake.to("/api/blinkly/snap");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].header("content-type").find("multipart/form-data"), std::string::npos);
  const std::string& body = got[0].body;
  for (const char* part :
       {"name=\"caption\"\r\n\r\nmy barn\r\n", "name=\"timer\"\r\n\r\n7\r\n", "name=\"to\"\r\n\r\nu2,u3\r\n",
        "name=\"story\"\r\n\r\ntrue\r\n", "name=\"image\""})
    EXPECT_NE(body.find(part), std::string::npos) << part;
  EXPECT_NE(body.find("\x89PNG"), std::string::npos);

  // Another player, a picture outside the game folder, or none at all: refused before any call.
  w.fake.server().clearLog();
  EXPECT_EQ(w.askAs("bob", "blSnap", {{"file", shot.string()}}).first.message(),
            "pictures only work for the player running Tillvale Link");
  EXPECT_EQ(w.ask("blSnap", {{"file", (w.tmp / "elsewhere.png").string()}}).first.message(),
            "that picture can't be sent");
  EXPECT_EQ(w.ask("blSnap", {}).first.message(), "that picture can't be sent");
  EXPECT_TRUE(w.fake.to("/api/blinkly/snap").empty());

  w.fake.server().on("POST", "/api/blinkly/snap", reply(200, R"({"id":"x","story":true})"));
  EXPECT_EQ(w.ask("blSnap", {{"file", shot.string()}}).first.message(), "the server sent a bad answer");
}

TEST(PictureChat, HostSyncWritesTheDocumentWithItsPicturesOnce) {
  Chat w;
  json ans = syncOf({kSnapA, "fffffffffff0"}, {kStory});
  ans["friends"] =
      json::array({{{"id", "u2"}, {"name", "Bo & Cy"}, {"avatar", kStem}, {"streak", 3}, {"hourglass", true}},
                   {{"id", "u3"}, {"name", "Di"}},
                   "junk"});
  ans["sent"] = json::array({{{"id", "s1"}, {"to", "u2"}, {"time", 1600}, {"opened", 1650}}});
  ans["chats"] = json::array({{{"id", "c1"},
                               {"from", "u1"},
                               {"to", "u2"},
                               {"text", "yo <3"},
                               {"time", 9},
                               {"seen", 10},
                               {"saved", true},
                               {"mine", true}}});
  ans["stories"][0].update(
      {{"caption", "sunset"}, {"time", 1800}, {"seen", true}, {"views", 4}, {"mine", false}});
  ans["pictures"] = false;  // never read from the hub
  w.syncAnswers(ans);

  auto [err, res] = w.ask("blSync", {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "file"), "blinkly.xml");
  auto doc = loadXML(w.link() / "blinkly.xml");
  auto root = doc.child("blinkly");
  EXPECT_STREQ(root.attribute("me").value(), "u1");
  EXPECT_STREQ(root.attribute("time").value(), "1700000000123");
  EXPECT_STREQ(root.attribute("pictures").value(), "true");

  auto attrs = [](pugi::xml_node n) {
    std::vector<std::string> out;
    for (auto a : n.attributes()) out.push_back(std::string(a.name()) + "=" + a.value());
    return out;
  };
  std::vector<std::vector<std::string>> friends;
  for (auto f : root.children("friend")) friends.push_back(attrs(f));
  ASSERT_EQ(friends.size(), 2u);
  ASSERT_EQ(friends[0].size(), 5u);
  EXPECT_EQ(friends[0][2].substr(0, 15), "avatar=avatars/");
  EXPECT_TRUE(fs::exists(w.link() / friends[0][2].substr(7)));
  friends[0][2] = "avatar";
  EXPECT_EQ(friends[0],
            (std::vector<std::string>{"id=u2", "name=Bo & Cy", "avatar", "streak=3", "hourglass=true"}));
  EXPECT_EQ(friends[1], (std::vector<std::string>{"id=u3", "name=Di", "streak=0", "hourglass=false"}));

  std::vector<std::vector<std::string>> snaps;
  for (auto s : root.children("snap")) snaps.push_back(attrs(s));
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0], (std::vector<std::string>{"id=aaaaaaaaaaa1", "from=u2", "caption=look", "timer=5",
                                                "time=1700", "file=blinkly/aaaaaaaaaaa1_4x3.png"}));
  EXPECT_EQ(snaps[1].size(), 5u) << "a picture that fails leaves the snap without file";
  EXPECT_EQ(attrs(root.child("sent")),
            (std::vector<std::string>{"id=s1", "to=u2", "time=1600", "opened=1650"}));
  EXPECT_EQ(attrs(root.child("chat")),
            (std::vector<std::string>{"id=c1", "from=u1", "to=u2", "text=yo <3", "time=9", "seen=10",
                                      "saved=true", "mine=true"}));
  EXPECT_EQ(
      attrs(root.child("story")),
      (std::vector<std::string>{"id=5555555555a5", "author=u2", "caption=sunset", "time=1800", "seen=true",
                                "views=4", "mine=false", "file=blinkly/5555555555a5_4x3.png"}));
  // Elements in the document's order: friends, inbox, sent, chats, stories.
  std::string order;
  for (auto c : root.children()) order += std::string(c.name()) + " ";
  EXPECT_EQ(order, "friend friend snap snap sent chat story ");

  EXPECT_EQ(filesUnder(w.pictures()),
            (std::set<std::string>{"aaaaaaaaaaa1_4x3.png", "5555555555a5_4x3.png"}));
  auto img = w.fake.to("/api/blinkly/img");
  ASSERT_EQ(img.size(), 3u);
  EXPECT_EQ(img[0].target, "/api/blinkly/img?id=aaaaaaaaaaa1");
  EXPECT_EQ(img[0].header("authorization"), "Bearer " + w.host.hubToken);
  EXPECT_EQ(img[0].header("user-agent"), "TillvaleLink/3.0 (FS25 Yelt Tillvale mod companion)");

  // A second sync asks for nothing: the pictures it has are on disk, and the one the hub refused
  // is remembered until the hub names another.
  ASSERT_FALSE(w.ask("blSync", {}).first);
  EXPECT_EQ(w.fake.to("/api/blinkly/img").size(), 3u);
}

TEST(PictureChat, SyncDropsPicturesItNoLongerListsAndOpeningDropsOneFirst) {
  Chat w;
  w.syncAnswers(syncOf({kSnapA, kSnapB}, {kStory}));
  ASSERT_FALSE(w.ask("blSync", {}).first);
  ASSERT_EQ(filesUnder(w.pictures()).size(), 3u);
  // Files that are not the program's own pictures stay.
  w.putPicture(w.pictures(), "wallpaper.png");
  w.putPicture(w.pictures(), "aaaaaaaaaaa1_4x3.png.tmp");
  w.putPicture(w.pictures() / "dddddddddddd_1x1.png", "inner.png");

  // The story and snap B are gone from the hub.
  w.syncAnswers(syncOf({kSnapA}));
  ASSERT_FALSE(w.ask("blSync", {}).first);
  EXPECT_EQ(filesUnder(w.pictures()),
            (std::set<std::string>{"aaaaaaaaaaa1_4x3.png", "wallpaper.png", "aaaaaaaaaaa1_4x3.png.tmp",
                                   "dddddddddddd_1x1.png/inner.png"}));

  // Opening snap A deletes its picture before the hub is told.
  bool goneFirst = false;
  w.fake.server().on("POST", "/api/blinkly/open", [&](const Received&) {
    goneFirst = !fs::exists(w.pictures() / "aaaaaaaaaaa1_4x3.png");
    return reply(200, "{}");
  });
  ASSERT_FALSE(w.ask("blOpen", {{"id", kSnapA}}).first);
  EXPECT_TRUE(goneFirst);
  // Deleting a story does the same; an id outside the pattern deletes nothing.
  w.putPicture(w.pictures(), std::string(kStory) + "_9x9.png");
  ASSERT_FALSE(w.ask("blStoryDelete", {{"id", "5555555555A5"}}).first);
  EXPECT_TRUE(fs::exists(w.pictures() / (std::string(kStory) + "_9x9.png")));
  ASSERT_FALSE(w.ask("blStoryDelete", {{"id", kStory}}).first);
  EXPECT_FALSE(fs::exists(w.pictures() / (std::string(kStory) + "_9x9.png")));
}

TEST(PictureChat, OtherPlayersSyncHasNoPicturesAndDeletesNothing) {
  Chat w;
  json ans = syncOf({kSnapA}, {kStory});
  ans["friends"] = json::array({{{"id", "u2"}, {"avatar", kStem}}});
  w.syncAnswers(ans);
  const fs::path bob = w.link() / "p" / "bob";
  w.putPicture(bob / "blinkly", "bbbbbbbbbbb2_4x3.png");

  auto [err, res] = w.askAs("bob", "blSync", {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "file"), "blinkly.xml");
  auto doc = loadXML(bob / "blinkly.xml");
  auto root = doc.child("blinkly");
  EXPECT_STREQ(root.attribute("pictures").value(), "false");
  EXPECT_FALSE(root.child("friend").attribute("avatar"));
  EXPECT_FALSE(root.child("snap").attribute("file"));
  EXPECT_FALSE(root.child("story").attribute("file"));
  EXPECT_TRUE(w.fake.to("/api/blinkly/img").empty());
  EXPECT_EQ(filesUnder(bob), (std::set<std::string>{"blinkly.xml", "blinkly/bbbbbbbbbbb2_4x3.png"}));
  EXPECT_FALSE(fs::exists(w.link() / "blinkly.xml")) << "the host's document is not touched";
}

TEST(PictureChat, SyncAnswersOfTheWrongShape) {
  Chat w;
  for (const char* bad : {R"([1,2])", R"("blinkly")", "{broken"}) {
    w.fake.server().on("GET", "/api/blinkly/sync", reply(200, bad));
    EXPECT_TRUE(w.ask("blSync", {}).first.message().starts_with("the server sent a bad answer")) << bad;
  }
  EXPECT_FALSE(fs::exists(w.link() / "blinkly.xml"));
  // Members of the wrong type read as empty; ids that are no picture ids fetch nothing.
  w.syncAnswers(
      {{"me", 5},
       {"friends", "many"},
       {"inbox", json::array({{{"id", "../../evil"}, {"timer", "ten"}}, 7, {{"id", "AAAAAAAAAAA1"}}})},
       {"stories", json::array({{{"id", "0123456789a"}}})}});
  auto [err, res] = w.ask("blSync", {});
  ASSERT_FALSE(err) << err.message();
  auto doc = loadXML(w.link() / "blinkly.xml");
  auto root = doc.child("blinkly");
  EXPECT_STREQ(root.attribute("me").value(), "");
  EXPECT_FALSE(root.child("friend"));
  int snaps = 0;
  for (auto s : root.children("snap")) {
    EXPECT_FALSE(s.attribute("file"));
    EXPECT_STREQ(s.attribute("timer").value(), "0");
    ++snaps;
  }
  EXPECT_EQ(snaps, 2);
  EXPECT_TRUE(w.fake.to("/api/blinkly/img").empty());
  EXPECT_EQ(filesUnder(w.tmp / "game"),
            (std::set<std::string>{fs::relative(w.link() / "blinkly.xml", w.game).generic_string()}));
  w.fake.server().on("GET", "/api/blinkly/sync", reply(401, R"({"error":"unknown player"})"));
  EXPECT_EQ(w.ask("blSync", {}).first.message(), "unknown player");
}

TEST(PictureChat, PictureIdsSizeStatusAndToken) {
  Chat w;
  const HubDeps& deps = w.deps();
  for (const char* bad : {"AAAAAAAAAAA1", "aaaaaaaaaaa", "aaaaaaaaaaa12", "../aaaaaaaaa", "", "aaaaaaaaaaag"})
    EXPECT_EQ(blPicture(deps, w.link(), bad, w.host).error().message(), "bad id") << bad;
  EXPECT_TRUE(w.fake.to("/api/blinkly/img").empty());

  EXPECT_EQ(blPicture(deps, w.link(), "fffffffffff0", w.host).error().message(), "picture: 404");

  // Over 12 MiB is refused, 12 MiB exactly is read (and here is no picture).
  w.fake.server().on("GET", "/api/blinkly/img", reply(200, std::string((12 << 20) + 1, 'x'), "image/png"));
  auto big = blPicture(deps, w.link(), kSnapA, w.host);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrKind::TooLarge) << big.error().message();
  w.fake.server().on("GET", "/api/blinkly/img", reply(200, std::string(12 << 20, 'x'), "image/png"));
  auto junk = blPicture(deps, w.link(), "ccccccccccc3", w.host);
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().kind(), ErrKind::TooLarge) << junk.error().message();
  EXPECT_FALSE(fs::exists(w.pictures()));

  // A token issued for another hub address is not sent.
  w.fake.server().on("GET", "/api/blinkly/img", reply(200, test::tinyPNG(2, 2), "image/png"));
  Config moved = w.host;
  moved.hubFor = "http://elsewhere.example";
  auto got = blPicture(deps, w.link(), kSnapB, moved);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "blinkly/bbbbbbbbbbb2_2x2.png");
  EXPECT_EQ(w.fake.to("/api/blinkly/img").back().header("authorization"), "");
  EXPECT_EQ(*blPicture(deps, w.link(), kSnapB, w.host), *got);
  EXPECT_EQ(w.fake.to("/api/blinkly/img").size(), 4u) << "a picture already there is not fetched again";

  // A refused picture is answered as before, without asking again.
  EXPECT_EQ(blPicture(deps, w.link(), kSnapA, w.host).error().kind(), ErrKind::TooLarge);
  EXPECT_EQ(w.fake.to("/api/blinkly/img").size(), 4u);
}

TEST(PictureChat, A4KSnapArrivesAtItsSize) {
  Chat w;
  w.fake.server().on("GET", "/api/blinkly/img", reply(200, test::blankPNG(3840, 2160), "image/png"));
  w.syncAnswers(syncOf({kSnapA}));
  ASSERT_FALSE(w.ask("blSync", {}).first);
  auto doc = loadXML(w.link() / "blinkly.xml");  // the nodes live as long as their document
  auto snap = doc.child("blinkly").child("snap");
  EXPECT_STREQ(snap.attribute("file").value(), "blinkly/aaaaaaaaaaa1_3840x2160.png");
  EXPECT_EQ(filesUnder(w.pictures()), (std::set<std::string>{"aaaaaaaaaaa1_3840x2160.png"}));
}

TEST(PictureChat, OtherBlKindsAreUnknownAndOtherKindsPassOn) {
  Chat w;
  for (const char* kind : {"blPoke", "bl", "blsync", "blSyncNow"})
    EXPECT_EQ(w.ask(kind, {}).first.message(), std::string("unknown request \"") + kind + "\"");
  EXPECT_TRUE(w.sent().empty());

  Response res;
  Request req{"r1", "mailSync", {}};
  RequestContext ctx{w.link(), w.game, w.host, &w.clock};
  auto [handled, err] = handleBlinkly(w.deps(), {w.link(), true, pictureTaker(req, w.game)}, ctx, req, res);
  EXPECT_FALSE(handled);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace tl
