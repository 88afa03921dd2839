#include "core/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Received;
using test::Reply;

HttpRequest to(const FakeServer& s, const std::string& path) {
  HttpRequest r;
  r.url = s.url() + path;
  return r;
}

Reply text(int status, std::string body, std::string type = "application/octet-stream") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(type);
  return r;
}

TEST(HttpDo, AnswersCarryStatusBodyAndHeaders) {
  FakeServer srv;
  struct Case {
    int status;
    std::string body;
  } cases[] = {{200, "hello"}, {201, "{\"id\":7}"}, {404, "nope"}, {500, "broken"}, {204, ""}};
  for (const auto& c : cases) {
    Reply r = text(c.status, c.body);
    r.headers = {{"X-Thing", "v1"}};
    srv.on("GET", "/s" + std::to_string(c.status), r);
    auto res = httpDo(to(srv, "/s" + std::to_string(c.status)));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("x-THING"), "v1");
    EXPECT_EQ(res->header("X-Missing"), "");
    EXPECT_EQ(res->effectiveUrl, srv.url() + "/s" + std::to_string(c.status));
  }
}

TEST(HttpDo, CompressedAnswersAreDecoded) {
  FakeServer srv;
  std::string json = "[";
  for (int i = 0; i < 2000; i++) json += "{\"name\":\"field\",\"value\":" + std::to_string(i) + "},";
  json += "{}]";
  srv.on("GET", "/big.json", text(200, json, "application/json"));
  auto res = httpDo(to(srv, "/big.json"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->header("Content-Encoding"), "gzip");
  EXPECT_EQ(res->body, json);
}

TEST(HttpDo, SendsMethodHeadersAndBody) {
  struct Case {
    std::string name;
    HttpRequest req;  // url filled in below
    std::string method, userAgent, extraName, extraValue, range, body, contentType;
  };
  HttpRequest plain;
  HttpRequest ownAgent;
  ownAgent.headers = {{"User-Agent", "Other/1.0"}, {"Accept", "application/geo+json"}};
  HttpRequest ranged;
  ranged.rangeFrom = 3145728;
  HttpRequest post;
  post.method = "POST";
  post.body = R"({"a":1})";
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}};
  HttpRequest bare;  // a body without a declared type gets no invented one
  bare.method = "POST";
  bare.body = std::string(3000, 'x');
  HttpRequest put;
  put.method = "PUT";
  put.body = "data";
  HttpRequest del;
  del.method = "DELETE";
  Case cases[] = {
      {"plain", plain, "GET", kUserAgent, "", "", "", "", ""},
      {"own agent", ownAgent, "GET", "Other/1.0", "accept", "application/geo+json", "", "", ""},
      {"range", ranged, "GET", kUserAgent, "", "", "bytes=3145728-", "", ""},
      {"post", post, "POST", kUserAgent, "authorization", "Bearer tok", "", R"({"a":1})", "application/json"},
      {"bare post", bare, "POST", kUserAgent, "", "", "", std::string(3000, 'x'), ""},
      {"put", put, "PUT", kUserAgent, "", "", "", "data", ""},
      {"delete", del, "DELETE", kUserAgent, "", "", "", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    srv.otherwise(text(200, "ok"));
    c.req.url = srv.url() + "/echo?q=1";
    auto res = httpDo(c.req);
    ASSERT_TRUE(res) << res.error().message();
    auto got = srv.received();
    ASSERT_EQ(got.size(), 1u);
    const Received& r = got[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, "/echo");
    EXPECT_EQ(r.query, "q=1");
    EXPECT_EQ(r.header("user-agent"), c.userAgent);
    EXPECT_EQ(r.headers.count("user-agent"), 1u);
    if (!c.extraName.empty()) {
      EXPECT_EQ(r.header(c.extraName), c.extraValue);
    }
    EXPECT_EQ(r.header("range"), c.range);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), c.contentType);
    EXPECT_EQ(r.header("expect"), "");
  }
}

TEST(HttpDo, RangeAnswersArriveAsTheServerSentThem) {
  FakeServer srv;
  Reply partial = text(206, "tail");
  partial.headers = {{"Content-Range", "bytes 6-9/10"}};
  srv.on("GET", "/part", partial);
  srv.on("GET", "/whole", text(200, "0123456789"));
  HttpRequest r = to(srv, "/part");
  r.rangeFrom = 6;
  auto res = httpDo(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "tail");
  // A server that ignores the range answers 200 with everything; the caller must see all of it.
  r = to(srv, "/whole");
  r.rangeFrom = 6;
  res = httpDo(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "0123456789");
}

TEST(HttpDo, BodyCap) {
  FakeServer srv;
  const std::string kib(1024, 'a');
  srv.on("GET", "/exact", text(200, kib));
  srv.on("GET", "/over", text(200, kib + "b"));
  Reply streamed;
  streamed.contentType = "application/octet-stream";
  streamed.chunks = {std::string(700, 'c'), std::string(700, 'c')};  // no length declared
  srv.on("GET", "/streamed", streamed);
  struct Case {
    std::string path;
    bool truncate;
    bool ok;
    size_t size;
  } cases[] = {
      {"/exact", false, true, 1024}, {"/over", false, false, 0},    {"/streamed", false, false, 0},
      {"/over", true, true, 1024},   {"/streamed", true, true, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.truncate ? " truncated" : ""));
    HttpRequest r = to(srv, c.path);
    r.maxBody = 1024;
    r.truncateAtCap = c.truncate;
    auto res = httpDo(r);
    ASSERT_EQ(bool(res), c.ok) << (res ? "" : res.error().message());
    if (c.ok) {
      EXPECT_EQ(res->body.size(), c.size);
      EXPECT_EQ(res->body.substr(0, 1), c.path == "/streamed" ? "c" : "a");
    } else {
      EXPECT_EQ(res.error().message(), "Get \"" + srv.url() + c.path + "\": the answer is larger than 1 KiB");
      EXPECT_TRUE(res.error().is(ErrKind::TooLarge));
    }
  }
  // The default cap is 20 MiB and names itself that way; a declared length over it fails at once.
  Reply huge;
  huge.chunks = {"h"};
  huge.contentLength = (20 << 20) + 1;
  srv.on("GET", "/huge", huge);
  auto res = httpDo(to(srv, "/huge"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"" + srv.url() + "/huge\": the answer is larger than 20 MiB");
}

TEST(HttpDo, DeadlinesEndSlowExchanges) {
  FakeServer srv;
  Reply late = text(200, "late");
  late.delay = 3s;
  srv.on("GET", "/late", late);
  Reply stalls;
  stalls.contentType = "application/octet-stream";
  stalls.chunks = {"first", "second"};
  stalls.chunkDelay = 3s;
  srv.on("GET", "/stalls", stalls);
  Reply trickle;
  trickle.contentType = "application/octet-stream";
  trickle.chunks = std::vector<std::string>(8, "piece");
  trickle.chunkDelay = 50ms;
  srv.on("GET", "/trickle", trickle);

  struct Case {
    std::string name, path;
    std::chrono::milliseconds total, headers, stall;
    std::string want;  // "" = success
  } cases[] = {
      {"total", "/late", 300ms, 0ms, 0ms, ": timeout"},
      {"headers", "/late", 0ms, 300ms, 0ms, ": timeout awaiting response headers after 300ms"},
      {"stall", "/stalls", 0ms, 0ms, 300ms, ": timeout: no data for 300ms"},
      {"steady data is no stall", "/trickle", 0ms, 0ms, 2000ms, ""},
      {"headers in time, body late", "/stalls", 1000ms, 2000ms, 0ms, ": timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = to(srv, c.path);
    r.timeout = c.total;
    r.headerTimeout = c.headers;
    r.stallTimeout = c.stall;
    auto start = std::chrono::steady_clock::now();
    auto res = httpDo(r);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.want.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      std::string all;
      for (const auto& p : trickle.chunks) all += p;
      EXPECT_EQ(res->body, all);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrKind::Timeout)) << res.error().message();
    EXPECT_NE(res.error().message().find(c.want), std::string::npos) << res.error().message();
    EXPECT_EQ(res.error().message().rfind("Get \"" + srv.url() + c.path + "\": ", 0), 0u) << res.error().message();
    // Well before the server would have answered (3 s), even on a busy machine.
    EXPECT_LT(took, 2900ms);
  }
}

TEST(HttpDo, TransportFailuresAreWordedForCallers) {
  struct Case {
    std::string url;
    ErrKind kind;
    std::string message;
  } cases[] = {
      {"http://127.0.0.1:1/x", ErrKind::Refused, R"(Get "http://127.0.0.1:1/x": connection refused)"},
      {"http://nothing-here.invalid/x", ErrKind::NoHost,
       R"(Get "http://nothing-here.invalid/x": lookup nothing-here.invalid: no such host)"},
      {"ftp://127.0.0.1/x", ErrKind::None, R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"http://user:secret@127.0.0.1:1/x", ErrKind::Refused, R"(Get "http://user:xxxxx@127.0.0.1:1/x": connection refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest r;
    r.url = c.url;
    auto res = httpDo(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_TRUE(res.error().is(c.kind));
  }
  HttpRequest post;
  post.method = "POST";
  post.url = "http://127.0.0.1:1/api";
  auto res = httpDo(post);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), R"(Post "http://127.0.0.1:1/api": connection refused)");
}

TEST(HttpDo, Redirects) {
  FakeServer srv;
  auto redirect = [](int status, std::string to) {
    Reply r = text(status, "");
    r.headers = {{"Location", std::move(to)}};
    return r;
  };
  srv.on("GET", "/old", redirect(302, "/new"));
  srv.on("POST", "/form", redirect(303, "/new"));
  srv.on("GET", "/new", [](const Received& r) { return text(200, "landed by " + r.method); });
  srv.on("GET", "/loop", redirect(302, "/loop"));
  srv.on("GET", "/file", redirect(302, "file:///etc/passwd"));

  auto res = httpDo(to(srv, "/old"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "landed by GET");
  EXPECT_EQ(res->effectiveUrl, srv.url() + "/new");

  HttpRequest post = to(srv, "/form");
  post.method = "POST";
  post.body = "x=1";
  res = httpDo(post);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "landed by GET");

  HttpRequest stay = to(srv, "/old");
  stay.followRedirects = false;
  res = httpDo(stay);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header("location"), "/new");

  res = httpDo(to(srv, "/loop"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"" + srv.url() + "/loop\": stopped after 10 redirects");

  // Redirects lead only to web addresses.
  res = httpDo(to(srv, "/file"));
  EXPECT_FALSE(res);
}

TEST(HttpDo, SinkProgressAndEarlyStop) {
  FakeServer srv;
  std::string blob;
  for (int i = 0; i < 300000; i++) blob += char('a' + i % 26);
  srv.on("GET", "/blob", text(200, blob));
  Reply partial = text(206, "rest");
  srv.on("GET", "/partial", partial);

  std::string sunk;
  std::vector<std::pair<int64_t, int64_t>> calls;
  int statusBeforeBody = 0;
  HttpRequest r = to(srv, "/blob");
  r.onResponse = [&](const HttpResponse& head) {
    statusBeforeBody = sunk.empty() ? head.status : -1;
    return true;
  };
  r.sink = [&](std::string_view chunk) {
    sunk.append(chunk);
    return true;
  };
  r.progress = [&](int64_t got, int64_t total) {
    calls.emplace_back(got, total);
    return true;
  };
  auto res = httpDo(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(statusBeforeBody, 200);
  EXPECT_EQ(sunk, blob);
  EXPECT_TRUE(res->body.empty());
  ASSERT_FALSE(calls.empty());
  for (size_t i = 1; i < calls.size(); i++) EXPECT_GT(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(calls.back(), std::make_pair(int64_t(blob.size()), int64_t(blob.size())));

  // A sink or progress that says stop cancels the exchange.
  HttpRequest stopSink = to(srv, "/blob");
  stopSink.sink = [](std::string_view) { return false; };
  res = httpDo(stopSink);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"" + srv.url() + "/blob\": canceled");
  HttpRequest stopProgress = to(srv, "/blob");
  stopProgress.progress = [](int64_t got, int64_t) { return got < 1000; };
  EXPECT_FALSE(httpDo(stopProgress));

  // onResponse may end the exchange once it has seen the status: no body, no error.
  HttpRequest peek = to(srv, "/partial");
  peek.onResponse = [](const HttpResponse& head) { return head.status != 206; };
  res = httpDo(peek);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "");
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST(HttpResponse, RetryAfter) {
  std::time_t now = std::time(nullptr);
  struct Case {
    std::string value;
    std::optional<int64_t> want;
  } cases[] = {
      {"120", 120},     {" 7 ", 7},           {"0", 0},           {"86400", 86400},
      {"-5", {}},       {"soon", {}},         {"1.5", {}},        {"", {}},
      {httpDate(now - 3600), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    HttpResponse r;
    if (!c.value.empty()) r.headers = {{"retry-after", c.value}};
    EXPECT_EQ(r.retryAfter(), c.want);
  }
  HttpResponse later;
  later.headers = {{"Retry-After", httpDate(now + 600)}};
  auto secs = later.retryAfter();
  ASSERT_TRUE(secs);
  EXPECT_GE(*secs, 590);
  EXPECT_LE(*secs, 600);
}

TEST(HttpDo, ProxyFromTheEnvironment) {
  FakeServer proxy;
  proxy.otherwise(text(200, "via proxy"));
  test::EnvGuard env;
  env.set("http_proxy", proxy.url());
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  HttpRequest r;
  r.url = "http://far-away.invalid/feed.xml";
  auto res = httpDo(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "via proxy");
  auto got = proxy.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "http://far-away.invalid/feed.xml");
  EXPECT_EQ(got[0].header("host"), "far-away.invalid");
}

TEST(HttpDo, SequentialRequestsShareOneConnection) {
  FakeServer srv;
  srv.otherwise(text(200, "pong"));
  auto before = httpCounters();
  for (int i = 0; i < 20; i++) {
    auto res = httpDo(to(srv, "/poll?i=" + std::to_string(i)));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "pong");
  }
  auto after = httpCounters();
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(after.connections - before.connections, 1);
  EXPECT_EQ(after.requests - before.requests, 20);
}

TEST(HttpDo, ManyThreadsAtOnce) {
  FakeServer srv;
  srv.onPrefix("POST", "/echo/", [](const Received& r) { return text(200, r.path + "|" + r.body); });
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        HttpRequest r = to(srv, "/echo/" + id);
        r.method = "POST";
        r.body = "body " + id;
        auto res = httpDo(r);
        if (!res) failures[t] = res.error().message();
        else if (res->body == "/echo/" + id + "|body " + id) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(srv.connections(), kThreads);
}

TEST(HttpDo, TlsWithSessionReuse) {
  FakeServer srv(FakeServer::Tls);
  srv.on("GET", "/hi", text(200, "secure"));
  Reply closing = text(200, "bye");
  closing.headers = {{"Connection", "close"}};
  srv.on("GET", "/close", closing);

  // An unknown certificate is refused.
  auto res = httpDo(to(srv, "/hi"));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("tls: "), std::string::npos) << res.error().message();

  auto before = httpCounters();
  auto trusted = [&](const std::string& path) {
    HttpRequest r = to(srv, path);
    r.caFile = srv.caFile();
    return httpDo(r);
  };
  for (int i = 0; i < 5; i++) {
    res = trusted("/hi");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "secure");
  }
  EXPECT_EQ(srv.tlsHandshakes(), 1);
  EXPECT_EQ(srv.connections(), 2);  // the refused attempt and the kept one
  // A new connection after the server closed the old one resumes the TLS session.
  ASSERT_TRUE(trusted("/close"));
  ASSERT_TRUE(trusted("/hi"));
  EXPECT_EQ(srv.tlsHandshakes(), 1);
  EXPECT_EQ(srv.tlsResumed(), 1);
  auto after = httpCounters();
  EXPECT_EQ(after.tlsHandshakes - before.tlsHandshakes, 1);
  EXPECT_EQ(after.tlsResumed - before.tlsResumed, 1);
  EXPECT_EQ(after.connections - before.connections, 2);
}

}  // namespace
}  // namespace tl
