// The panel's HTTP guards: host rule, security headers, origin and method rule, routes.
#include "panel/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/state.h"
#include "panel/api.h"
#include "support/panel_harness.h"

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
    auto r = rawRequest(h.port(), "GET", "/api/status", c.host);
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
    auto r = rawRequest(h.port(), c.method, c.target, h.host());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << c.target;
    EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'") << c.target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(r.headers.count("x-content-type-options"), 1u) << c.target;
    EXPECT_FALSE(r.has("access-control-allow-origin")) << c.target;
  }
}

TEST_F(ServerTest, UnknownPathsAre404WithTheStandardText) {
  for (const char* path : {"/nope", "/api/status/", "/index.html", "/api", "/API/STATUS", "/api/hub/signin",
                           "/api/voice/signal", "/logo.png/x"}) {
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
    std::vector<std::pair<std::string, std::string>> hdrs;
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
  auto r = rawRequest(h.port(), "PUT", "/api/status", h.host(), {}, "GET /api/stop HTTP/1.1\r\n\r\n");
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
