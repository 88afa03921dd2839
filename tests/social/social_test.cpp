#include "social/social.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fstream>

#include "core/files.h"
#include "hub/hub_world.h"
#include "hub/identity.h"
#include "hub/messages.h"
#include "hub/runs.h"
#include "hub/sync.h"

namespace tl {
namespace {

using test::HubWorld;
using test::loadXML;
using test::Received;
using test::reply;
using test::slurp;

using Fields = std::vector<Field>;

// A world with a registered host whose hub answers every social route with {} unless a test
// scripts it.
struct Social : HubWorld {
  Config host;
  Social() {
    host = withHost();
    for (const char* prefix : {"/api/me", "/api/follow", "/api/friends/", "/api/posts", "/api/stories",
                               "/api/notifications", "/api/calls/", "/api/game", "/api/stats", "/api/webcode",
                               "/api/report", "/api/messages", "/api/search", "/api/profile"})
      for (const char* method : {"GET", "POST"})
        fake.server().onPrefix(method, prefix, [](const Received&) { return reply(200, "{}"); });
  }
  // Runs the hub chain as the dispatcher does (identity step, then the link of the kind).
  std::pair<Error, Response> ask(const std::string& kind, Fields fields) {
    return HubWorld::ask(host, kind, std::move(fields));
  }
  // The requests to routes other than the handshake and sync ones.
  std::vector<Received> sent() {
    std::vector<Received> out;
    for (auto& r : fake.received())
      if (r.path != "/api/register" &&
          !(r.path == "/api/me" && r.method == "POST" && r.body.find("\"farm\"") != std::string::npos))
        out.push_back(r);
    return out;
  }
  std::filesystem::path picture(const std::string& name, const std::string& bytes = test::tinyPNG()) {
    auto p = game / "screenshots" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

std::string field(const Response& r, const std::string& name) {
  for (const auto& f : r.fields)
    if (f.name == name) return f.value;
  return "<none>";
}

std::string formText(const std::string& body, const std::string& name) {
  std::string head = "name=\"" + name + "\"\r\n\r\n";
  auto at = body.find(head);
  if (at == std::string::npos) return "<none>";
  at += head.size();
  return body.substr(at, body.find("\r\n--", at) - at);
}

struct JsonCase {
  std::string kind;
  Fields fields;
  std::string target;  // path and query as sent
  json body;           // null: no body
};

TEST(HandleHub, JsonKindsSendTheirRouteAndTypedMembers) {
  const std::vector<JsonCase> cases = {
      {"nameSet", {{"name", "Bo b"}}, "/api/me", {{"name", "Bo b"}}},
      {"bioSet", {}, "/api/me", {{"bio", ""}}},
      {"avatarRemove", {{"id", "x"}}, "/api/me/avatar?remove=1", nullptr},
      {"follow", {{"id", "p2"}, {"on", "true"}}, "/api/follow", {{"id", "p2"}, {"on", true}}},
      {"follow", {{"id", "p2"}, {"on", "True"}}, "/api/follow", {{"id", "p2"}, {"on", false}}},
      {"friendAccept", {{"id", "p2"}}, "/api/friends/accept", {{"id", "p2"}}},
      {"friendDecline", {{"id", "p2"}}, "/api/friends/decline", {{"id", "p2"}}},
      {"friendRemove", {{"id", "p2"}}, "/api/friends/remove", {{"id", "p2"}}},
      {"friendBlock", {{"id", "p2"}}, "/api/friends/block", {{"id", "p2"}}},
      {"gramLike", {{"id", "g1"}, {"on", "1"}}, "/api/posts/like", {{"id", "g1"}, {"on", false}}},
      {"react",
       {{"id", "g1"}, {"react", "wow"}, {"text", "no"}},
       "/api/posts/react",
       {{"id", "g1"}, {"text", "wow"}}},
      {"gramComment",
       {{"id", "g1"}, {"text", "nice"}},
       "/api/posts/comment",
       {{"id", "g1"}, {"text", "nice"}}},
      {"share", {{"id", "g1"}, {"text", "look"}}, "/api/posts/share", {{"id", "g1"}, {"text", "look"}}},
      {"gramDelete", {{"id", "g1"}}, "/api/posts/delete", {{"id", "g1"}}},
      {"storyView", {{"id", "s1"}}, "/api/stories/view", {{"id", "s1"}}},
      {"storyDelete", {{"id", "s1"}}, "/api/stories/delete", {{"id", "s1"}}},
      {"notifRead", {{"id", "n"}}, "/api/notifications", json::object()},
      {"callAnswer",
       {{"id", "c1"}, {"accept", "true"}},
       "/api/calls/answer",
       {{"id", "c1"}, {"accept", true}}},
      {"callEnd", {{"id", "c1"}}, "/api/calls/end", {{"id", "c1"}}},
      {"gameScore",
       {{"game", "tetra"}, {"score", "9007199254740993"}},
       "/api/game",
       {{"game", "tetra"}, {"score", int64_t(9007199254740993)}}},
      {"gameScore", {{"game", "tetra"}, {"score", "12.5"}}, "/api/game", {{"game", "tetra"}, {"score", 0}}},
      {"stats",
       {{"money", "1500.25"}, {"hectares", "x"}, {"munchie", "12.9"}, {"map", "Hill"}},
       "/api/stats",
       {{"money", 1500.25}, {"hectares", 0.0}, {"munchie", 12}, {"map", "Hill"}}},
      {"stats",
       {{"munchie", "1e30"}},
       "/api/stats",
       {{"money", 0.0}, {"hectares", 0.0}, {"munchie", INT64_MAX}, {"map", ""}}},
      {"report",
       {{"kind", "post"}, {"target", "g1"}, {"reason", "spam"}},
       "/api/report",
       {{"kind", "post"}, {"target", "g1"}, {"extra", ""}, {"reason", "spam"}}},
      {"msgSend", {{"to", "p2"}, {"text", "hi"}}, "/api/messages", {{"to", "p2"}, {"text", "hi"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.target);
    Social w;
    auto [err, res] = w.ask(c.kind, c.fields);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(res.fields.empty());
    auto sent = w.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, c.target);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + w.host.hubToken);
    if (c.body.is_null()) {
      EXPECT_EQ(sent[0].body, "");
    } else {
      EXPECT_EQ(sent[0].header("content-type"), "application/json");
      EXPECT_EQ(json::parse(sent[0].body), c.body);
    }
  }
}

TEST(HandleHub, AnswersAndTheAskingPlayersToken) {
  Social w;
  w.fake.server().on("POST", "/api/friends/add", reply(200, R"({"State":"sent","name":"Zed","extra":1})"));
  w.fake.server().on("POST", "/api/calls/start", reply(200, R"({"id":"call7"})"));
  w.fake.server().on("POST", "/api/webcode", reply(200, R"({"code":"QX12","minutes":10})"));

  auto [e1, friendAns] = w.ask("friendAdd", {{"as", "bob"}, {"asName", "Bob"}, {"code", "5550001"}});
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_EQ(field(friendAns, "state"), "sent");
  EXPECT_EQ(field(friendAns, "name"), "Zed");
  auto bob = w.fake.accounts().back();
  auto sent = w.fake.to("/api/friends/add");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + bob.token);
  EXPECT_EQ(json::parse(sent[0].body), (json{{"code", "5550001"}, {"id", ""}}));

  auto [e2, call] = w.ask("callStart", {{"to", "p2"}});
  ASSERT_FALSE(e2);
  EXPECT_EQ(field(call, "id"), "call7");
  auto [e3, web] = w.ask("webcode", {});
  ASSERT_FALSE(e3);
  EXPECT_EQ(field(web, "code"), "QX12");
  EXPECT_EQ(field(web, "site"), w.fake.url() + "/app");

  // The request's lastUse keeps the identity in the sync loop.
  auto r = w.runs().runFor("bob");
  Lock l(r->mu);
  EXPECT_EQ(r->lastUseAt, w.clock.steadyNow());
}

TEST(HandleHub, HubFailuresAndBadAnswers) {
  struct Case {
    std::string name;
    test::Reply answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hub's text", reply(403, R"({"error":"you are muted"})"), "you are muted"},
      {"status only", reply(500, ""), "server said 500"},
      {"id of another type", reply(200, R"({"id":5})"), "the server sent a bad answer"},
      {"not an object", reply(200, R"([1,2])"), "the server sent a bad answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Social w;
    w.fake.server().on("POST", "/api/calls/start", c.answer);
    auto [err, res] = w.ask("callStart", {{"to", "p2"}});
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(res.fields.empty());
  }
  Social w;
  w.fake.server().on("POST", "/api/calls/start", reply(200, "{not json"));
  EXPECT_TRUE(w.ask("callStart", {}).first);
  w.fake.server().on("POST", "/api/calls/start", reply(200, ""));
  auto [err, res] = w.ask("callStart", {});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "id"), "");
}

TEST(HandleHub, PictureKindsTakeThePictureBeforeAnyCall) {
  Social w;
  auto shot = w.picture("barn.png");
  w.fake.server().on("POST", "/api/posts", reply(200, R"({"id":"post9"})"));

  auto [err, res] = w.ask("gramPost", {{"file", shot.string()}, {"caption", "my barn"}, {"tags", "a b"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "id"), "post9");
  auto posts = w.fake.to("/api/posts");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].header("content-type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(formText(posts[0].body, "caption"), "my barn");
  EXPECT_EQ(formText(posts[0].body, "place"), "");
  EXPECT_EQ(formText(posts[0].body, "tags"), "a b");
  EXPECT_NE(posts[0].body.find("name=\"image\"; filename=\"barn.png\""), std::string::npos);
  EXPECT_NE(posts[0].body.find(test::tinyPNG()), std::string::npos);

  // bookPost: kind "book", caption from `text`, a picture only when one is named.
  w.fake.server().clearLog();
  auto [e2, book] =
      w.ask("bookPost", {{"as", "bob"}, {"asName", "Bob"}, {"text", "harvest"}, {"audience", "friends"}});
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(field(book, "id"), "post9");
  posts = w.fake.to("/api/posts");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(formText(posts[0].body, "kind"), "book");
  EXPECT_EQ(formText(posts[0].body, "caption"), "harvest");
  EXPECT_EQ(formText(posts[0].body, "audience"), "friends");
  EXPECT_EQ(posts[0].body.find("name=\"image\""), std::string::npos);

  // avatarSet and coverSet: the image part alone, to the route named after the kind.
  for (const char* kind : {"avatarSet", "coverSet"}) {
    w.fake.server().clearLog();
    auto [e, r] = w.ask(kind, {{"file", shot.string()}, {"crop", "0,0,0.5,0.5"}});
    ASSERT_FALSE(e) << kind << ": " << e.message();
    auto got = w.sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target,
              std::string("/api/me/") + (kind == std::string("avatarSet") ? "avatar" : "cover"));
    EXPECT_NE(got[0].body.find("name=\"image\""), std::string::npos);
  }
}

TEST(HandleHub, PictureFailuresSendNothing) {
  Social w;
  auto shot = w.picture("barn.png");
  auto gif = w.picture("anim.gif", "GIF89a");
  auto outside = w.tmp / "elsewhere.png";
  std::ofstream(outside, std::ios::binary) << test::tinyPNG();
  struct Case {
    std::string kind;
    Fields fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"gramPost",
       {{"as", "bob"}, {"asName", "Bob"}, {"file", shot.string()}},
       "pictures only work for the player running Tillvale Link"},
      {"bookPost",
       {{"as", "bob"}, {"asName", "Bob"}, {"file", shot.string()}},
       "pictures only work for the player running Tillvale Link"},
      {"storyPost", {{"file", outside.string()}}, "that picture can't be sent"},
      {"avatarSet", {{"file", gif.string()}}, "that picture can't be sent"},
      {"coverSet",
       {{"file", (w.game / "screenshots" / ".." / ".." / "elsewhere.png").string()}},
       "that picture can't be sent"},
      {"gramPost", {}, "that picture can't be sent"},
      {"storyPost",
       {{"file", (w.game / "screenshots" / "gone.png").string()}},
       "picture not found: gone.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.want);
    w.fake.server().clearLog();
    auto [err, res] = w.ask(c.kind, c.fields);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(w.fake.to("/api/posts").empty());
    EXPECT_TRUE(w.fake.to("/api/stories").empty());
    EXPECT_TRUE(w.fake.to("/api/me/avatar").empty());
    EXPECT_TRUE(w.fake.to("/api/me/cover").empty());
  }
}

const char* kStem = "0123456789abcdef";

TEST(HandleHub, SearchWritesItsDocumentWithTheHostsAvatars) {
  Social w;
  w.fake.server().on(
      "GET", "/api/search",
      reply(200, json{{"players", json::array({{{"id", "p2"}, {"name", "Zed"}, {"avatar", kStem}},
                                               {{"id", "p3"}, {"name", "Yan"}},
                                               7})}}
                     .dump()));
  auto [err, res] = w.ask("search", {{"q", "Z & d"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "file"), "search.xml");
  auto got = w.fake.to("/api/search");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].query, "q=Z+%26+d");
  auto doc = loadXML(w.link() / "search.xml");
  auto root = doc.child("search");
  EXPECT_STREQ(root.attribute("q").value(), "Z & d");
  auto first = root.child("player");
  EXPECT_STREQ(first.attribute("name").value(), "Zed");
  EXPECT_EQ(std::string(first.attribute("avatar").value()), std::string("avatars/") + kStem + "_r.png");
  EXPECT_TRUE(std::filesystem::exists(w.link() / first.attribute("avatar").value()));
  EXPECT_STREQ(first.next_sibling("player").attribute("name").value(), "Yan");
  EXPECT_FALSE(first.next_sibling("player").attribute("avatar"));

  // Another player's document goes to their folder, without pictures.
  auto [e2, r2] = w.ask("search", {{"as", "bob"}, {"asName", "Bob"}, {"q", "Z"}});
  ASSERT_FALSE(e2) << e2.message();
  auto bobDoc = loadXML(w.link() / "p" / "bob" / "search.xml");
  EXPECT_FALSE(bobDoc.child("search").child("player").attribute("avatar"));
  EXPECT_FALSE(std::filesystem::exists(w.link() / "p" / "bob" / "avatars"));

  // A write that cannot happen fails the request.
  std::filesystem::remove(w.link() / "p" / "bob" / "search.xml");
  std::filesystem::create_directories(w.link() / "p" / "bob" / "search.xml" / "x");
  EXPECT_TRUE(w.ask("search", {{"as", "bob"}, {"q", "Z"}}).first);
}

TEST(HandleHub, ProfileDocument) {
  Social w;
  json post{{"id", "g1"},
            {"author", "p2"},
            {"avatar", kStem},
            {"image", kStem},
            {"reactions", {{"wow", 1}, {"like", 3}}}};
  json ans{{"player", {{"id", "p2"}, {"name", "Zed"}, {"avatar", kStem}}},
           {"bio", "farmer"},
           {"cover", kStem},
           {"gram", json::array({post})},
           {"book", json::array()},
           {"followers", 4},
           {"following", 2},
           {"friends", 1},
           {"isFriend", true},
           {"pokedYou", true},
           {"games", {{"zeta", 5}, {"alpha", 9}}},
           {"about", {{"work", "dairy"}}},
           {"groups", json::array({{{"id", "gr1"}, {"name", "Cows"}, {"cover", kStem}}})}};
  w.fake.server().on("GET", "/api/profile", reply(200, ans.dump()));
  auto [err, res] = w.ask("profile", {{"id", "p2"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "file"), "profile.xml");
  EXPECT_EQ(w.fake.to("/api/profile").at(0).query, "id=p2");

  auto doc = loadXML(w.link() / "profile.xml");
  auto root = doc.child("profile");
  std::vector<std::string> attrs, children;
  for (auto a : root.attributes()) attrs.push_back(a.name());
  for (auto c : root.children()) children.push_back(c.name());
  EXPECT_EQ(attrs,
            (std::vector<std::string>{"bio", "cover", "followers", "following", "friends", "isFollowing",
                                      "isFriend", "followsYou", "requested", "me", "poked", "pokedYou"}));
  EXPECT_EQ(children, (std::vector<std::string>{"player", "gram", "book", "games", "about", "groups"}));
  EXPECT_EQ(std::string(root.attribute("cover").value()).rfind("covers/" + std::string(kStem), 0), 0u);
  EXPECT_STREQ(root.attribute("isFriend").value(), "true");
  EXPECT_STREQ(root.attribute("isFollowing").value(), "false");
  EXPECT_STREQ(root.attribute("followers").value(), "4");
  EXPECT_STREQ(root.child("player").attribute("avatar").value(),
               (std::string("avatars/") + kStem + "_r.png").c_str());
  auto gp = root.child("gram").child("post");
  EXPECT_STREQ(gp.attribute("id").value(), "g1");
  EXPECT_TRUE(std::string(gp.attribute("file").value()).starts_with("gram/"));
  EXPECT_STREQ(root.child("games").first_child().attribute("id").value(), "alpha");
  EXPECT_STREQ(root.child("about").attribute("work").value(), "dairy");
  EXPECT_FALSE(root.child("groups").child("group").attribute("cover"));

  // A missing profile is the hub's error; no document is written.
  std::filesystem::remove(w.link() / "profile.xml");
  w.fake.server().on("GET", "/api/profile", reply(404, R"({"error":"no such player"})"));
  EXPECT_EQ(w.ask("profile", {{"id", "zz"}}).first.message(), "no such player");
  EXPECT_FALSE(std::filesystem::exists(w.link() / "profile.xml"));
}

TEST(HandleMsgPhoto, SendsTheFormAndPassesOtherKinds) {
  Social w;
  auto shot = w.picture("cow.jpg.png");
  w.fake.server().on("POST", "/api/messages/photo", reply(200, R"({"id":"a1b2c3d4e5f6"})"));
  auto [err, res] = w.ask("msgPhoto", {{"to", "p2"}, {"text", "look"}, {"file", shot.string()}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "id"), "a1b2c3d4e5f6");
  auto got = w.fake.to("/api/messages/photo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(formText(got[0].body, "to"), "p2");
  EXPECT_EQ(formText(got[0].body, "text"), "look");
  EXPECT_NE(got[0].body.find("name=\"image\""), std::string::npos);

  w.fake.server().clearLog();
  EXPECT_EQ(w.ask("msgPhoto", {{"as", "bob"}, {"asName", "Bob"}, {"file", shot.string()}}).first.message(),
            "pictures only work for the player running Tillvale Link");
  EXPECT_TRUE(w.fake.to("/api/messages/photo").empty());

  Request other{"r", "mailSend", {}};
  Response r;
  auto taker = pictureTaker(other, w.game);
  auto [served, e] =
      handleMsgPhoto(w.deps(), RequestContext{w.link(), w.game, w.host, &w.clock}, taker, other, r);
  EXPECT_FALSE(served);
  EXPECT_FALSE(e);
  EXPECT_EQ(w.ask("mailForward", {}).first.message(), "unknown request \"mailForward\"");
}

TEST(MsgPicture, FetchedOnceAndOnlyForWellFormedIDs) {
  Social w;
  w.fake.server().on("GET", "/api/messages/img", [](const Received&) {
    test::Reply r;
    r.body = test::tinyPNG(5, 4);
    r.contentType = "image/png";
    return r;
  });
  auto got = msgPicture(w.host, w.link(), "a1b2c3d4e5f6");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "msgpics/a1b2c3d4e5f6_5x4.png");
  EXPECT_TRUE(std::filesystem::exists(w.link() / *got));
  auto sent = w.fake.to("/api/messages/img");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "id=a1b2c3d4e5f6");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + w.host.hubToken);
  // Found by its pattern the second time: nothing fetched.
  ASSERT_TRUE(msgPicture(w.host, w.link(), "a1b2c3d4e5f6"));
  EXPECT_EQ(w.fake.to("/api/messages/img").size(), 1u);

  w.fake.server().on("GET", "/api/messages/img", reply(404, ""));
  EXPECT_EQ(msgPicture(w.host, w.link(), "000000000001").error().message(), "picture: 404");

  // A message whose id is not 12 hex digits shows that it has a picture but gets no file.
  Picker pk{w.host, w.link(), true, nullptr};
  hubMessage m{"../../evil", "p2", "p1", "hi", "stem", 1};
  xMsg x = xMsg::fromMessage(m, "p1");
  msgPhotoFile(pk, m, x);
  EXPECT_EQ(x.pic, "1");
  EXPECT_EQ(x.file, "");
  Picker off{w.host, w.link(), false, nullptr};
  hubMessage plain{"a1b2c3d4e5f6", "p2", "p1", "hi", "", 1};
  xMsg y = xMsg::fromMessage(plain, "p1");
  msgPhotoFile(off, plain, y);
  EXPECT_EQ(y.pic, "");
}

// The message store follows the host account: emptied and saved at once on a change, and a
// sync that began with the old account adds nothing.
TEST(MessageStoreReset, NewAccountEmptiesTheFileAtOnce) {
  Social w;
  auto r = w.runs().runFor("host");
  {
    Lock l(r->mu);
    r->msgs["m1"] = hubMessage{"m1", "a", "b", "old", "", 50};
    r->lastMsg = 50;
  }
  saveMessages(*r);
  ASSERT_NE(slurp(w.configFolder() / "messages.json"), "[]");

  // Registration of a new host account in the handshake.
  Config c = w.config();
  c.hubToken.clear();
  w.setConfig(c);
  ASSERT_FALSE(hubConnect(w.deps()));
  EXPECT_EQ(slurp(w.configFolder() / "messages.json"), "[]");
  uint64_t gen = 0;
  {
    Lock l(r->mu);
    EXPECT_TRUE(r->msgs.empty());
    EXPECT_EQ(r->lastMsg, 0);
    gen = r->msgGen;
  }
  EXPECT_GE(gen, 1u);

  // The panel reports the account change (settings saved, sign-out): the same reset.
  {
    Lock l(r->mu);
    r->msgs["m2"] = hubMessage{"m2", "a", "b", "x", "", 60};
  }
  saveMessages(*r);
  w.prog->panelDeps().actions.hostAccountChanged();
  EXPECT_EQ(slurp(w.configFolder() / "messages.json"), "[]");
  Lock l(r->mu);
  EXPECT_GT(r->msgGen, gen);
}

TEST(MessageStoreReset, SyncOfTheOldAccountMergesNothing) {
  Social w;
  auto r = w.runs().runFor("host");
  // The hub answers the sync only after the store was reset for another account.
  w.fake.queueMessages(
      w.host.hubToken,
      json::array({{{"id", "m1"}, {"from", "a"}, {"to", "b"}, {"text", "old"}, {"time", 9}}}));
  w.fake.server().on("GET", "/api/sync", [&](const Received&) {
    resetMessages(*r);
    return reply(
        200, json{{"messages",
                   json::array({{{"id", "m1"}, {"from", "a"}, {"to", "b"}, {"text", "old"}, {"time", 9}}})}}
                 .dump());
  });
  ASSERT_FALSE(runSync(w.deps(), w.host, w.link(), *r, {.feeds = false, .boards = false, .pictures = false}));
  {
    Lock l(r->mu);
    EXPECT_TRUE(r->msgs.empty());
    EXPECT_EQ(r->lastMsg, 0);
  }
  EXPECT_EQ(slurp(w.configFolder() / "messages.json"), "[]");
  auto doc = loadXML(w.link() / "social.xml");
  EXPECT_FALSE(doc.child("social").child("messages").child("msg"));
}

}  // namespace
}  // namespace tl
