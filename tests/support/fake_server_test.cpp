#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/http.h"

namespace tl::test {
namespace {

using namespace std::chrono_literals;

Result<HttpResponse> call(const FakeServer& s, const std::string& method, const std::string& target,
                          std::string body = "", Headers headers = {}) {
  HttpRequest r;
  r.method = method;
  r.url = s.url() + target;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return httpDo(r);
}

TEST(FakeServer, RoutesByMethodPathAndPrefix) {
  FakeServer srv;
  auto says = [](std::string what) { return [what](const Received&) { return Reply{200, what}; }; };
  srv.on("GET", "/a/exact", Reply{200, "exact"});
  srv.onPrefix("GET", "/a/", says("short prefix"));
  srv.onPrefix("GET", "/a/b/", says("long prefix"));
  srv.on("POST", "/a/exact", Reply{201, "posted"});
  srv.on("GET", "/img/a b.jpg", Reply{200, "decoded"});
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/a/exact?x=1", 200, "exact"},
      {"POST", "/a/exact", 201, "posted"},
      {"GET", "/a/other", 200, "short prefix"},
      {"GET", "/a/b/c", 200, "long prefix"},
      {"HEAD", "/a/exact", 200, ""},
      {"GET", "/img/a%20b.jpg", 200, "decoded"},
      {"DELETE", "/a/exact", 404, "404 page not found\n"},
      {"GET", "/elsewhere", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = call(srv, c.method, c.target);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  srv.otherwise(Reply{418, "teapot", "text/plain"});
  auto res = call(srv, "GET", "/elsewhere");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->header("Content-Type"), "text/plain");
}

TEST(FakeServer, LogsWhatItReceived) {
  FakeServer srv;
  srv.otherwise(Reply{200, "ok"});
  std::string form = "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\n\r\nPNG\r\n--xyz--\r\n";
  ASSERT_TRUE(call(srv, "POST", "/up%20load?b=2&a=%20", form,
                   {{"Content-Type", "multipart/form-data; boundary=xyz"}, {"X-Mixed-Case", "V"}}));
  ASSERT_TRUE(call(srv, "GET", "/second"));
  auto got = srv.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/up load");
  EXPECT_EQ(got[0].target, "/up%20load?b=2&a=%20");
  EXPECT_EQ(got[0].query, "b=2&a=%20");
  EXPECT_EQ(got[0].header("x-mixed-case"), "V");
  EXPECT_EQ(got[0].header("content-type"), "multipart/form-data; boundary=xyz");
  EXPECT_EQ(got[0].body, form);  // kept whole, not split into parts
  EXPECT_EQ(got[0].headers.count("remote_addr"), 0u);
  EXPECT_EQ(srv.count("GET", "/second"), 1u);
  EXPECT_EQ(srv.count("POST", "/second"), 0u);
  srv.clearLog();
  EXPECT_TRUE(srv.received().empty());
}

TEST(FakeServer, StreamsAndCutsBodies) {
  FakeServer srv;
  Reply chunked;
  chunked.chunks = {"one,", "two,", "three"};
  chunked.chunkDelay = 20ms;
  srv.on("GET", "/chunked", chunked);
  Reply shortBody;
  shortBody.chunks = {"only"};
  shortBody.contentLength = 10;
  srv.on("GET", "/short", shortBody);

  auto res = call(srv, "GET", "/chunked");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "one,two,three");
  res = call(srv, "GET", "/short");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"" + srv.url() + "/short\": unexpected EOF");
}

TEST(FakeServer, StoppingCutsDelayedRepliesShort) {
  auto srv = std::make_unique<FakeServer>();
  Reply slow{200, "late"};
  slow.delay = 20s;
  srv->on("GET", "/slow", slow);
  HttpRequest r;
  r.url = srv->url() + "/slow";
  std::thread client([r] { (void)httpDo(r); });
  while (srv->received().empty()) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  srv.reset();
  // Far below the 20 s the reply would have waited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  client.join();
}

TEST(FakeServer, EachServerHasItsOwnPort) {
  FakeServer a, b(FakeServer::Tls);
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.url(), "http://127.0.0.1:" + std::to_string(a.port()));
  EXPECT_EQ(b.url(), "https://127.0.0.1:" + std::to_string(b.port()));
  EXPECT_EQ(a.caFile(), "");
  EXPECT_FALSE(b.caFile().empty());
}

}  // namespace
}  // namespace tl::test
