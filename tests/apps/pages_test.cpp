// Pages and groups through the hub chain against the fake hub: each kind's call, the documents
// with their pictures, the about section's members, the feed seed and the refusals.
#include "apps/pages.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub_world.h"
#include "hub/runs.h"

namespace tl {
namespace {

using test::HubWorld;
using test::loadXML;
using test::Received;
using test::reply;

using Fields = std::vector<Field>;

// Stands for a picture in the hub's answers; the documents must then carry a path under avatars/
// or covers/ in its place.
constexpr const char* kStem = "0123456789abcdef";

// A world with a registered host whose hub answers every pages-and-groups route with {} unless a
// test scripts it.
struct Pages : HubWorld {
  Config host;
  Pages() {
    host = withHost();
    // Prefix routes also catch the paths below them, such as /api/pages/pg1/follow. Tests later
    // script single paths with on and expect that answer, so an exact route has to win over these.
    for (const char* prefix : {"/api/pages", "/api/groups", "/api/poke"})
      for (const char* method : {"GET", "POST"})
        fake.server().onPrefix(method, prefix, [](const Received&) { return reply(200, "{}"); });
    fake.server().on("POST", "/api/me/about", reply(200, "{}"));
  }
  // Fixes the host as the asking config. The Error is true on failure, which is why the tests
  // assert it false before they look at the Response.
  std::pair<Error, Response> ask(const std::string& kind, Fields fields) {
    return HubWorld::ask(host, kind, std::move(fields));
  }
  // The requests of the kinds (not the handshake's registrations).
  std::vector<Received> sent() {
    std::vector<Received> out;
    for (auto& r : fake.received())
      if (r.path != "/api/register") out.push_back(r);
    return out;
  }
  std::filesystem::path picture(const std::string& name) {
    auto p = game / "screenshots" / name;
    std::filesystem::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the file is complete on disk
    // before its path is handed out.
    std::ofstream(p, std::ios::binary) << test::tinyPNG();
    return p;
  }
  // Runs are kept by player: "host" for the host, otherwise the request's "as" value. The seed is
  // copied out under the run's own lock; 0 means that no refresh has happened yet.
  int64_t seedOf(const std::string& key) {
    auto r = runs().runFor(key);
    Lock l(r->mu);
    return r->seed;
  }
};

// Gives the first field of that name. The fallback text keeps a missing field apart from one that
// is present but empty.
std::string field(const Response& r, const std::string& name) {
  for (const auto& f : r.fields)
    if (f.name == name) return f.value;
  return "<none>";
}

TEST(PagesAndGroups, JsonKindsSendTheirRouteAndMembers) {
  struct Case {
    std::string kind;
    Fields fields;
    // Ids and actions are escaped as one path segment: "pg/1 x" becomes pg%2F1%20x, so its slash
    // opens no further segment, and "edit?x=1" becomes edit%3Fx=1, so no query starts there.
    std::string target;  // path and query as sent
    // Page and group actions send their text members even when the request left them out, as "".
    // The body's id comes from the request's "who", not from its "id". A group's private is added
    // only when the request has it, and is true for the exact text "true" alone, so "True" gives
    // false.
    json body;
  };
  // aboutSet sends just the members it was given, so an empty rel goes out and a missing one does
  // not. The age keeps its digits and drops the rest: "3a4" gives 34, "none" gives 0, and a number
  // too long for an int stops at 2147483647. Traits are cut at commas and trimmed, and blank
  // pieces are dropped: " kind, strong ,,loud" gives three, " , ,, " gives an empty list.
  const std::vector<Case> cases = {
      {"poke", {{"id", "p 1"}}, "/api/poke", {{"id", "p 1"}}},
      {"pageAct",
       {{"id", "pg/1 x"}, {"action", "follow"}, {"who", "u1"}},
       "/api/pages/pg%2F1%20x/follow",
       {{"id", "u1"}, {"name", ""}, {"category", ""}, {"about", ""}}},
      {"pageAct",
       {{"id", "pg1"}, {"action", "edit?x=1"}, {"name", "N"}, {"category", "Farm"}, {"about", "A"}},
       "/api/pages/pg1/edit%3Fx=1",
       {{"id", ""}, {"name", "N"}, {"category", "Farm"}, {"about", "A"}}},
      {"groupAct",
       {{"id", "g1"}, {"action", "join"}},
       "/api/groups/g1/join",
       {{"id", ""}, {"name", ""}, {"about", ""}}},
      {"groupAct",
       {{"id", "g1"}, {"action", "edit"}, {"private", "true"}, {"who", "w"}},
       "/api/groups/g1/edit",
       {{"id", "w"}, {"name", ""}, {"about", ""}, {"private", true}}},
      {"groupAct",
       {{"id", "g1"}, {"action", "edit"}, {"private", "True"}},
       "/api/groups/g1/edit",
       {{"id", ""}, {"name", ""}, {"about", ""}, {"private", false}}},
      {"aboutSet", {{"song", "Harvest Moon"}}, "/api/me/about", {{"song", "Harvest Moon"}}},
      {"aboutSet", {{"age", "3a4"}, {"traits", " , ,, "}}, "/api/me/about", {{"age", 34}, {"traits", json::array()}}},
      {"aboutSet",
       {{"rel", ""}, {"relWith", "p9"}, {"location", "Erick"}, {"hometown", "Elk"}, {"work", "farm"},
        {"age", "99999999999999999999"}, {"traits", " kind, strong ,,loud"}},
       "/api/me/about",
       {{"rel", ""},
        {"relWith", "p9"},
        {"location", "Erick"},
        {"hometown", "Elk"},
        {"work", "farm"},
        {"age", 2147483647},
        {"traits", {"kind", "strong", "loud"}}}},
      {"aboutSet", {{"age", "none"}}, "/api/me/about", {{"age", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.target);
    // A new world for each case starts with an empty request log, which the count of one call
    // below needs.
    Pages w;
    auto [err, res] = w.ask(c.kind, c.fields);
    ASSERT_FALSE(err) << err.message();
    test::expectOneHubCall(w.sent(), w.host, "POST", c.target, c.body);
  }
}

TEST(PagesAndGroups, CreatesAnswerTheNewIdAndPokesAnswerTheName) {
  Pages w;
  // The new id is read one level down, from page.id or group.id, while a poke's name stands at the
  // top of the answer.
  w.fake.server().on("POST", "/api/pages", reply(200, R"({"page":{"id":"pg9","name":"Mill"}})"));
  w.fake.server().on("POST", "/api/groups", reply(200, R"({"group":{"id":"g9"}})"));
  w.fake.server().on("POST", "/api/poke", reply(200, R"({"name":"Bo"})"));
  auto [e1, page] = w.ask("pageCreate", {{"name", "Mill"}, {"category", "Business"}, {"about", "flour"}});
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_EQ(field(page, "id"), "pg9");
  auto [e2, group] = w.ask("groupCreate", {{"name", "Club"}, {"private", "True"}});
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(field(group, "id"), "g9");
  auto [e3, poke] = w.ask("poke", {{"id", "p2"}});
  ASSERT_FALSE(e3) << e3.message();
  EXPECT_EQ(field(poke, "name"), "Bo");
  EXPECT_EQ(json::parse(w.fake.to("/api/pages")[0].body),
            (json{{"name", "Mill"}, {"category", "Business"}, {"about", "flour"}}));
  EXPECT_EQ(json::parse(w.fake.to("/api/groups")[0].body),
            (json{{"name", "Club"}, {"about", ""}, {"private", false}})) << "only the exact text true";

  // Answers of the wrong shape.
  for (const char* bad : {R"({"page":"pg9"})", R"({})", R"({"page":{"id":7}})", R"([1])"}) {
    // Scripting the same route again replaces its answer, so one world serves the whole list. The
    // answers are valid JSON of the wrong shape: page is a text, page is missing, its id is a
    // number, or the whole is an array.
    w.fake.server().on("POST", "/api/pages", reply(200, bad));
    EXPECT_EQ(w.ask("pageCreate", {{"name", "x"}}).first.message(), "the server sent a bad answer") << bad;
  }
  w.fake.server().on("POST", "/api/poke", reply(200, R"({"name":5})"));
  EXPECT_EQ(w.ask("poke", {{"id", "p2"}}).first.message(), "the server sent a bad answer");
  // When the hub refuses, the error text in its body becomes the message, not the status code.
  w.fake.server().on("POST", "/api/poke", reply(404, R"({"error":"no such player"})"));
  EXPECT_EQ(w.ask("poke", {{"id", "p2"}}).first.message(), "no such player");
}

TEST(PagesAndGroups, PageDocumentWithItsPictures) {
  Pages w;
  // The ampersand in the name must survive being written as XML, the number 3 must come out as the
  // text "3", and the second post has no caption yet still needs its element. Both pictures have
  // the same stem, so just the folder tells avatar from cover.
  w.fake.server().on(
      "GET", "/api/pages/pg1",
      reply(200, json{{"page", {{"id", "pg1"}, {"name", "Mill & Co"}, {"avatar", kStem}, {"cover", kStem}, {"followers", 3}}},
                      {"posts", json::array({{{"id", "x1"}, {"caption", "hi"}}, {{"id", "x2"}}})}}
                     .dump()));
  auto [err, res] = w.ask("pageGet", {{"id", "pg1"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "file"), "page.xml");
  auto doc = loadXML(w.link() / "page.xml");
  auto info = doc.child("page").child("info");
  EXPECT_STREQ(info.attribute("id").value(), "pg1");
  EXPECT_STREQ(info.attribute("name").value(), "Mill & Co");
  EXPECT_STREQ(info.attribute("followers").value(), "3");
  // The attributes hold paths relative to the link folder, so they are joined to it before the
  // files are looked up.
  std::string avatar = info.attribute("avatar").value(), cover = info.attribute("cover").value();
  EXPECT_TRUE(avatar.starts_with("avatars/")) << avatar;
  EXPECT_TRUE(cover.starts_with("covers/")) << cover;
  EXPECT_TRUE(std::filesystem::exists(w.link() / avatar));
  EXPECT_TRUE(std::filesystem::exists(w.link() / cover));
  int posts = 0;
  for (auto p : doc.child("page").child("posts").children("post")) posts += !!p;
  EXPECT_EQ(posts, 2);
}

TEST(PagesAndGroups, GroupDocumentAvatarsOfTheFirst60MembersAndAdmins) {
  Pages w;
  json members = json::array();
  for (int i = 0; i < 75; ++i) members.push_back({{"id", "m" + std::to_string(i)}, {"name", "M"}, {"avatar", kStem}});
  // The admins are chosen around the limit of 60: m0 lies inside it and m70 outside, so the admin
  // mark must not depend on having a picture. The 5 is no text and has to be passed over.
  json ans{{"group", {{"id", "g1"}, {"name", "Club"}, {"cover", kStem}, {"private", true}}},
           {"posts", json::array({{{"id", "x1"}}})},
           {"members", members},
           {"requests", json::array({{{"id", "r1"}, {"avatar", kStem}}})},
           {"admins", json::array({"m0", "m70", 5})}};
  // The id is "g 1", scripted under its escaped and its plain path. The log is searched by the
  // plain one below, while target keeps the escaped form as sent.
  w.fake.server().on("GET", "/api/groups/g%201", reply(200, ans.dump()));
  w.fake.server().on("GET", "/api/groups/g 1", reply(200, ans.dump()));

  // The host: pictures fetched, the document in the link folder.
  auto [err, res] = w.ask("groupGet", {{"id", "g 1"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(field(res, "file"), "group.xml");
  EXPECT_EQ(w.fake.to("/api/groups/g 1")[0].target, "/api/groups/g%201");
  auto doc = loadXML(w.link() / "group.xml");
  auto root = doc.child("group");
  EXPECT_STREQ(root.child("info").attribute("private").value(), "true");
  EXPECT_TRUE(std::string(root.child("info").attribute("cover").value()).starts_with("covers/"));
  EXPECT_TRUE(root.child("posts").child("post"));
  int n = 0, withAvatar = 0;
  std::vector<std::string> admins;
  for (auto p : root.child("members").children("player")) {
    if (!std::string(p.attribute("avatar").value()).empty()) {
      // n is still the index of this player here, as it goes up at the end of the loop. Together
      // with the count of 60 below, this means that players 0 to 59 have an avatar and 60 to 74
      // have none.
      EXPECT_LT(n, 60) << "only the first 60";
      ++withAvatar;
    }
    if (p.attribute("admin").as_bool()) admins.push_back(p.attribute("id").value());
    ++n;
  }
  EXPECT_EQ(n, 75);
  EXPECT_EQ(withAvatar, 60);
  EXPECT_EQ(admins, (std::vector<std::string>{"m0", "m70"}));
  // Requests get their pictures too, even though the members have used up their 60.
  EXPECT_TRUE(std::string(root.child("requests").child("player").attribute("avatar").value()).starts_with("avatars/"));

  // Another player of the hosted game: no pictures at all, the document in their folder.
  auto [e2, r2] = w.ask("groupGet", {{"as", "bob"}, {"asName", "Bob"}, {"id", "g 1"}});
  ASSERT_FALSE(e2) << e2.message();
  auto bob = loadXML(w.link() / "p" / "bob" / "group.xml");
  // Tests the attribute handle itself: the attribute must be absent, not merely empty.
  EXPECT_FALSE(bob.child("group").child("info").attribute("cover"));
  for (auto p : bob.child("group").child("members").children("player")) EXPECT_FALSE(p.attribute("avatar"));
  EXPECT_FALSE(std::filesystem::exists(w.link() / "p" / "bob" / "avatars"));
  EXPECT_FALSE(std::filesystem::exists(w.link() / "p" / "bob" / "covers"));
}

TEST(PagesAndGroups, ListsCarryTheirScope) {
  Pages w;
  // "junk" is no object and is skipped, while b without an avatar still gets its element.
  w.fake.server().on("GET", "/api/pages",
                     reply(200, R"({"pages":[{"id":"a","avatar":"0123456789abcdef"},{"id":"b"},"junk"]})"));
  w.fake.server().on("GET", "/api/groups", reply(200, R"({"groups":[{"id":"g","cover":"0123456789abcdef"}]})"));
  auto [e1, r1] = w.ask("pageList", {{"scope", "mine & friends"}});
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_EQ(field(r1, "file"), "pages.xml");
  auto [e2, r2] = w.ask("groupList", {});
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(field(r2, "file"), "groups.xml");

  // The query is compared as sent. A blank may be written as %20 or as a plus sign, but the
  // ampersand has to be escaped, or " friends" would be read as a second parameter.
  auto pageQuery = w.fake.to("/api/pages")[0].query;
  EXPECT_TRUE(pageQuery == "scope=mine%20%26%20friends" || pageQuery == "scope=mine+%26+friends") << pageQuery;
  EXPECT_EQ(w.fake.to("/api/groups")[0].query, "scope=");
  // The documents stay alive while their nodes are read.
  auto pagesDoc = loadXML(w.link() / "pages.xml");
  auto pages = pagesDoc.child("pages");
  EXPECT_STREQ(pages.attribute("scope").value(), "mine & friends");
  std::vector<std::string> ids;
  for (auto p : pages.children("page")) ids.push_back(p.attribute("id").value());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::string(pages.child("page").attribute("avatar").value()).starts_with("avatars/"));
  auto groupsDoc = loadXML(w.link() / "groups.xml");
  auto groups = groupsDoc.child("groups");
  EXPECT_STREQ(groups.attribute("scope").value(), "");
  EXPECT_TRUE(std::string(groups.child("group").attribute("cover").value()).starts_with("covers/"));

  // An empty list still writes its wrapper; an answer that is no object fails.
  w.fake.server().on("GET", "/api/groups", reply(200, R"({})"));
  ASSERT_FALSE(w.ask("groupList", {{"scope", "x"}}).first);
  EXPECT_TRUE(loadXML(w.link() / "groups.xml").child("groups"));
  w.fake.server().on("GET", "/api/groups", reply(200, R"("groups")"));
  EXPECT_EQ(w.ask("groupList", {}).first.message(), "the server sent a bad answer");
}

TEST(PagesAndGroups, PicturesGoAsTheImagePartOfTheHost) {
  Pages w;
  auto shot = w.picture("barn.png");
  struct Case {
    std::string kind, target;
  } cases[] = {{"pageCover", "/api/pages/pg%201/cover"},
               {"pageAvatar", "/api/pages/pg%201/avatar"},
               {"groupCover", "/api/groups/pg%201/cover"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // One world serves the three kinds, so the log is emptied to make the count of one hold for
    // this kind alone.
    w.fake.server().clearLog();
    auto [err, res] = w.ask(c.kind, {{"id", "pg 1"}, {"file", shot.string()}, {"crop", "0,0,1,1"}});
    ASSERT_FALSE(err) << err.message();
    auto got = w.sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_NE(got[0].header("content-type").find("multipart/form-data"), std::string::npos);
    EXPECT_NE(got[0].body.find("name=\"image\""), std::string::npos);
  }
  // Another player, or a picture outside the game folder: refused before any call.
  w.fake.server().clearLog();
  EXPECT_EQ(w.ask("pageCover", {{"as", "bob"}, {"asName", "Bob"}, {"id", "pg1"}, {"file", shot.string()}}).first.message(),
            "pictures only work for the player running Tillvale Link");
  EXPECT_EQ(w.ask("groupCover", {{"id", "g1"}, {"file", (w.tmp / "elsewhere.png").string()}}).first.message(),
            "that picture can't be sent");
  EXPECT_TRUE(w.fake.to("/api/pages/pg1/cover").empty());
  EXPECT_TRUE(w.fake.to("/api/groups/g1/cover").empty());
}

// Escaping can't help with these: "." and ".." hold no character to escape, yet URL rules resolve
// them as steps in the path, so /api/pages/../cover would mean /api/cover. An empty id would leave
// /api/pages/, which names no page.
TEST(PagesAndGroups, IdsThatWouldNameAnotherRouteAreRefusedBeforeAnyCall) {
  // pageCover is given an x.png that this test never creates and still reports the id, so the id
  // is judged before the picture.
  struct Case {
    std::string kind;
    Fields fields;
    std::string want;
  } cases[] = {
      {"pageGet", {}, "bad id \"\""},
      {"pageGet", {{"id", ".."}}, "bad id \"..\""},
      {"groupGet", {{"id", "."}}, "bad id \".\""},
      {"pageAct", {{"id", "pg1"}, {"action", ".."}}, "bad action \"..\""},
      {"groupAct", {{"id", ""}, {"action", "join"}}, "bad id \"\""},
      {"groupAct", {{"id", "g1"}}, "bad action \"\""},
      {"pageCover", {{"id", ".."}, {"file", "x.png"}}, "bad id \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Pages w;
    EXPECT_EQ(w.ask(c.kind, c.fields).first.message(), c.want);
    EXPECT_TRUE(w.sent().empty());
  }
}

TEST(PagesAndGroups, FeedRefreshSetsANewSeedWithoutAHubCall) {
  Pages w;
  // 0 is the seed of a player who has not refreshed; a refresh gives 1 to 1000000007, so the two
  // can't be confused.
  EXPECT_EQ(w.seedOf("host"), 0);
  auto [err, res] = w.ask("feedRefresh", {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(res.fields.empty());
  int64_t first = w.seedOf("host");
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 1000000007);
  // Time moves on by 12345 ns between the host's two refreshes, and the seeds must then differ.
  w.clock.advance(std::chrono::nanoseconds(12345));
  ASSERT_FALSE(w.ask("feedRefresh", {}).first);
  EXPECT_NE(w.seedOf("host"), first);
  ASSERT_FALSE(w.ask("feedRefresh", {{"as", "bob"}, {"asName", "Bob"}}).first);
  EXPECT_GE(w.seedOf("bob"), 1);
  EXPECT_TRUE(w.fake.to("/api/feed").empty());
  for (auto& r : w.sent()) EXPECT_TRUE(r.path == "/api/me" || r.path == "/api/info") << r.path;
}

// Kinds are matched whole and with their capitals: "group" is only the start of real kinds, and
// "Poke" differs from "poke" by one letter. The message names the kind as it was asked.
TEST(PagesAndGroups, KindsNoLinkServesEndTheChain) {
  Pages w;
  for (const char* kind : {"pageDelete", "group", "Poke", "aboutGet"})
    EXPECT_EQ(w.ask(kind, {}).first.message(), std::string("unknown request \"") + kind + "\"");
  EXPECT_TRUE(w.sent().empty());
}

}  // namespace
}  // namespace tl
