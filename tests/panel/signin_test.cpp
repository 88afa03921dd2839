// Signing in to an existing hub account from the panel: the password, website and Discord flows
// over HTTP against a scripted hub, with their refusals and the answers of a misbehaving hub.
#include "panel/signin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/state.h"
#include "panel/guard.h"
#include "support/fake_hub.h"
#include "support/panel_harness.h"

namespace tl {
namespace {

using test::FakeHub;
using test::PanelHarness;

class SignInTest : public ::testing::Test {
 protected:
  PanelHarness h;
  FakeHub hub;
  std::vector<std::string> opened;
  int accountChanges = 0;

  void SetUp() override {
    h.actions().openBrowserFn = [this](const std::string& u) { opened.push_back(u); };
    h.actions().hostAccountChangedFn = [this] { ++accountChanges; };
    edit([&](Config& c) {
      c.hubURL = hub.url() + "/";
      c.farmName = "Old Farm";
    });
  }
  void edit(const std::function<void(Config&)>& f) {
    Lock l(h.state().mu);
    f(h.state().cfg);
  }
  // Posts a JSON body (as text) to a route and reads the JSON answer.
  json post(const std::string& route, const std::string& body) {
    auto r = h.post(route, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << route << " " << body << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto j = parseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : json();
  }
  json web(const std::string& step) { return post("/api/hub/weblink", dumpJSON(json{{"step", step}})); }
  json discord(json body) { return post("/api/hub/discord", dumpJSON(body)); }
  static json failedWith(const std::string& error) { return {{"state", "failed"}, {"error", error}}; }
  int signInLines() {
    int n = 0;
    for (const auto& line : h.state().logCopy())
      if (line.find("signed in to the Hub") != std::string::npos) ++n;
    return n;
  }
  // The query of the only request to a hub path, decoded.
  using Query = std::vector<std::pair<std::string, std::string>>;
  Query queryOf(const std::string& path) {
    auto got = hub.to(path);
    return got.empty() ? Query{} : parseQuery(got.back().query);
  }
};

// ---- password ----

TEST_F(SignInTest, PasswordSignInMakesTheAccountTheHostAccount) {
  auto ann = hub.addAccount("Ann", "Ann's Acres");
  hub.setPassword("Ann", "s3cret");
  edit([](Config& c) { c.hubDiscord = "old#1"; });
  json r = post("/api/hub/signin", R"({"login":"Ann","password":"s3cret"})");
  EXPECT_EQ(r, (json{{"ok", true}, {"name", "Ann"}}));

  Config c = h.state().config();
  EXPECT_EQ(c.hubToken, ann.token);
  EXPECT_EQ(c.hubID, ann.id);
  EXPECT_EQ(c.hubCode, ann.code);
  EXPECT_EQ(c.hubFor, hub.url()) << "the address as the settings hold it, trimmed";
  EXPECT_EQ(c.hubName, "Ann");
  EXPECT_EQ(c.playerName, "Ann");
  EXPECT_EQ(c.farmName, "Ann's Acres");
  EXPECT_EQ(c.hubDiscord, "") << "the account's own Discord link replaces the old one";
  EXPECT_EQ(accountChanges, 1) << "the host's message store is emptied";
  EXPECT_TRUE(h.hub().wake.take());
  EXPECT_EQ(signInLines(), 1);
  EXPECT_TRUE(h.state().logCopy().back().ends_with("  signed in to the Hub as Ann (" + ann.code + ")"));
  // Saved, not only in memory.
  Config saved = loadConfig(h.folders().settings);
  EXPECT_EQ(saved.hubToken, ann.token);

  auto login = hub.to("/api/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].header("authorization"), "") << "a sign-in carries no token";
  EXPECT_EQ(parseJSON(login[0].body).value(), (json{{"login", "Ann"}, {"password", "s3cret"}}));
}

TEST_F(SignInTest, RefusedOrUnusablePasswordAnswersChangeNothing) {
  hub.addAccount("Ann");
  hub.setPassword("Ann", "s3cret");
  struct Case {
    const char* what;
    std::function<void()> script;
    json want;
  } cases[] = {
      {"a wrong password", [] {}, {{"ok", false}, {"error", FakeHub::kWrongPassword}}},
      {"no token",
       [&] { hub.server().on("POST", "/api/login", test::reply(200, R"({"name":"Ann","code":"1"})")); },
       {{"ok", false}, {"error", "the server didn't answer right"}}},
      {"a token of the wrong type",
       [&] { hub.server().on("POST", "/api/login", test::reply(200, R"({"token":5,"name":"Ann"})")); },
       {{"ok", false}, {"error", "the server sent a bad answer"}}},
      {"an answer that is not an object",
       [&] { hub.server().on("POST", "/api/login", test::reply(200, R"(["tok"])")); },
       {{"ok", false}, {"error", "the server sent a bad answer"}}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    tc.script();
    EXPECT_EQ(post("/api/hub/signin", R"({"login":"Ann","password":"wrong"})"), tc.want);
    Config c = h.state().config();
    EXPECT_EQ(c.hubToken, "");
    EXPECT_EQ(c.farmName, "Old Farm");
  }
  EXPECT_EQ(accountChanges, 0);
  EXPECT_EQ(signInLines(), 0);
  EXPECT_FALSE(h.hub().wake.take());
}

TEST_F(SignInTest, AnswerKeysAreReadInAnyLetterCase) {
  hub.server().on("POST", "/api/login",
                  test::reply(200, R"({"Token":"T1","ID":"i1","Code":"555","NAME":"Bo","Farm":null})"));
  EXPECT_EQ(post("/api/hub/signin", R"({"login":"Bo","password":"x"})"), (json{{"ok", true}, {"name", "Bo"}}));
  Config c = h.state().config();
  EXPECT_EQ(c.hubToken, "T1");
  EXPECT_EQ(c.hubID, "i1");
  EXPECT_EQ(c.farmName, "Old Farm") << "no farm in the answer keeps the old one";
}

TEST_F(SignInTest, WithoutAServerAddressNothingIsCalled) {
  edit([](Config& c) { c.hubURL = "  "; });
  EXPECT_EQ(post("/api/hub/signin", R"({"login":"a","password":"b"})"),
            (json{{"ok", false}, {"error", "type the server address first"}}));
  EXPECT_EQ(web("start"), failedWith("type the server address first"));
  EXPECT_EQ(web("poll"), failedWith("type the server address first"));
  EXPECT_EQ(discord({{"step", "start"}}), failedWith("type the server address first"));
  // The missing address is told before a step the route does not know.
  EXPECT_EQ(web("finish"), failedWith("type the server address first"));
  EXPECT_EQ(discord({{"step", "START"}}), failedWith("type the server address first"));
  EXPECT_TRUE(hub.received().empty());
  EXPECT_TRUE(opened.empty());
}

// ---- requests the routes refuse ----

TEST_F(SignInTest, BadRequestsAreRefusedBeforeAnyHubCall) {
  struct Case {
    const char* route;
    std::string body;
    int status;
    const char* text;
  } cases[] = {
      {"/api/hub/signin", "not json", 400, "bad request"},
      {"/api/hub/signin", "", 400, "bad request"},
      {"/api/hub/signin", R"(["login"])", 400, "bad request"},
      {"/api/hub/signin", R"({"login":1,"password":"x"})", 400, "bad request"},
      {"/api/hub/signin", R"({"login":"a","password":{"x":1}})", 400, "bad request"},
      {"/api/hub/weblink", R"({"step":5})", 400, "bad request"},
      {"/api/hub/weblink", R"({"step":"finish"})", 400, "bad step"},
      {"/api/hub/weblink", R"({})", 400, "bad step"},
      {"/api/hub/discord", R"({"step":"start","connect":"true"})", 400, "bad request"},
      {"/api/hub/discord", R"({"step":"finish","name":["a"]})", 400, "bad request"},
      {"/api/hub/discord", R"({"step":"START"})", 400, "bad step"},
      {"/api/hub/discord", "{\"step\":\"start\",\"pad\":\"" + std::string(kMaxSignInBody, 'x') + "\"}", 400,
       "bad request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.route) + " " + tc.body.substr(0, 60));
    auto r = h.post(tc.route, tc.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, std::string(tc.text) + "\n");
  }
  EXPECT_TRUE(hub.received().empty());
}

TEST_F(SignInTest, OnlyPostsFromThePanelsOwnOriginReachTheFlows) {
  hub.addAccount("Ann");
  hub.setPassword("Ann", "pw");
  const std::string body = R"({"login":"Ann","password":"pw"})";
  for (const char* route : {"/api/hub/signin", "/api/hub/weblink", "/api/hub/discord"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(h.get(route).status, 403);
    EXPECT_EQ(h.post(route, body, {{"Origin", "http://127.0.0.1:9"}}).status, 403);
    EXPECT_EQ(h.post(route, body, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
    EXPECT_EQ(h.post(route, body, {{"Authorization", "Bearer wrong"}}).status, 401);
  }
  EXPECT_TRUE(hub.received().empty());
  EXPECT_EQ(h.post("/api/hub/signin", body, {{"Origin", "http://" + h.host()}}).status, 200);
}

// ---- website ----

TEST_F(SignInTest, WebsiteSignInIsPolledToItsEnd) {
  EXPECT_EQ(web("poll"), failedWith("start again")) << "polling before any start";
  EXPECT_TRUE(hub.received().empty());

  json r = web("start");
  const std::string url = hub.url() + "/app#/link/LINK42";
  EXPECT_EQ(r, (json{{"state", "waiting"}, {"url", url}, {"code", "LINK42"}}));
  EXPECT_EQ(opened, std::vector<std::string>{url});
  EXPECT_EQ(hub.to("/api/link/start")[0].body, "{}");

  EXPECT_EQ(web("poll"), (json{{"state", "waiting"}}));
  auto bo = hub.addAccount("Bo", "Bo Farm");
  hub.setLinkPoll({{"state", "ready"}, {"token", bo.token}, {"id", bo.id}, {"code", bo.code}, {"name", "Bo"},
                   {"farm", "Bo Farm"}, {"discord", "bo#2"}});
  EXPECT_EQ(web("poll"), (json{{"state", "done"}, {"name", "Bo"}}));
  Config c = h.state().config();
  EXPECT_EQ(c.hubToken, bo.token);
  EXPECT_EQ(c.hubDiscord, "bo#2");
  EXPECT_EQ(c.farmName, "Bo Farm");
  EXPECT_EQ(accountChanges, 1);
  EXPECT_EQ(signInLines(), 1) << "one line for the sign-in";
  for (const auto& poll : hub.to("/api/link/poll")) EXPECT_EQ(poll.query, "id=lp-1");

  EXPECT_EQ(web("poll"), failedWith("start again")) << "polling after the sign-in";
  EXPECT_EQ(hub.to("/api/link/poll").size(), 2u);
}

TEST_F(SignInTest, WebsiteAddressesOutsideTheHubBecomeItsOwnLinkPage) {
  struct Case {
    const char* what;
    std::string url, code, want;
  } cases[] = {
      {"another site", "https://elsewhere.example/link", "AB 1/2", hub.url() + "/app#/link/AB%201%2F2"},
      {"a script address", "javascript:alert(1)", "C3", hub.url() + "/app#/link/C3"},
      {"the hub's address without its slash", hub.url() + ".evil.example/x", "C4", hub.url() + "/app#/link/C4"},
      {"quotes after the hub's address", hub.url() + "/x\" & calc", "C5", hub.url() + "/app#/link/C5"},
      {"missing", "", "C6", hub.url() + "/app#/link/C6"},
      {"a page of the hub", hub.url() + "/app#/link/C7?x=1", "C7", hub.url() + "/app#/link/C7?x=1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    opened.clear();
    hub.server().on("POST", "/api/link/start",
                    test::reply(200, dumpJSON(json{{"code", tc.code}, {"poll", "p"}, {"url", tc.url}})));
    EXPECT_EQ(web("start"), (json{{"state", "waiting"}, {"url", tc.want}, {"code", tc.code}}));
    EXPECT_EQ(opened, std::vector<std::string>{tc.want});
  }
}

TEST_F(SignInTest, WebsitePollEndings) {
  hub.server().on("POST", "/api/link/start",
                  test::reply(200, R"({"code":"X","poll":"a b&c=d","url":""})"));
  ASSERT_EQ(web("start")["state"], "waiting");
  // The poll id goes out query-escaped.
  hub.setLinkPoll({{"state", "expired"}});
  EXPECT_EQ(web("poll"), failedWith("that took too long - press Sign in again"));
  EXPECT_EQ(queryOf("/api/link/poll"), (Query{{"id", "a b&c=d"}}));
  // An expired poll stays until the next start; "ready" without a token ends it.
  hub.setLinkPoll({{"state", "ready"}, {"name", "Bo"}});
  EXPECT_EQ(web("poll"), failedWith("the server didn't answer right"));
  EXPECT_EQ(web("poll"), failedWith("start again"));
  EXPECT_EQ(hub.to("/api/link/poll").size(), 2u);
  // A misbehaving or unreachable hub.
  ASSERT_EQ(web("start")["state"], "waiting");
  hub.setLinkPoll({{"state", "ready"}, {"token", true}});
  EXPECT_EQ(web("poll"), failedWith("the server sent a bad answer"));
  hub.server().on("GET", "/api/link/poll", test::reply(500, R"({"error":"hub is down"})"));
  EXPECT_EQ(web("poll"), failedWith("hub is down"));
  // A start without a poll id waits on nothing: the next poll asks to start again.
  hub.server().on("POST", "/api/link/start", test::reply(200, R"({"code":"X","url":"x"})"));
  EXPECT_EQ(web("start")["state"], "waiting");
  EXPECT_EQ(web("poll"), failedWith("start again"));
  EXPECT_EQ(h.state().config().hubToken, "");
  EXPECT_EQ(accountChanges, 0);
}

// ---- Discord ----

TEST_F(SignInTest, DiscordAccountIsCreatedWithTheChosenName) {
  json r = discord({{"step", "start"}});
  const std::string url = "https://discord.example/oauth2/authorize?state=dp-1";
  EXPECT_EQ(r, (json{{"state", "waiting"}, {"url", url}, {"code", "DC7"}}));
  EXPECT_EQ(opened, std::vector<std::string>{url});
  EXPECT_EQ(discord({{"step", "poll"}}), (json{{"state", "waiting"}, {"error", ""}}));

  hub.setDiscordPoll({{"state", "ready"}, {"account", false}, {"discord", "ann#7"}, {"suggest", "ann"}});
  EXPECT_EQ(discord({{"step", "poll"}}), (json{{"state", "choose"}, {"discord", "ann#7"}, {"suggest", "ann"}}));
  EXPECT_EQ(queryOf("/api/discord/poll"), (Query{{"id", "dp-1"}}));

  EXPECT_EQ(discord({{"step", "finish"}, {"name", "Annie"}, {"farm", "Green Acres"}}),
            (json{{"state", "done"}, {"name", "Annie"}}));
  auto fin = hub.to("/api/discord/finish");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(parseJSON(fin[0].body).value(), (json{{"id", "dp-1"}, {"name", "Annie"}, {"farm", "Green Acres"}}));
  auto made = hub.accounts().back();
  Config c = h.state().config();
  EXPECT_EQ(c.hubToken, made.token);
  EXPECT_EQ(c.hubName, "Annie");
  EXPECT_EQ(c.farmName, "Green Acres");
  EXPECT_EQ(c.hubDiscord, "ann#7") << "the Discord name kept from the poll";
  EXPECT_EQ(accountChanges, 1);
  EXPECT_EQ(signInLines(), 1);
  EXPECT_EQ(discord({{"step", "poll"}}), failedWith("start again")) << "the sign-in cleared the flow";
}

TEST_F(SignInTest, DiscordFinishThatCannotMakeTheAccountChangesNothing) {
  hub.addAccount("Taken");
  EXPECT_EQ(discord({{"step", "finish"}, {"name", "Annie"}}), failedWith("start again")) << "no poll pending";
  EXPECT_TRUE(hub.to("/api/discord/finish").empty());

  ASSERT_EQ(discord({{"step", "start"}})["state"], "waiting");
  hub.setDiscordPoll({{"state", "ready"}, {"discord", "ann#7"}});
  ASSERT_EQ(discord({{"step", "poll"}})["state"], "choose");
  EXPECT_EQ(discord({{"step", "finish"}, {"name", "Taken"}}), failedWith(FakeHub::kNameTaken));
  hub.server().on("POST", "/api/discord/finish", test::reply(200, R"({"name":"Annie","id":"x"})"));
  EXPECT_EQ(discord({{"step", "finish"}, {"name", "Annie"}}), failedWith("the server didn't answer right"));
  Config c = h.state().config();
  EXPECT_EQ(c.hubToken, "");
  EXPECT_EQ(c.hubDiscord, "");
  EXPECT_EQ(accountChanges, 0);
  // The choice is still open: another name can be tried.
  hub.server().on("POST", "/api/discord/finish",
                  test::reply(200, R"({"name":"Annie","id":"i9","token":"t9","code":"9"})"));
  EXPECT_EQ(discord({{"step", "finish"}, {"name", "Annie"}}), (json{{"state", "done"}, {"name", "Annie"}}));
  EXPECT_EQ(h.state().config().hubToken, "t9");
}

TEST_F(SignInTest, DiscordPollEndings) {
  auto bo = hub.addAccount("Bo", "Bo Farm");
  ASSERT_EQ(discord({{"step", "start"}})["state"], "waiting");
  // The hub's own failures are passed on.
  hub.setDiscordPoll({{"state", "failed"}, {"error", "Discord said no"}});
  EXPECT_EQ(discord({{"step", "poll"}}), failedWith("Discord said no"));
  hub.setDiscordPoll({{"state", "ready"}, {"account", "yes"}});
  EXPECT_EQ(discord({{"step", "poll"}}), failedWith("the server sent a bad answer"));
  // An account answered without its token: the player chooses a name, as for a new one.
  hub.setDiscordPoll({{"state", "ready"}, {"account", true}, {"name", "Bo"}, {"discord", "bo#2"}});
  EXPECT_EQ(discord({{"step", "poll"}}), (json{{"state", "choose"}, {"discord", "bo#2"}, {"suggest", ""}}));
  EXPECT_EQ(accountChanges, 0);
  // An existing account signs in with its Discord name.
  hub.setDiscordPoll({{"state", "ready"}, {"account", true}, {"token", bo.token}, {"id", bo.id}, {"code", bo.code},
                      {"name", "Bo"}, {"discord", "bo#2"}});
  EXPECT_EQ(discord({{"step", "poll"}}), (json{{"state", "done"}, {"name", "Bo"}, {"discord", "bo#2"}}));
  Config c = h.state().config();
  EXPECT_EQ(c.hubToken, bo.token);
  EXPECT_EQ(c.hubDiscord, "bo#2");
  EXPECT_EQ(accountChanges, 1);

  // A start without a poll id waits on nothing: the next poll asks to start again.
  hub.server().on("POST", "/api/discord/start", test::reply(200, R"({"url":"https://discord.example/x"})"));
  EXPECT_EQ(discord({{"step", "start"}})["state"], "waiting");
  EXPECT_EQ(discord({{"step", "poll"}}), failedWith("start again"));
}

TEST_F(SignInTest, DiscordConnectsToTheAccountSignedInHere) {
  auto ann = hub.addAccount("Ann");
  struct Case {
    const char* what;
    bool connect;
    std::string hubFor;
    std::string auth;
  } cases[] = {
      {"connect with a token for this hub", true, hub.url() + "/", "Bearer " + ann.token},
      {"no connect", false, hub.url(), ""},
      {"a token of another hub", true, "https://other.example", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    hub.server().clearLog();
    edit([&](Config& c) {
      c.hubToken = ann.token;
      c.hubFor = tc.hubFor;
    });
    ASSERT_EQ(discord({{"step", "start"}, {"connect", tc.connect}})["state"], "waiting");
    auto start = hub.to("/api/discord/start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].header("authorization"), tc.auth);
  }
  edit([&](Config& c) { c.hubFor = hub.url(); });
  hub.setDiscordPoll({{"state", "ready"}, {"connected", true}, {"discord", "ann#7"}});
  EXPECT_EQ(discord({{"step", "poll"}}), (json{{"state", "done"}, {"discord", "ann#7"}}));
  EXPECT_EQ(hub.to("/api/discord/poll")[0].header("authorization"), "");
  Config c = h.state().config();
  EXPECT_EQ(c.hubDiscord, "ann#7");
  EXPECT_EQ(c.hubToken, ann.token) << "the same account";
  EXPECT_EQ(loadConfig(h.folders().settings).hubDiscord, "ann#7");
  EXPECT_EQ(accountChanges, 0);
  EXPECT_TRUE(h.state().logCopy().back().ends_with("  Discord ann#7 connected to your Hub account"));
  EXPECT_EQ(discord({{"step", "poll"}}), failedWith("start again")) << "the flow ended";
}

TEST_F(SignInTest, DiscordAddressesThatAreNotPlainWebAddressesAreNeverOpened) {
  for (std::string url : {"javascript:alert(1)", "file:///etc/passwd", "ftp://x.example/", "", "https://a.example/ b",
                          "https://a.example/\"&calc", "https://a.example/'x", "https://a.example/\x01", "//x.example/",
                          "https:x"}) {
    SCOPED_TRACE(url);
    hub.server().on("POST", "/api/discord/start",
                    test::reply(200, dumpJSON(json{{"url", url}, {"poll", "dp"}, {"code", "c"}})));
    EXPECT_EQ(discord({{"step", "start"}}), failedWith("the server sent a strange address"));
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(discord({{"step", "poll"}}), failedWith("start again")) << "no flow was kept";
  EXPECT_TRUE(hub.to("/api/discord/poll").empty());
  hub.server().on("POST", "/api/discord/start",
                  test::reply(200, R"({"url":"HTTPS://discord.example/a?b=c%20d","poll":"dp","code":"c"})"));
  EXPECT_EQ(discord({{"step", "start"}})["state"], "waiting");
  EXPECT_EQ(opened, std::vector<std::string>{"HTTPS://discord.example/a?b=c%20d"});
}

TEST_F(SignInTest, AnySignInEndsTheOtherFlows) {
  hub.addAccount("Ann");
  hub.setPassword("Ann", "pw");
  ASSERT_EQ(web("start")["state"], "waiting");
  ASSERT_EQ(discord({{"step", "start"}})["state"], "waiting");
  hub.setDiscordPoll({{"state", "ready"}, {"discord", "x#1"}});
  ASSERT_EQ(discord({{"step", "poll"}})["state"], "choose");
  ASSERT_EQ(post("/api/hub/signin", R"({"login":"Ann","password":"pw"})")["ok"], true);
  // A forgotten website poll must not sign in another account later.
  hub.setLinkPoll({{"state", "ready"}, {"token", "other"}, {"name", "Other"}});
  EXPECT_EQ(web("poll"), failedWith("start again"));
  EXPECT_EQ(discord({{"step", "finish"}, {"name", "Zed"}}), failedWith("start again"));
  EXPECT_EQ(h.state().config().hubName, "Ann");
  EXPECT_TRUE(hub.to("/api/link/poll").empty());
}

TEST(BrowsableAddress, OnlyPlainWebAddresses) {
  EXPECT_TRUE(browsableAddress("https://hub.example/app#/link/A%20B"));
  EXPECT_TRUE(browsableAddress("Http://127.0.0.1:8080/x?y=1&z=2"));
  for (const char* bad : {"", "https://", "javascript:alert(1)", "data:text/html,x", "mailto:a@b", "http:/x",
                          "https://a b", "https://a\tb", "https://a\nb", "https://a\x7f", "https://a\"b", "https://a'b"})
    EXPECT_FALSE(browsableAddress(bad)) << bad;
}

}  // namespace
}  // namespace tl
