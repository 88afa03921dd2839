// The real program against a fake hub: the phone's social kinds through the link folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/app_runner.h"
#include "support/fake_hub.h"

namespace tl::test {
namespace {

using nlohmann::json;

struct SocialApp {
  FakeHub hub;
  std::unique_ptr<AppRunner> app;
  FakeHub::Account host;
  // gameFolder: where the game's user folder lies under HOME (empty: the usual Documents one).
  explicit SocialApp(const std::filesystem::path& gameFolder = {}) {
    AppOptions o;
    o.gameFolder = gameFolder;
    o.config = json{{"hubURL", hub.url()}, {"playerName", "Ann"}, {"farmName", "Hill Farm"}};
    app = std::make_unique<AppRunner>(o);
  }
  // Starts the program and waits for the host's first social.xml.
  bool start() {
    if (!app->start() || !app->waitXML("social.xml", 30s)) return false;
    host = hub.accounts().at(0);
    return true;
  }
  std::filesystem::path screenshot(const std::string& name) {
    auto p = app->gameFolder() / "screenshots" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << tinyPNG(12, 10);
    return p;
  }
};

TEST(SocialE2E, FriendRequestAndPostWithAPicture) {
  SocialApp s;
  ASSERT_TRUE(s.start()) << s.app->logText();
  s.hub.server().on("POST", "/api/friends/add", reply(200, R"({"state":"sent","name":"Zed"})"));
  s.hub.server().on("POST", "/api/posts", reply(200, R"({"id":"post1"})"));

  s.app->writeRequest("f1", "friendAdd", {{"code", "5551234"}});
  auto f = s.app->waitAnswer("f1", 30s);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->ok) << f->error;
  EXPECT_EQ(f->field("state"), "sent");
  EXPECT_EQ(f->field("name"), "Zed");
  auto sent = s.hub.to("/api/friends/add");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + s.host.token);
  EXPECT_EQ(json::parse(sent[0].body), (json{{"code", "5551234"}, {"id", ""}}));

  auto shot = s.screenshot("field.png");
  s.app->writeRequest("p1", "gramPost", {{"file", shot.string()}, {"caption", "wheat"}});
  auto p = s.app->waitAnswer("p1", 30s);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_EQ(p->field("id"), "post1");
  auto posts = s.hub.to("/api/posts");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("name=\"image\"; filename=\"field.png\""), std::string::npos);
  EXPECT_NE(posts[0].body.find("wheat"), std::string::npos);

  // A picture outside the game folder is refused before anything is sent.
  auto outside = s.app->root() / "secret.png";
  std::ofstream(outside, std::ios::binary) << tinyPNG();
  s.app->writeRequest("p2", "gramPost", {{"file", outside.string()}});
  auto bad = s.app->waitAnswer("p2", 30s);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->error, "that picture can't be sent");
  EXPECT_EQ(s.hub.to("/api/posts").size(), 1u);
}

// The Windows game run through Steam's Proton: the program finds the game's folder inside the
// prefix by itself, and the mod names pictures as Windows inside the prefix sees them.
TEST(SocialE2E, ProtonPlayerPostsAPictureByItsWindowsPath) {
  SocialApp s(".local/share/Steam/steamapps/compatdata/2300320/pfx/drive_c/users/steamuser/Documents/My Games/"
              "FarmingSimulator2025");
  ASSERT_TRUE(s.start()) << s.app->logText();
  s.hub.server().on("POST", "/api/posts", reply(200, R"({"id":"post9"})"));
  s.screenshot("field.png");
  std::ofstream(s.app->home() / ".local" / "share" / "Steam" / "steamapps" / "compatdata" / "2300320" / "secret.png",
                std::ios::binary)
      << tinyPNG();

  const std::string docs = "C:\\users\\steamuser\\Documents\\My Games\\FarmingSimulator2025";
  s.app->writeRequest("p1", "gramPost", {{"file", docs + "\\screenshots\\field.png"}, {"caption", "wheat"}});
  auto p = s.app->waitAnswer("p1", 30s);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_EQ(p->field("id"), "post9");
  auto posts = s.hub.to("/api/posts");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("name=\"image\"; filename=\"field.png\""), std::string::npos);

  // Climbing out of drive C stays refused.
  s.app->writeRequest("p2", "gramPost", {{"file", "C:\\users\\..\\..\\..\\secret.png"}});
  auto bad = s.app->waitAnswer("p2", 30s);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->error, "that picture can't be sent");
  EXPECT_EQ(s.hub.to("/api/posts").size(), 1u);
}

TEST(SocialE2E, MessageWithAPhotoShowsInSocialXML) {
  SocialApp s;
  ASSERT_TRUE(s.start()) << s.app->logText();
  const std::string id = "0a1b2c3d4e5f";
  s.hub.server().on("POST", "/api/messages/photo", [&](const Received&) {
    // The hub delivers the sent photo message with the next sync.
    s.hub.queueMessages(s.host.token, json::array({{{"id", id},
                                                    {"from", s.host.id},
                                                    {"to", "id77"},
                                                    {"text", "my cows"},
                                                    {"img", "yes"},
                                                    {"time", 1700000000000}}}));
    return reply(200, json{{"id", id}}.dump());
  });
  s.hub.server().on("GET", "/api/messages/img", [](const Received&) {
    Reply r;
    r.body = tinyPNG(7, 5);
    r.contentType = "image/png";
    return r;
  });

  auto shot = s.screenshot("cows.png");
  s.app->writeRequest("m1", "msgPhoto", {{"to", "id77"}, {"text", "my cows"}, {"file", shot.string()}});
  auto ans = s.app->waitAnswer("m1", 30s);
  ASSERT_TRUE(ans);
  ASSERT_TRUE(ans->ok) << ans->error;
  EXPECT_EQ(ans->field("id"), id);

  auto social = s.app->waitXML("social.xml", 30s, [&](const pugi::xml_document& d) {
    return d.child("social").child("messages").find_child_by_attribute("msg", "id", id.c_str());
  });
  ASSERT_TRUE(social) << s.app->logText();
  auto msg = social->child("social").child("messages").find_child_by_attribute("msg", "id", id.c_str());
  EXPECT_STREQ(msg.attribute("pic").value(), "1");
  EXPECT_STREQ(msg.attribute("file").value(), ("msgpics/" + id + "_7x5.png").c_str());
  EXPECT_TRUE(std::filesystem::exists(s.app->linkFolder() / "msgpics" / (id + "_7x5.png")));

  // The message is in the host's store on disk, owner-only.
  auto store = s.app->configDir() / "messages.json";
  ASSERT_TRUE(waitUntil([&] { return slurp(store).find(id) != std::string::npos; }));
  EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A plain message goes to /api/messages; another player cannot send a photo.
  s.hub.server().on("POST", "/api/messages", reply(200, "{}"));
  s.app->writeRequest("m2", "msgSend", {{"to", "id77"}, {"text", "hi"}});
  auto plain = s.app->waitAnswer("m2", 30s);
  ASSERT_TRUE(plain && plain->ok);
  EXPECT_EQ(json::parse(s.hub.to("/api/messages").at(0).body), (json{{"to", "id77"}, {"text", "hi"}}));
  s.app->writeRequest("m3", "msgPhoto", {{"as", "bob"}, {"asName", "Bob"}, {"file", shot.string()}});
  auto bob = s.app->waitAnswer("m3", 30s);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->error, "pictures only work for the player running Tillvale Link");
  EXPECT_EQ(s.hub.to("/api/messages/photo").size(), 1u);
}

TEST(SocialE2E, DealerListingAndModeration) {
  SocialApp s;
  json info{{"name", "Test Hub"}, {"features", {{"gram", true}, {"messages", true}, {"dealer", true}}}};
  s.hub.setInfo(info);
  const std::string stem = "00112233445566ff";
  json listing{{"id", "L1"}, {"title", "Baler 3"}, {"price", 4200}, {"mine", true}, {"photos", {stem}}};
  s.hub.server().on("GET", "/api/listings", reply(200, json{{"listings", {listing}}}.dump()));
  s.hub.server().on("POST", "/api/listings/pending", reply(200, R"({"payouts":[],"returns":[]})"));
  s.hub.server().on("POST", "/api/listings", reply(200, R"({"id":"L1"})"));
  s.hub.server().on("POST", "/api/mod/act", reply(200, "{}"));
  s.hub.server().on("GET", "/api/mod/players",
                    reply(200, R"({"role":"mod","players":[{"id":"p5","name":"Rude","banned":true}]})"));
  s.hub.server().on("GET", "/api/mod/flags", reply(200, R"({"flags":[]})"));
  ASSERT_TRUE(s.start()) << s.app->logText();

  // The host's sync writes dealer.xml with the listing and its fetched photo.
  auto dealer = s.app->waitXML("dealer.xml", 30s);
  ASSERT_TRUE(dealer) << s.app->logText();
  auto l = dealer->child("dealer").child("listings").child("listing");
  EXPECT_STREQ(l.attribute("title").value(), "Baler 3");
  EXPECT_STREQ(l.attribute("price").value(), "4200");
  std::string photo = l.child("photo").text().get();
  EXPECT_TRUE(photo.starts_with("dealer/" + stem + "_")) << photo;
  EXPECT_TRUE(std::filesystem::exists(s.app->linkFolder() / photo));

  // Selling a machine with a photo of the game folder.
  auto shot = s.screenshot("baler.png");
  s.app->writeRequest(
      "d1", "listingPost",
      {{"title", "Baler 3"}, {"price", "4200"}, {"config", "colour=2"}, {"photo", shot.string()}});
  auto sold = s.app->waitAnswer("d1", 30s);
  ASSERT_TRUE(sold);
  ASSERT_TRUE(sold->ok) << sold->error;
  EXPECT_EQ(sold->field("id"), "L1");
  auto posts = s.hub.to("/api/listings");
  auto post = std::find_if(posts.begin(), posts.end(), [](const Received& r) { return r.method == "POST"; });
  ASSERT_NE(post, posts.end());
  EXPECT_NE(post->body.find(R"("configs":{"colour":2})"), std::string::npos);
  EXPECT_NE(post->body.find("name=\"photo\""), std::string::npos);
  s.app->writeRequest("d2", "listingBuy", {{"as", "bob"}, {"asName", "Bob"}, {"id", "L1"}});
  auto refused = s.app->waitAnswer("d2", 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "only the host can use the online dealer");

  // A moderator looks a player up and bans them.
  s.app->writeRequest("m1", "modPlayers", {{"q", "rude"}});
  auto found = s.app->waitAnswer("m1", 30s);
  ASSERT_TRUE(found && found->ok) << (found ? found->error : "no answer");
  EXPECT_EQ(found->field("file"), "mod.xml");
  auto mod = s.app->readXML("mod.xml");
  ASSERT_TRUE(mod);
  EXPECT_STREQ(mod->child("mod").attribute("role").value(), "mod");
  EXPECT_STREQ(mod->child("mod").child("player").attribute("banned").value(), "true");
  s.app->writeRequest("m2", "modAct", {{"action", "ban"}, {"id", "p5"}, {"minutes", "60"}, {"ip", "true"}});
  auto acted = s.app->waitAnswer("m2", 30s);
  ASSERT_TRUE(acted && acted->ok) << (acted ? acted->error : "no answer");
  auto act = s.hub.to("/api/mod/act");
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(act[0].header("authorization"), "Bearer " + s.host.token);
  EXPECT_EQ(json::parse(act[0].body),
            (json{{"action", "ban"}, {"id", "p5"}, {"text", ""}, {"minutes", 60}, {"ip", true}}));
}


TEST(SocialE2E, GroupJoinedAndListedThenAnUnknownKindEndsTheChain) {
  SocialApp s;
  ASSERT_TRUE(s.start()) << s.app->logText();
  s.hub.server().on("POST", "/api/groups/g 7/join", reply(200, "{}"));
  s.hub.server().on("GET", "/api/groups",
                    reply(200, R"({"groups":[{"id":"g 7","name":"Wheat <Club>","member":true,"members":12}]})"));

  s.app->writeRequest("j1", "groupAct", {{"id", "g 7"}, {"action", "join"}});
  auto j = s.app->waitAnswer("j1", 30s);
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->ok) << j->error;
  auto joins = s.hub.to("/api/groups/g 7/join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].target, "/api/groups/g%207/join");
  EXPECT_EQ(joins[0].header("authorization"), "Bearer " + s.host.token);

  s.app->writeRequest("l1", "groupList", {{"scope", "mine"}});
  auto l = s.app->waitAnswer("l1", 30s);
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->ok) << l->error;
  EXPECT_EQ(l->field("file"), "groups.xml");
  std::ifstream in(s.app->linkFolder() / "groups.xml");
  std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(doc.find("<groups scope=\"mine\">"), std::string::npos) << doc;
  EXPECT_NE(doc.find("id=\"g 7\" name=\"Wheat &lt;Club&gt;\""), std::string::npos) << doc;

  s.app->writeRequest("u1", "pageDelete", {{"id", "pg1"}});
  auto u = s.app->waitAnswer("u1", 30s);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->ok);
  EXPECT_EQ(u->error, "unknown request \"pageDelete\"");
}

TEST(SocialE2E, PictureChatSnapWithItsPicture) {
  SocialApp s;
  ASSERT_TRUE(s.start()) << s.app->logText();
  const std::string snap = "5a5a5a5a5a5a";
  s.hub.server().on("POST", "/api/blinkly/snap", reply(200, json{{"id", snap}, {"story", ""}}.dump()));
  s.hub.server().on("POST", "/api/blinkly/open", reply(200, "{}"));
  // The snap comes back to the sender's inbox (a snap to oneself), with its picture.
  s.hub.server().on("GET", "/api/blinkly/sync", reply(200, json{{"me", "u1"},
                                                                 {"time", 1700000000000},
                                                                 {"inbox", json::array({{{"id", snap},
                                                                                         {"from", "u1"},
                                                                                         {"caption", "my <barn>"},
                                                                                         {"timer", 5}}})}}
                                                                .dump()));
  s.hub.server().on("GET", "/api/blinkly/img", [](const Received&) { return reply(200, tinyPNG(9, 4), "image/png"); });

  auto shot = s.screenshot("barn.png");
  s.app->writeRequest("b1", "blSnap", {{"file", shot.string()}, {"caption", "my <barn>"}, {"timer", "5"}, {"to", "u1"}});
  auto b = s.app->waitAnswer("b1", 30s);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->ok) << b->error;
  EXPECT_EQ(b->field("id"), snap);
  auto sent = s.hub.to("/api/blinkly/snap");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + s.host.token);
  EXPECT_NE(sent[0].body.find("name=\"image\"; filename=\"barn.png\""), std::string::npos);

  s.app->writeRequest("b2", "blSync", {});
  auto sync = s.app->waitAnswer("b2", 30s);
  ASSERT_TRUE(sync);
  ASSERT_TRUE(sync->ok) << sync->error;
  EXPECT_EQ(sync->field("file"), "blinkly.xml");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((s.app->linkFolder() / "blinkly.xml").c_str()));
  auto x = doc.child("blinkly").child("snap");
  EXPECT_STREQ(doc.child("blinkly").attribute("pictures").value(), "true");
  EXPECT_STREQ(x.attribute("caption").value(), "my <barn>");
  const std::string file = "blinkly/" + snap + "_9x4.png";
  EXPECT_STREQ(x.attribute("file").value(), file.c_str());
  EXPECT_TRUE(std::filesystem::exists(s.app->linkFolder() / file));

  // Opening it deletes the picture; another "bl" kind is unknown.
  s.app->writeRequest("b3", "blOpen", {{"id", snap}});
  auto o = s.app->waitAnswer("b3", 30s);
  ASSERT_TRUE(o && o->ok);
  EXPECT_FALSE(std::filesystem::exists(s.app->linkFolder() / file));
  s.app->writeRequest("b4", "blPoke", {});
  auto u = s.app->waitAnswer("b4", 30s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->error, "unknown request \"blPoke\"");
}

TEST(SocialE2E, BookReviewPosted) {
  SocialApp s;
  ASSERT_TRUE(s.start()) << s.app->logText();
  s.hub.server().on("POST", "/api/books/review", [](const Received& r) {
    json sent = json::parse(r.body);
    json mine = {{"author", "u1"}, {"name", "Ann"}, {"stars", sent["stars"]}, {"text", sent["text"]},
                 {"time", 1700000000000}, {"mine", true}};
    return reply(200, json{{"id", sent["book"]}, {"avg", 4.5}, {"count", 2}, {"stars", {0, 0, 0, 1, 1}},
                           {"mine", mine}, {"reviews", json::array({mine})}}.dump());
  });
  s.app->writeRequest("r1", "bkReview", {{"book", "Barn.Tales-2"}, {"stars", "5"}, {"text", "Loved the \"cows\""}});
  auto r = s.app->waitAnswer("r1", 30s);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->field("book"), "Barn.Tales-2");
  EXPECT_EQ(r->field("avg"), "4.50");
  EXPECT_EQ(r->field("s5"), "1");
  EXPECT_EQ(r->field("mineStars"), "5");
  EXPECT_EQ(r->field("mineText"), "Loved the \"cows\"");
  EXPECT_EQ(r->field("mineTime"), "1700000000");
  EXPECT_EQ(r->field("rv0_author"), "u1");
  EXPECT_EQ(r->field("n"), "1");
  auto sent = s.hub.to("/api/books/review");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + s.host.token);
  EXPECT_EQ(json::parse(sent[0].body), (json{{"book", "Barn.Tales-2"}, {"stars", 5}, {"text", "Loved the \"cows\""}}));

  // A book id outside its pattern is refused before any call.
  s.app->writeRequest("r2", "bkReview", {{"book", "../Barn"}, {"stars", "5"}});
  auto bad = s.app->waitAnswer("r2", 30s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error, "bad book");
  EXPECT_EQ(s.hub.to("/api/books/review").size(), 1u);
}

TEST(SocialE2E, AppStoreRatingAndCharts) {
  SocialApp s;
  ASSERT_TRUE(s.start()) << s.app->logText();
  s.hub.server().on("POST", "/api/store/review", [](const Received& r) {
    json sent = json::parse(r.body);
    json mine = {{"author", "u1"},       {"name", "Ann"},         {"stars", sent["stars"]},
                 {"text", sent["text"]}, {"time", 1700000000500}, {"mine", true}};
    return reply(200, json{{"id", sent["app"]},
                           {"avg", 4.5},
                           {"count", 2},
                           {"stars", {0, 0, 0, 1, 1}},
                           {"ranks", {{"top", 1}}},
                           {"mine", mine},
                           {"reviews", json::array({mine})}}
                          .dump());
  });
  s.hub.server().on(
      "GET", "/api/store/charts",
      reply(200, json{{"top", json::array({{{"id", "bad id"}}, {{"id", "radio"}, {"avg", 4.5}}})}, {"min", 1}}
                     .dump()));
  s.app->writeRequest("s1", "storeReview", {{"app", "radio"}, {"stars", "5"}, {"text", "Loud & clear"}});
  auto r = s.app->waitAnswer("s1", 30s);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->field("app"), "radio");
  EXPECT_EQ(r->field("avg"), "4.50");
  EXPECT_EQ(r->field("rankTop"), "1");
  EXPECT_EQ(r->field("mineTime"), "1700000000500");
  EXPECT_EQ(r->field("rv0_time"), "1700000000");
  EXPECT_EQ(r->field("rv0_text"), "Loud & clear");
  auto sent = s.hub.to("/api/store/review");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + s.host.token);
  EXPECT_EQ(json::parse(sent[0].body), (json{{"app", "radio"}, {"stars", 5}, {"text", "Loud & clear"}}));

  s.app->writeRequest("s2", "storeCharts", {});
  auto c = s.app->waitAnswer("s2", 30s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ok) << c->error;
  EXPECT_EQ(c->field("top0_id"), "radio");
  EXPECT_EQ(c->field("top_n"), "1");
  EXPECT_EQ(c->field("inst_n"), "0");

  // An app id outside its pattern is refused before the kind's call.
  s.app->writeRequest("s3", "storeReview", {{"app", "../radio"}, {"stars", "5"}});
  auto bad = s.app->waitAnswer("s3", 30s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error, "bad app");
  EXPECT_EQ(s.hub.to("/api/store/review").size(), 1u);
}

}  // namespace
}  // namespace tl::test
