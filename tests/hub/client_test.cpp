/*
 * Tests the path a hub request takes: the address in the settings is trimmed and normalised, the
 * token is attached only when that address matches the hub it was issued for, and the answer is
 * either parsed into the caller's record or turned into an Error with a kind. The pure helpers are
 * called directly, while the HubDoTest cases send real HTTP to a FakeServer that is scripted first
 * and then, where it matters, asked what it received. Expected failures include refused
 * connections, oversized answers and bodies that are not JSON.
 */
#include "hub/client.h"

#include <gtest/gtest.h>

#include "core/text.h"

#include "core/http.h"
#include "core/json_budget.h"
#include "support/fake_hub.h"
#include "support/fake_server.h"

namespace tl {
namespace {

using test::FakeServer;
using test::Received;
using test::Reply;
using test::reply;

// Both functions drop outer spaces and trailing slashes, so " / " ends up empty. Only normHub goes
// on to lower-case the scheme and host, and only when there is a scheme; the path keeps its case
// in either form.
TEST(HubAddress, NormalisesSchemeAndHostOnly) {
  struct Case {
    const char* in;
    const char* url;   // hubURL
    const char* norm;  // normHub
  } cases[] = {
      {"  HTTPS://Hub.Example.COM/Some/Path//  ", "HTTPS://Hub.Example.COM/Some/Path", "https://hub.example.com/Some/Path"},
      {"http://LOCALHOST:8080/", "http://LOCALHOST:8080", "http://localhost:8080"},
      {"Hub.Example.COM/X/", "Hub.Example.COM/X", "Hub.Example.COM/X"},  // no scheme: only trimmed
      {"", "", ""},
      {" / ", "", ""},
  };
  for (const auto& tc : cases) {
    Config c;
    c.hubURL = tc.in;
    EXPECT_EQ(hubURL(c), tc.url) << tc.in;
    EXPECT_EQ(normHub(tc.in), tc.norm) << tc.in;
  }
}

TEST(HubAddress, DefaultHubComparesNormalisedForms) {
  std::string def = kDefaultHubURL;
  EXPECT_TRUE(isDefaultHub(def));
  EXPECT_TRUE(isDefaultHub(" " + def + "/ "));
  std::string upper = def;
  // Upper-casing the whole address can match only while the default has no lower-case letters in a
  // path, because path case counts.
  for (size_t i = 0; i < upper.size(); ++i) upper[i] = char(std::toupper(upper[i]));
  EXPECT_TRUE(isDefaultHub(upper));
  EXPECT_FALSE(isDefaultHub("http://127.0.0.1:9"));
  EXPECT_FALSE(isDefaultHub(def + "/other"));
}

// A token is returned only when the token, the address and the issuing hub are set and the two
// addresses match once normalised.
TEST(HubToken, OnlyForTheHubItWasIssuedFor) {
  struct Case {
    const char *url, *token, *forHub;
    bool sent;
  } cases[] = {
      {"https://hub.example.com", "t", "https://hub.example.com", true},
      {"https://HUB.example.com/", "t", "https://hub.example.com", true},  // same hub, other spelling
      {"https://other.example.com", "t", "https://hub.example.com", false},
      {"https://hub.example.com/a", "t", "https://hub.example.com/A", false},  // path case counts
      {"https://hub.example.com", "", "https://hub.example.com", false},
      {"https://hub.example.com", "t", "", false},
      {"", "t", "", false},
  };
  for (const auto& tc : cases) {
    Config c;
    c.hubURL = tc.url;
    c.hubToken = tc.token;
    c.hubFor = tc.forHub;
    EXPECT_EQ(hubToken(c), tc.sent ? "t" : "") << tc.url << " / " << tc.forHub;
  }
}

class HubDoTest : public ::testing::Test {
 protected:
  FakeServer srv;
  Config cfg() {
    Config c;
    // The slash makes hubURL differ from hubFor in spelling, so these tests get their token only
    // through the normalised comparison.
    c.hubURL = srv.url() + "/";
    c.hubToken = "secret";
    c.hubFor = srv.url();
    return c;
  }
};

TEST_F(HubDoTest, SendsBodiesAndHeadersByKind) {
  srv.on("POST", "/api/x", reply(200, R"({"ok":true})"));
  struct Case {
    HubBody body;
    const char* contentType;
    const char* sent;
  } cases[] = {
      {HubBody::fromJSON(json{{"a", 1}}), "application/json", R"({"a":1})"},
      {HubBody::multipart("multipart/form-data; boundary=zz", "--zz--"), "multipart/form-data; boundary=zz", "--zz--"},
      {HubBody::raw("\x01\x02raw"), "", "\x01\x02raw"},
      {HubBody::none(), "", ""},
  };
  for (const auto& tc : cases) {
    srv.clearLog();
    json out;
    ASSERT_FALSE(hubDo("", cfg(), "POST", "/api/x", tc.body, &out)) << tc.sent;
    EXPECT_EQ(out, json({{"ok", true}}));
    auto got = srv.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, tc.sent);
    EXPECT_EQ(got[0].header("authorization"), "Bearer secret");
    EXPECT_EQ(got[0].header("user-agent"), kUserAgent);
    if (*tc.contentType) {
      EXPECT_EQ(got[0].header("content-type"), tc.contentType);
    } else {
      // Raw and empty bodies name no type in the table; the check is only that they are not
      // labelled JSON.
      EXPECT_NE(got[0].header("content-type"), "application/json");
    }
  }
}

TEST_F(HubDoTest, NoAuthorizationForAnotherHubAndQueryKept) {
  srv.on("GET", "/api/search", reply(200, ""));
  Config c = cfg();
  // The token is still set, but for another hub, so no Authorization value may arrive.
  c.hubFor = "https://elsewhere.example.com";
  json out = json{{"kept", 1}};
  ASSERT_FALSE(hubDo("", c, "GET", "/api/search?q=a%20b", {}, &out));
  EXPECT_EQ(out, json({{"kept", 1}}));  // an empty body leaves the record alone
  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "");
  EXPECT_EQ(got[0].query, "q=a%20b");
}

// The message is the text under "error" or "Error"; an empty text, a list, HTML or an empty body
// falls back to "server said" and the status. A 301 is reported as an error with its text.
TEST_F(HubDoTest, ErrorAnswers) {
  struct Case {
    int status;
    const char* body;
    const char* err;
    ErrKind kind;
  } cases[] = {
      {400, R"({"error":"name taken"})", "name taken", ErrKind::None},
      {403, R"({"Error":"you are banned"})", "you are banned", ErrKind::Banned},
      {404, "", "server said 404", ErrKind::NotFound},
      {500, "<html>oops</html>", "server said 500", ErrKind::None},
      {502, R"({"error":""})", "server said 502", ErrKind::None},
      {503, R"(["error"])", "server said 503", ErrKind::None},
      {301, R"({"error":"moved"})", "moved", ErrKind::None},
      {401, R"({"error":"unknown player"})", "unknown player", ErrKind::UnknownPlayer},
  };
  for (const auto& tc : cases) {
    srv.on("GET", "/api/e", reply(tc.status, tc.body));
    json out;
    Error err = hubDo("", cfg(), "GET", "/api/e", {}, &out);
    EXPECT_EQ(err.message(), tc.err) << tc.status << " " << tc.body;
    EXPECT_EQ(err.kind(), tc.kind) << tc.status << " " << tc.body;
  }
}

// The hub tells account states only in its error text; every later decision reads the kind.
TEST(HubAnswerError, KindFromTheHubsWordsThenTheStatus) {
  // The hub's words win over the status: a 404 that says "unknown player" is UnknownPlayer, not
  // NotFound. "banned" counts in upper or lower case and outranks "suspended", so a text with both
  // is Banned. A hub text saying "connection refused" does not become Refused, the kind hubDo
  // gives for a failed connection.
  struct Case {
    int status;
    const char* body;
    ErrKind kind;
  } cases[] = {
      {401, R"({"error":"unknown player"})", ErrKind::UnknownPlayer},
      {404, R"({"error":"poll: unknown player abc"})", ErrKind::UnknownPlayer},
      {401, R"({"error":"Unknown Player"})", ErrKind::None},  // the hub's words are lower case
      {403, R"({"error":"your account is BANNED from this server"})", ErrKind::Banned},
      {403, R"({"error":"account suspended for 3 days"})", ErrKind::Suspended},
      {403, R"({"error":"Suspended and banned"})", ErrKind::Banned},
      {403, R"({"error":"sign in to play"})", ErrKind::None},
      {404, R"({"error":"no such post"})", ErrKind::NotFound},
      {404, "", ErrKind::NotFound},
      {413, "", ErrKind::TooLarge},
      {403, "you are banned", ErrKind::None},  // not the hub's error form: only the status counts
      {500, R"({"error":"connection refused"})", ErrKind::None},
  };
  for (const auto& tc : cases) {
    Error err = hubAnswerError(tc.status, tc.body);
    EXPECT_TRUE(err) << tc.body;
    EXPECT_EQ(err.kind(), tc.kind) << tc.status << " " << tc.body;
  }
}

TEST(HubAnswerError, OutsideTextIsOneLineAndCut) {
  // A 5 MiB error with a line break in it: one line of at most 300 characters, kind kept.
  std::string body = R"({"error":"banned )" + std::string(5 << 20, 'x') + R"(\n12:00:00  settings saved"})";
  Error err = hubAnswerError(403, body);
  EXPECT_EQ(err.kind(), ErrKind::Banned);
  // The text is over five million characters long, so exactly 300 must be left after the cut.
  EXPECT_EQ(runeCount(err.message()), 300u);
  EXPECT_EQ(err.message().find('\n'), std::string::npos);
  EXPECT_EQ(outsideText("a\r\nb\tc"), "a b c");
}

TEST_F(HubDoTest, BadSuccessBodiesFail) {
  srv.on("GET", "/api/bad", reply(200, "not json {"));
  json out;
  Error err = hubDo("", cfg(), "GET", "/api/bad", {}, &out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("bad answer"), std::string::npos) << err.message();
  // Without a record the body is not looked at.
  EXPECT_FALSE(hubDo("", cfg(), "GET", "/api/bad"));
}

TEST_F(HubDoTest, HugeAnswerIsRefused) {
  // Brackets around spaces are valid JSON, so only the size, 1024 bytes over the cap, can be the
  // reason to refuse.
  std::string big(kHubMaxAnswer + 1024, ' ');
  big[0] = '[';
  big[big.size() - 1] = ']';
  srv.on("GET", "/api/big", reply(200, big));
  json out;
  Error err = hubDo("", cfg(), "GET", "/api/big", {}, &out);
  EXPECT_TRUE(err.is(ErrKind::TooLarge)) << err.message();
  // A refused answer leaves the caller's record as it was.
  EXPECT_TRUE(out.is_null());
}

TEST_F(HubDoTest, EachRouteReadsAnswersUpToItsOwnCap) {
  // 2 MiB of empty call objects: over the cap of the small routes, within that of list routes.
  std::string flood = "{\"calls\":[";
  while (flood.size() < (2 << 20)) flood += "{},";
  // The last object has no comma after it, so the flood stays valid JSON and a refusal can only be
  // about size.
  flood += "{}]}";
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {{"/api/poll", true}, {"/api/calls/signal?id=c1&after=0", true}, {"/api/tv/channel", true},
               {"/api/sync?msgSince=0", false}, {"/api/posts", false}};
  for (const auto& tc : cases) {
    // The fake's route is registered without the query; with no '?', find gives npos and substr
    // keeps the whole path.
    srv.on("GET", std::string(tc.path).substr(0, std::string(tc.path).find('?')), reply(200, flood));
    json out;
    Error err = hubDo("", cfg(), "GET", tc.path, {}, &out);
    EXPECT_EQ(err.is(ErrKind::TooLarge), tc.refused) << tc.path << ": " << err.message();
    // What is read stops every list at the parse's item budget.
    if (!tc.refused) {
      // Items past the budget are dropped, so about 699,000 sent objects leave just listItems.
      EXPECT_EQ(out["calls"].size(), JSONLimits{}.listItems) << tc.path;
    }
  }
}

TEST_F(HubDoTest, FloodedErrorBodiesKeepTheirText) {
  // An error with a long list beside its text, and one of nested lists past the error budget.
  std::string beside = R"({"error":"slow down","junk":[)";
  for (int i = 0; i < 200000; ++i) beside += "{},";
  beside += "{}]}";
  // The text comes first here too, yet passing the budget loses it, and only the status is left to
  // report.
  std::string nested = R"({"error":"deep","a":[)";
  for (int i = 0; i < 64; ++i) nested += "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],";
  nested += "0]}";
  EXPECT_EQ(hubAnswerError(429, beside).message(), "slow down");
  EXPECT_EQ(hubAnswerError(500, nested).message(), "server said 500");
}

TEST(HubDo, NoServerAndTransportFailures) {
  Config c;
  // Spaces trim to an empty address, which has its own message.
  c.hubURL = "   ";
  EXPECT_EQ(hubDo("", c, "GET", "/api/info").message(), "no server set");

  c.hubURL = "http://127.0.0.1:1";  // nothing listens on port 1
  Error err = hubDo("", c, "GET", "/api/info");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(ErrKind::Refused)) << err.message();
  EXPECT_NE(err.message().find("connection refused"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace tl
