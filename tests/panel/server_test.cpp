// The panel's HTTP guards: host rule, security headers, origin and method rule, routes.
#include "panel/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/assets.h"
#include "core/files.h"
#include "core/json.h"
#include "core/state.h"
#include "panel/api.h"
#include "panel/opener.h"
#include "support/panel_harness.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using test::PanelHarness;
using test::rawRequest;

TEST(LocalHostOK, JudgesHostAndPort) {
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:47321", true},   {"localhost:47321", true},  {"LocalHost:47321", true},
      {"LOCALHOST:47321", true},   {"[::1]:47321", true},      {"127.0.0.1", false},
      {"localhost", false},        {"127.0.0.1:47322", false}, {"127.0.0.1:047321", false},
      {"192.168.1.20:47321", false}, {"evil.example:47321", false}, {"::1:47321", false},
      {"[::1]", false},            {"", false},                {"127.0.0.2:47321", false},
      {"localhost.:47321", false}, {"[127.0.0.1]:47321", true},
  };
  for (const auto& c : cases) EXPECT_EQ(localHostOK(c.host, "127.0.0.1:47321"), c.ok) << c.host;
}

TEST(SameOrigin, AllowsOnlyThePanelsOwnOrNone) {
  struct Case {
    const char* origin;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"http://127.0.0.1:47321", true},
      {"http://localhost:47321", true},
      {"http://LOCALHOST:47321", true},
      {"http://[::1]:47321", true},
      {"http://localhost:8080", false},
      {"https://127.0.0.1:47321", false},
      {"http://evil.example", false},
      {"http://evil.example:47321", false},
      {"null", false},
      {"http://127.0.0.1:47321/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.origin, "127.0.0.1:47321"), c.ok) << c.origin;
}

class ServerTest : public ::testing::Test {
 protected:
  PanelHarness h;
};

TEST_F(ServerTest, HostGuardServesLoopbackNamesAndRefusesTheRest) {
  const std::string port = std::to_string(h.port());
  const std::string refusal = "Tillvale Link only answers on this PC (http://127.0.0.1:" + port + ")\n";
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},   {"localhost:" + port, 200},     {"LocalHost:" + port, 200},
      {"[::1]:" + port, 200},       {"127.0.0.1", 421},             {"localhost", 421},
      {"127.0.0.1:1", 421},         {"192.168.1.20:" + port, 421},  {"attacker.example:" + port, 421},
      {"-", 421},
  };
  for (const auto& c : cases) {
    auto r = rawRequest(h.port(), "GET", "/api/status", c.host, {PanelHarness::auth()});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 421) {
      EXPECT_EQ(r.body, refusal) << c.host;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.has("x-frame-options")) << c.host;
      EXPECT_FALSE(r.has("content-security-policy")) << c.host;
    }
  }
}

TEST_F(ServerTest, EveryGuardedAnswerCarriesTheSecurityHeaders) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/", 200},           {"GET", "/logo.png", 200},     {"GET", "/api/status", 200},
      {"GET", "/nope", 404},       {"GET", "/api/status/", 404},  {"GET", "/api/stop", 403},
      {"POST", "/api/config", 400}, {"GET", "/radar.png", 404},   {"HEAD", "/", 200},
  };
  for (const auto& c : cases) {
    auto r = rawRequest(h.port(), c.method, c.target, h.host(), {PanelHarness::auth()});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << c.target;
    EXPECT_EQ(r.header("content-security-policy"), panelCSP(*asset("panel/index.html"))) << c.target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(r.headers.count("x-content-type-options"), 1u) << c.target;
    EXPECT_FALSE(r.has("access-control-allow-origin")) << c.target;
  }
}

TEST_F(ServerTest, UnknownPathsAre404WithTheStandardText) {
  for (const char* path : {"/nope", "/api/status/", "/index.html", "/api", "/API/STATUS", "/api/hub/signin/x",
                           "/api/voice/signal/x", "/logo.png/x"}) {
    auto r = h.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(ServerTest, PageAndLogoAreEmbedded) {
  auto page = h.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Tillvale Link</title>"), std::string::npos);
  EXPECT_EQ(page.body.find("http://"), std::string::npos) << "the page loads nothing from elsewhere";
  EXPECT_EQ(page.body.find("https://fonts"), std::string::npos);

  auto logo = h.get("/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header("content-type"), "image/png");
  ASSERT_GT(logo.body.size(), 26u);
  EXPECT_EQ(logo.body.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    auto b = reinterpret_cast<const unsigned char*>(logo.body.data()) + at;
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(static_cast<unsigned char>(logo.body[25]), 6) << "RGBA, with an alpha channel";
}

TEST_F(ServerTest, StateChangingRoutesTakeOnlySameOriginPosts) {
  const std::string port = std::to_string(h.port());
  struct Case {
    const char* method;
    std::string origin;  // "" = no Origin header
    int status;
  };
  const Case cases[] = {
      {"POST", "", 204},
      {"POST", "http://127.0.0.1:" + port, 204},
      {"POST", "http://localhost:" + port, 204},
      {"POST", "http://[::1]:" + port, 204},
      {"POST", "http://evil.example", 403},
      {"POST", "http://localhost:1", 403},
      {"POST", "https://localhost:" + port, 403},
      {"POST", "null", 403},
      {"GET", "", 403},
      {"PUT", "", 403},
      {"DELETE", "", 403},
      {"OPTIONS", "http://evil.example", 403},
  };
  for (const auto& c : cases) {
    h.state().wake.take();
    std::vector<std::pair<std::string, std::string>> hdrs{PanelHarness::auth()};
    if (!c.origin.empty()) hdrs.push_back({"Origin", c.origin});
    auto r = rawRequest(h.port(), c.method, "/api/refresh", h.host(), hdrs);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.origin;
    EXPECT_EQ(h.state().wake.take(), c.status == 204) << c.method << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "no\n");
    }
  }
}

TEST_F(ServerTest, EveryPostOnlyRouteRefusesOtherMethodsAndForeignOrigins) {
  for (const char* path : {"/api/config", "/api/hub/leave", "/api/refresh", "/api/stop"}) {
    auto get = h.get(path);
    EXPECT_EQ(get.status, 403) << path;
    EXPECT_EQ(get.body, "no\n") << path;
    auto foreign = h.post(path, "{}", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403) << path;
  }
  // Nothing was changed or logged by the refusals.
  EXPECT_TRUE(h.state().logCopy().empty());
}

TEST_F(ServerTest, StopAnswersFirstAndEndsTheProcessLater) {
  std::atomic<int> exitCode{-1};
  std::atomic<int64_t> exitedAt{0};
  h.actions().exitProcessFn = [&](int code) {
    exitedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    exitCode = code;
  };
  auto r = h.post("/api/stop");
  auto answeredAt = std::chrono::steady_clock::now().time_since_epoch().count();
  EXPECT_EQ(r.status, 204);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (exitCode < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(exitCode, 0);
  EXPECT_GT(exitedAt.load(), answeredAt);
  auto log = h.state().logCopy();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().ends_with("  stopping"));
}

TEST_F(ServerTest, AnUnreadBodyDoesNotLeakIntoTheNextRequest) {
  // A body sent to a route that answers without reading it must not be taken for a request.
  auto r = rawRequest(h.port(), "PUT", "/api/status", h.host(), {PanelHarness::auth()},
                      "GET /api/stop HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  auto big = h.post("/api/nope", std::string(200000, 'x'));
  EXPECT_EQ(big.status, 404);
}

TEST_F(ServerTest, OversizedBodiesAreRefused) {
  struct Case {
    const char* path;
    int status;
    std::string text;
  } cases[] = {
      // The settings reader's refusal, whatever the size.
      {"/api/config", 400, "the settings are longer than 65536 bytes"},
      {"/api/hub/namecheck", 413, "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = h.post(c.path, std::string(2 << 20, ' '));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text);
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
  }
  // Still a bad settings body between the reader's limit and the server's.
  EXPECT_EQ(h.post("/api/config", std::string(200000, ' ')).status, 400);
}

}  // namespace
}  // namespace tl

namespace tl {
namespace {

TEST(ServerSlowClient, UnfinishedHeadersAreDropped) {
  test::PanelHarness h;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(h.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string part = "GET /api/status HTTP/1.1\r\nHost: " + h.host() + "\r\n";  // never finished
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
  timeval tv{60, 0};  // far beyond the server's header time-out
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
  ::close(fd);
  EXPECT_EQ(n, 0) << "the server closes the connection";
  EXPECT_EQ(got.find("200 OK"), std::string::npos) << "the request is not served: " << got;
}

}  // namespace
}  // namespace tl

namespace tl {
namespace {

using test::connectTo;
using test::PanelHarness;
using test::rawRequest;
using test::readAll;
using test::sendAll;

TEST(PanelGuards, QueriesAndKeys) {
  using Q = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parseQuery("key=a%2Fb&f=radar_1.png&x&name=some+one"),
            (Q{{"key", "a/b"}, {"f", "radar_1.png"}, {"x", ""}, {"name", "some one"}}));
  EXPECT_EQ(parseQuery("bad=%zz&good=1&cut=%4"), (Q{{"good", "1"}}));

  EXPECT_TRUE(keyMatches("abc", "abc"));
  EXPECT_FALSE(keyMatches("abd", "abc"));
  EXPECT_FALSE(keyMatches("ab", "abc"));
  EXPECT_FALSE(keyMatches("", "")) << "an empty key opens nothing";

  EXPECT_TRUE(nonceOK(std::string(32, 'a')));
  EXPECT_FALSE(nonceOK("abc"));
  EXPECT_FALSE(nonceOK(std::string(32, 'g')));
  EXPECT_EQ(keyProof("k", "00"), keyProof("k", "00"));
  EXPECT_NE(keyProof("k", "00"), keyProof("l", "00"));
  EXPECT_EQ(randomHex(32).size(), 64u);
  EXPECT_NE(randomHex(32), randomHex(32));
}

TEST(PanelGuards, PolicyAllowsOnlyThePagesOwnScript) {
  std::string csp = panelCSP("<p><script>alert(1)</script>");
  // sha256("alert(1)") in base64.
  EXPECT_NE(csp.find("script-src 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("'unsafe-inline';", csp.find("script-src")), csp.find("'unsafe-inline';", csp.find("style-src")));
  for (const char* part : {"default-src 'none'", "connect-src 'self'", "frame-ancestors 'none'", "base-uri 'none'"})
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  EXPECT_NE(panelCSP("no script").find("script-src 'none'"), std::string::npos);
}

TEST(PanelGuards, FetchSite) {
  for (const char* ok : {"", "same-origin", "none"}) EXPECT_TRUE(fetchSiteOK(ok)) << ok;
  for (const char* bad : {"same-site", "cross-site", "NONE", "x"}) EXPECT_FALSE(fetchSiteOK(bad)) << bad;
}

class ServerKeyTest : public ::testing::Test {
 protected:
  PanelHarness h;
  std::pair<std::string, std::string> wrongKey{"Authorization", "Bearer " + std::string(64, '0')};
  // The key where browsers used to carry it: in a cookie.
  std::pair<std::string, std::string> keyCookie{"Cookie", std::string("tl_panel=") + PanelHarness::kKey};
  std::pair<std::string, std::string> own() const { return {"Origin", "http://" + h.host()}; }
  // Spends a login on /api/login as the page does; the answer.
  test::RawReply spend(const std::string& login) {
    return rawRequest(h.port(), "POST", "/api/login", h.host(), {own(), {"Content-Type", "application/json"}},
                      dumpJSON(json{{"login", login}}));
  }
};

TEST_F(ServerKeyTest, PrivateRoutesNeedThePanelKey) {
  const std::string need =
      "open the control panel from Tillvale Link (start the program again and it opens the panel for you)\n";
  struct Case {
    const char* method;
    const char* target;
    int withKey;  // status with the right key
  };
  const Case cases[] = {
      {"GET", "/api/status", 200},      {"POST", "/api/refresh", 204},          {"POST", "/api/hub/leave", 204},
      {"POST", "/api/config", 400},     {"GET", "/api/hub/namecheck?name=x", 200}, {"GET", "/radar.png", 404},
  };
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {}, {wrongKey}, {keyCookie}, {{"Authorization", PanelHarness::kKey}}, {{"Authorization", "Basic " + std::string(PanelHarness::kKey)}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    for (const auto& hdrs : refused) {
      auto r = rawRequest(h.port(), c.method, c.target, h.host(), hdrs);
      EXPECT_EQ(r.status, 401) << (hdrs.empty() ? "none" : hdrs[0].second);
      EXPECT_EQ(r.body, need);
      EXPECT_EQ(r.header("www-authenticate"), "Bearer realm=\"Tillvale Link\"");
    }
    EXPECT_EQ(rawRequest(h.port(), c.method, c.target, h.host(), {PanelHarness::auth()}).status, c.withKey);
  }
  // The scheme is read in any case, as HTTP has it.
  EXPECT_EQ(h.get("/api/status", {{"Authorization", std::string("bearer ") + PanelHarness::kKey}}).status, 200);
  // Nothing ran for the refused ones: the sign-out is logged once, for the request with the key.
  auto log = h.state().logCopy();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.ends_with("signed out of the Hub"); }), 1);
}

TEST_F(ServerKeyTest, ThePageHoldsNoSecretAndNothingSetsACookie) {
  // The page and the logo are the same for everyone: the page's script gets everything through
  // the API, and says how to get in without a session. The old address with the key opens
  // nothing more than the page.
  for (const std::string& target : {std::string("/"), "/?key=" + std::string(PanelHarness::kKey), std::string("/logo.png")}) {
    auto r = rawRequest(h.port(), "GET", target, h.host());
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_FALSE(r.has("set-cookie")) << target;
    EXPECT_EQ(r.body.find(PanelHarness::kKey), std::string::npos) << target;
  }
  auto page = rawRequest(h.port(), "GET", "/", h.host());
  EXPECT_NE(page.body.find("opens only from Tillvale Link"), std::string::npos);
  EXPECT_EQ(page.body, h.get("/").body) << "the key changes nothing of the page";
  // No answer on the way in sets a cookie either.
  const std::string login = panelAccess(h.server()).newLogin();
  auto spent = spend(login);
  EXPECT_EQ(spent.status, 200);
  EXPECT_FALSE(spent.has("set-cookie"));
  EXPECT_FALSE(h.post("/api/login/new").has("set-cookie"));
}

TEST_F(ServerKeyTest, ALoginIsSpentOnceForASessionThatOpensThePanel) {
  const std::string login = panelAccess(h.server()).newLogin();
  ASSERT_EQ(login.size(), 64u);
  // Not from another site or port, nor by a GET.
  EXPECT_EQ(rawRequest(h.port(), "POST", "/api/login", h.host(), {{"Origin", "http://127.0.0.1:1"}},
                       dumpJSON(json{{"login", login}})).status, 403);
  EXPECT_EQ(rawRequest(h.port(), "POST", "/api/login", h.host(), {{"Sec-Fetch-Site", "same-site"}},
                       dumpJSON(json{{"login", login}})).status, 403);
  EXPECT_EQ(rawRequest(h.port(), "GET", "/api/login?login=" + login, h.host()).status, 403);

  auto first = spend(login);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("cache-control"), "no-store");
  auto j = parseJSON(first.body);
  ASSERT_TRUE(j && j->is_object());
  const std::string session = jstrOr(*j, "session");
  EXPECT_EQ(session.size(), 64u);
  EXPECT_NE(session, PanelHarness::kKey);

  // The same login again, a made-up one, an empty one, a body that is not JSON: refused.
  for (const std::string& body : {dumpJSON(json{{"login", login}}), dumpJSON(json{{"login", std::string(64, 'a')}}),
                                  dumpJSON(json{{"login", ""}}), std::string("login=") + login}) {
    auto again = rawRequest(h.port(), "POST", "/api/login", h.host(), {own()}, body);
    EXPECT_EQ(again.status, 403) << body;
    EXPECT_EQ(again.body,
              "this login was used already or has lapsed: start Tillvale Link again and it opens the panel for you\n");
  }
  // The session opens the API, as the key does; a session that was never made does not.
  EXPECT_EQ(h.get("/api/status", {{"Authorization", "Bearer " + session}}).status, 200);
  EXPECT_EQ(h.post("/api/refresh", "", {{"Authorization", "Bearer " + session}, own()}).status, 204);
  EXPECT_EQ(h.get("/api/status", {{"Authorization", "Bearer " + login}}).status, 401);
}

TEST_F(ServerKeyTest, ASecondStartGetsALoginWithTheKey) {
  EXPECT_EQ(rawRequest(h.port(), "POST", "/api/login/new", h.host()).status, 401);
  EXPECT_EQ(rawRequest(h.port(), "POST", "/api/login/new", h.host(), {wrongKey}).status, 401);
  // Without a folder for the forwarding page, the login alone (a person types it in).
  auto login = askPanelLogin(h.host(), PanelHarness::kKey);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_TRUE(login->file.empty());
  EXPECT_EQ(spend(login->login).status, 200);
  EXPECT_FALSE(askPanelLogin(h.host(), std::string(64, '1')));
}

// The running program writes the forwarding page itself, owner-only, and removes it as soon as
// its login is spent; a wrong try leaves it.
TEST_F(ServerKeyTest, AForwardingPageGoesWhenItsLoginIsSpent) {
  test::TempDir dir;
  setLoginPageDir(h.server(), dir.path());
  auto made = newPanelLogin(h.server(), "call");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_FALSE(made->fileError) << made->fileError.message();
  EXPECT_EQ(made->file.parent_path(), dir.path());
  EXPECT_EQ(std::filesystem::status(made->file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  EXPECT_NE(readFile(made->file)->find("/#call&amp;login=" + made->login), std::string::npos);
  EXPECT_EQ(spend(std::string(64, 'a')).status, 403);
  EXPECT_TRUE(std::filesystem::exists(made->file));
  EXPECT_EQ(spend(made->login).status, 200);
  EXPECT_FALSE(std::filesystem::exists(made->file));
}

TEST_F(ServerKeyTest, HelloProvesTheKeyWithoutShowingIt) {
  const std::string nonce(32, 'c');
  auto r = rawRequest(h.port(), "GET", "/api/hello?nonce=" + nonce, h.host());
  EXPECT_EQ(r.status, 200);
  auto j = parseJSON(r.body);
  ASSERT_TRUE(j && j->is_object()) << r.body;
  EXPECT_EQ(jstrOr(*j, "proof"), keyProof(PanelHarness::kKey, nonce));
  EXPECT_EQ(r.body.find(PanelHarness::kKey), std::string::npos);
  EXPECT_EQ(rawRequest(h.port(), "GET", "/api/hello?nonce=zz", h.host()).status, 400);
  EXPECT_TRUE(panelKnowsKey(h.host(), PanelHarness::kKey));
  EXPECT_FALSE(panelKnowsKey(h.host(), std::string(64, '1')));
}

TEST_F(ServerKeyTest, RequestsThatOtherSitesStartAreRefused) {
  struct Case {
    const char* site;  // nullptr: no header
    const char* target;
    int status;
  };
  const Case cases[] = {
      {nullptr, "/api/status", 200},     {"same-origin", "/api/status", 200}, {"none", "/", 200},
      {"cross-site", "/api/status", 403}, {"same-site", "/api/status", 403},  {"same-site", "/api/refresh", 403},
      {"cross-site", "/logo.png", 403},
      // The page itself holds no secret, and the program's forwarding page (a local file) opens
      // it as another site.
      {"cross-site", "/", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> hdrs{PanelHarness::auth()};
    if (c.site) hdrs.push_back({"Sec-Fetch-Site", c.site});
    auto r = rawRequest(h.port(), "GET", c.target, h.host(), hdrs);
    EXPECT_EQ(r.status, c.status) << (c.site ? c.site : "-") << " " << c.target;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "no\n");
    }
  }
}

TEST_F(ServerKeyTest, TheNameCheckTakesTheOriginRule) {
  auto foreign = h.get("/api/hub/namecheck?name=x", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(h.get("/api/hub/namecheck?name=x", {{"Origin", "http://" + h.host()}}).status, 200);
}

TEST_F(ServerKeyTest, APostWithoutABodyIsAnEmptyBody) {
  h.state().wake.take();
  int fd = connectTo(h.port());
  ASSERT_GE(fd, 0);
  // No Content-Length, no Transfer-Encoding, and the connection stays open: answered at once.
  ASSERT_TRUE(sendAll(fd, "POST /api/refresh HTTP/1.1\r\nHost: " + h.host() + "\r\nAuthorization: Bearer " +
                              PanelHarness::kKey + "\r\n\r\n"));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, size_t(n)).starts_with("HTTP/1.1 204")) << std::string(buf, size_t(n));
  EXPECT_TRUE(h.state().wake.take());
}

TEST_F(ServerKeyTest, BodiesAreCappedBeforeTheyAreRead) {
  struct Case {
    const char* path;
    bool chunked;
    std::string answer;
  };
  const Case cases[] = {
      {"/api/config", true, "HTTP/1.1 400"},
      {"/api/refresh", true, "HTTP/1.1 413"},
      {"/api/config", false, "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.chunked ? " chunked" : " with a length"));
    int fd = connectTo(h.port());
    ASSERT_GE(fd, 0);
    std::string head = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: " + h.host() + "\r\nAuthorization: Bearer " +
                       PanelHarness::kKey + "\r\n";
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 209715200\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, head));
    // Up to 200 MB in 1 MB pieces; the server answers and closes long before.
    const std::string mb(1 << 20, ' ');
    const std::string piece = c.chunked ? "100000\r\n" + mb + "\r\n" : mb;
    size_t sent = 0;
    for (int i = 0; i < 200 && sendAll(fd, piece); ++i) sent += piece.size();
    std::string got = readAll(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 200);
    EXPECT_LT(sent, size_t(32) << 20) << "the server stopped reading at its cap";
  }
}

TEST_F(ServerKeyTest, ManySlowClientsDoNotStarveThePanel) {
  // 200 connections that start a request and never finish its head.
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(h.port());
    if (fd < 0) continue;
    (void)sendAll(fd, "GET /api/status HTTP/1.1\r\nHost: " + h.host() + "\r\n");
    slow.push_back(fd);
  }
  ASSERT_EQ(slow.size(), 200u);
  // The panel still answers, well inside the slow clients' header time-out.
  auto t0 = std::chrono::steady_clock::now();
  auto r = h.get("/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The server holds a bounded number of them: most were closed to make room.
  size_t closed = 0;
  for (int fd : slow) {
    char c;
    timeval tv{0, 20000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::recv(fd, &c, 1, 0) == 0) ++closed;
    ::close(fd);
  }
  EXPECT_GE(closed, 200u - 64u);
}

TEST(ServerListener, AnEmptyHostListensOnThisPCOnly) {
  auto l = openListener(":0");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(listenAddress(**l).starts_with("127.0.0.1:")) << listenAddress(**l);
  EXPECT_EQ(panelAddress(":47321"), "127.0.0.1:47321");
  EXPECT_EQ(panelAddress("localhost:47321"), "localhost:47321");
}

}  // namespace
}  // namespace tl
