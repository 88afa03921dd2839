// Voice calls: the current call taken from the host's call list, the call page opened once per
// call, the snapshot's voice member, and the two panel routes relaying to a scripted hub.
#include "apps/voice.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/state.h"
#include "hub/runs.h"
#include "panel/guard.h"
#include "support/fake_hub.h"
#include "support/panel_harness.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using test::FakeHub;
using test::PanelHarness;
using test::reply;

xCall call(std::string id, std::string state, bool incoming = false, std::string name = "Bo") {
  xCall c;
  c.id = std::move(id);
  c.state = std::move(state);
  c.incoming = incoming;
  c.name = std::move(name);
  return c;
}

// Drives voiceUpdate and voiceState directly, without a panel: voiceUpdate stands for one poll of
// the hub's call list, voiceState for one poll by the panel. Both take their time from the clock
// here, which moves only when a test advances it.
struct VoiceUpdate : ::testing::Test {
  ManualTime clock;
  State state;
  Wake wake;
  Runs runs{wake, clock};
  Services services;
  VoiceRecord voice;
  int opened = 0;  // call pages opened
  // Built from the members above, so it has to stay declared after them: members are set up in the
  // order of their declaration.
  VoiceDeps d{voice, state, runs, services, clock};

  // The opener just counts, so no browser is started by a test.
  VoiceUpdate() { setCallPage(d, [this] { ++opened; }); }
  void setVoiceCalls(bool on) {
    Lock l(state.mu);
    state.cfg.voiceCalls = on;
  }
  int openLines() {
    int n = 0;
    for (const auto& line : state.logCopy())
      if (line.find("opening the call page") != std::string::npos) ++n;
    return n;
  }
};

// The state must be exactly "active", small letters included, and of several active calls the last
// in the list wins. The cases can share one fixture because each update passes the whole list
// anew.
TEST_F(VoiceUpdate, OnlyActiveCallsBecomeCurrent) {
  struct Case {
    const char* what;
    std::vector<xCall> calls;
    json want;  // the snapshot's id, or null
  } cases[] = {
      {"nothing listed", {}, nullptr},
      {"ringing only", {call("c1", "ringing")}, nullptr},
      {"ended while ringing", {call("c1", "ended")}, nullptr},
      {"state in other capitals", {call("c1", "Active")}, nullptr},
      {"one active", {call("c1", "ringing"), call("c2", "active")}, "c2"},
      {"the later of two active calls", {call("c1", "active"), call("c2", "active"), call("c3", "ringing")}, "c2"},
  };
  for (const auto& c : cases) {
    voiceUpdate(d, c.calls);
    json s = voiceState(d);
    // Null is tested first because looking up a key in a null json value would turn it into an
    // object.
    EXPECT_EQ(s.is_null() ? json(nullptr) : s["id"], c.want) << c.what;
  }
}

TEST_F(VoiceUpdate, SnapshotCarriesNameCallerAndFirstSight) {
  const int64_t first = unixMillis(clock.wallNow());
  voiceUpdate(d, {call("c1", "active", /*incoming=*/true, "Ann")});
  // caller is the opposite of incoming: Ann rang, so it is false here, and true for the outgoing
  // call to Cy.
  EXPECT_EQ(voiceState(d), (json{{"id", "c1"}, {"name", "Ann"}, {"caller", false}, {"since", first}}));
  clock.advance(4s);
  voiceUpdate(d, {call("c1", "active", true, "Ann")});
  EXPECT_EQ(voiceState(d)["since"], first) << "a call that stays current keeps its start";
  voiceUpdate(d, {call("c2", "active", false, "Cy")});
  // A new id starts its own since: first plus the 4 s that passed, which is 4000 ms.
  EXPECT_EQ(voiceState(d), (json{{"id", "c2"}, {"name", "Cy"}, {"caller", true}, {"since", first + 4000}}));
  voiceUpdate(d, {});
  EXPECT_TRUE(voiceState(d).is_null());
}

TEST_F(VoiceUpdate, TwoActiveCallsKeepTheLatersStartAcrossPolls) {
  const int64_t first = unixMillis(clock.wallNow());
  for (int i = 0; i < 3; ++i) {
    // c1 is active too and stands first. If each active call became current in turn, c2 would look
    // new on every poll and its start would move on by 4000 ms each time.
    voiceUpdate(d, {call("c1", "active"), call("c2", "active")});
    clock.advance(4s);
  }
  EXPECT_EQ(voiceState(d)["id"], "c2");
  EXPECT_EQ(voiceState(d)["since"], first);
}

TEST_F(VoiceUpdate, OpensTheCallPageOncePerCallWhenNoPanelPolls) {
  // No panel has polled for 10 s, longer than the 8 s after which one counts as closed.
  clock.advance(10s);
  voiceUpdate(d, {call("c1", "active", false, "Ann")});
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(openLines(), 1);
  EXPECT_NE(state.logCopy().back().find("voice call with Ann: opening the call page"), std::string::npos);
  for (int i = 0; i < 5; ++i) {
    clock.advance(4s);
    voiceUpdate(d, {call("c1", "active", false, "Ann")});
  }
  // The call drops out of the list and comes back: still the same call.
  voiceUpdate(d, {});
  voiceUpdate(d, {call("c1", "active", false, "Ann")});
  EXPECT_EQ(opened, 1);
  // The next call opens its own page, a minute after the last one was opened.
  clock.advance(40s);
  // The five polls above took 20 s, and with these 40 s the minute since the first page is exactly
  // over.
  voiceUpdate(d, {call("c2", "active", false, "Cy")});
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(openLines(), 2);
}

TEST_F(VoiceUpdate, AHubReportingANewCallOnEveryPollOpensOnePageAMinute) {
  // A new active call on every poll (every 4 s) for five minutes, no panel open.
  clock.advance(10s);
  // The polls fall at 0, 4 and so on up to 296 s. A page opens at 0, 60, 120, 180 and 240 s, that
  // is for c0, c15, c30, c45 and c60; the next would be due at 300 s.
  for (int i = 0; i < 75; ++i) {
    voiceUpdate(d, {call("c" + std::to_string(i), "active")});
    clock.advance(4s);
  }
  EXPECT_EQ(opened, 5);
  EXPECT_EQ(openLines(), 5);
  // A call that arrives during the wait gets its page once the minute is over, if it is still
  // current and no panel shows it by then.
  clock.advance(60s);
  voiceUpdate(d, {call("x1", "active")});
  EXPECT_EQ(opened, 6);
  clock.advance(20s);
  // Just 20 s after x1's page, so x2 has to wait; with the 40 s below the minute is full and the
  // same call gets its page.
  voiceUpdate(d, {call("x2", "active")});
  EXPECT_EQ(opened, 6);
  clock.advance(40s);
  voiceUpdate(d, {call("x2", "active")});
  EXPECT_EQ(opened, 7);
  voiceUpdate(d, {call("x2", "active")});
  EXPECT_EQ(opened, 7) << "once per call";
}

TEST_F(VoiceUpdate, APollingPanelOrTheSettingKeepsThePageClosed) {
  // A panel polling every 3 s shows the call by itself.
  for (int i = 0; i < 6; ++i) {
    (void)voiceState(d);
    // The last panel poll is 3 s old at each update, so the page stays closed although the call is
    // active.
    clock.advance(3s);
    voiceUpdate(d, {call("c1", "active")});
  }
  EXPECT_EQ(opened, 0);
  // This check is a panel poll as well, so the 5 s and 8 s below are counted from here.
  EXPECT_EQ(voiceState(d)["id"], "c1");
  // The panel closes: the page opens once its last poll is 8 s old, not before.
  clock.advance(5s);
  voiceUpdate(d, {call("c1", "active")});
  EXPECT_EQ(opened, 0) << "last poll 5 s ago";
  // 5 and 3 make 8 s: the limit itself already counts as closed.
  clock.advance(3s);
  voiceUpdate(d, {call("c1", "active")});
  EXPECT_EQ(opened, 1) << "last poll 8 s ago";

  // voiceCalls off: nothing opens, the snapshot still names the call.
  setVoiceCalls(false);
  clock.advance(20s);
  voiceUpdate(d, {call("c2", "active")});
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(openLines(), 1);
  EXPECT_EQ(voiceState(d)["id"], "c2");
}

// ---- the panel routes ----

class VoiceRoutes : public ::testing::Test {
 protected:
  PanelHarness h;
  FakeHub hub;
  std::string token;

  // Puts the fake hub and its new account into the program's settings, so that relayed calls carry
  // this token; tests compare it with the authorization header.
  void SetUp() override {
    auto a = hub.addAccount("Ann", "Ann's Acres");
    token = a.token;
    Lock l(h.state().mu);
    h.state().cfg.hubURL = hub.url();
    h.state().cfg.hubFor = hub.url();
    h.state().cfg.hubToken = a.token;
    h.state().cfg.hubID = a.id;
  }
  std::pair<std::string, std::string> origin(const std::string& o) { return {"Origin", o}; }
  std::string own() { return "http://" + h.host(); }
  bool poked() {
    auto r = h.program().runs().runFor("host");
    Lock l(r->mu);
    return r->poked;
  }
};

TEST_F(VoiceRoutes, PostRelaysTheSignalToTheHub) {
  hub.server().on("POST", "/api/calls/signal", reply(200, R"({"ok":true,"seq":4})"));
  const std::string body = R"({"id":"c 1","kind":"offer","data":"{\"type\":\"offer\",\"sdp\":\"v=0\"}"})";
  auto r = h.post("/api/voice/signal", body, {origin(own()), {"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The panel answers with an empty object of its own; the hub's ok and seq are not passed on.
  EXPECT_EQ(r.body, "{}");
  auto got = hub.to("/api/calls/signal");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].header("authorization"), "Bearer " + token);
  // The two fallbacks differ: null and 1 are not equal, so two texts that both fail to parse can't
  // pass as a match.
  EXPECT_EQ(parseJSON(got[0].body).value_or(json()), parseJSON(body).value_or(json(1)));
}

TEST_F(VoiceRoutes, BadSignalBodiesAre400AndReachNoHub) {
  // The hub would accept the signal, so a 400 below can only come from the panel.
  hub.server().on("POST", "/api/calls/signal", reply(200, "{}"));
  // A signal is an object whose members are texts, so a number in seq or an object in data spoils
  // it. The last case has kMaxSignalBody letters in data alone, and the JSON around them takes it
  // over the cap.
  const std::string cases[] = {
      R"({"id":"c1","kind":"ice","data":"{}","seq":3})",  // a numeric member
      R"({"id":"c1","kind":"bye","data":{}})",            // data not a text
      R"(["c1","bye"])",
      "not json",
      "",
      R"({"id":"c1","kind":"ice","data":")" + std::string(kMaxSignalBody, 'x') + R"("})",  // over the cap
  };
  for (const auto& body : cases) {
    auto r = h.post("/api/voice/signal", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 60);
    EXPECT_EQ(r.body, "bad request\n") << body.substr(0, 60);
  }
  EXPECT_TRUE(hub.to("/api/calls/signal").empty());
}

TEST_F(VoiceRoutes, GetPassesTheHubsAnswerBack) {
  const json answer = {{"state", "active"},
                       {"signals", json::array({{{"seq", 5}, {"kind", "answer"}, {"data", "{\"type\":\"answer\"}"}}})},
                       {"extra", {1, 2}}};
  hub.server().on("GET", "/api/calls/signal", reply(200, dumpJSON(answer)));
  // c%261+x reads as "c&1 x". The hub's query is compared after parsing, so its spelling may
  // differ from this one.
  auto r = h.get("/api/voice/signal?id=c%261+x&after=4", {origin(own())});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(parseJSON(r.body).value_or(json()), answer);
  auto got = hub.to("/api/calls/signal");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(parseQuery(got[0].query), (std::vector<std::pair<std::string, std::string>>{{"id", "c&1 x"}, {"after", "4"}}));
  // Without parameters both go out empty.
  (void)h.get("/api/voice/signal");
  EXPECT_EQ(hub.to("/api/calls/signal").back().query, "id=&after=");
}

TEST_F(VoiceRoutes, HubFailuresAre502WithTheirText) {
  hub.server().on("GET", "/api/calls/signal", reply(404, R"({"error":"that call is not yours"})"));
  hub.server().on("POST", "/api/calls/signal", reply(404, R"({"error":"that call is not yours"})"));
  for (auto r : {h.get("/api/voice/signal?id=other&after=0"),
                 h.post("/api/voice/signal", R"({"id":"other","kind":"bye","data":"{}"})")}) {
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(parseJSON(r.body).value_or(json()), (json{{"error", "that call is not yours"}}));
  }
  // No hub at all.
  {
    // The braces release the lock before the next request, as the program needs these settings to
    // serve it.
    Lock l(h.state().mu);
    // Port 1 of this machine, where no server is expected. The wording of the failure depends on
    // the system, so the text is just checked not to be empty.
    h.state().cfg.hubURL = "http://127.0.0.1:1";
    h.state().cfg.hubFor = "http://127.0.0.1:1";
  }
  auto r = h.get("/api/voice/signal?id=c1&after=0");
  EXPECT_EQ(r.status, 502);
  auto j = parseJSON(r.body);
  ASSERT_TRUE(j && j->contains("error")) << r.body;
  EXPECT_FALSE((*j)["error"].get<std::string>().empty());
}

TEST_F(VoiceRoutes, OriginAndMethodGuards) {
  hub.server().on("GET", "/api/calls/signal", reply(200, R"({"state":"active","signals":[]})"));
  hub.server().on("POST", "/api/calls/signal", reply(200, "{}"));
  hub.server().on("POST", "/api/calls/end", reply(200, "{}"));
  const std::string sig = R"({"id":"c1","kind":"bye","data":"{}"})";
  // A page on another port of localhost is a foreign origin too. A request without an Origin
  // header passes, and a wrong method gets the same 403 and body as a wrong origin.
  struct Case {
    std::string method, path, origin;
    int status;
  } cases[] = {
      {"GET", "/api/voice/signal?id=c1&after=0", "http://evil.example", 403},
      {"POST", "/api/voice/signal", "http://evil.example", 403},
      {"GET", "/api/voice/signal?id=c1&after=0", "http://localhost:8080", 403},
      {"PUT", "/api/voice/signal", "", 403},
      {"DELETE", "/api/voice/signal", "", 403},
      {"POST", "/api/voice/hangup", "http://evil.example", 403},
      {"GET", "/api/voice/hangup", "", 403},
      {"GET", "/api/voice/signal?id=c1&after=0", "", 200},
      {"GET", "/api/voice/signal?id=c1&after=0", "http://localhost:" + std::to_string(h.port()), 200},
      {"POST", "/api/voice/signal", own(), 200},
      {"POST", "/api/voice/hangup", own(), 204},
  };
  for (const auto& c : cases) {
    // The panel key goes with each of these, so a 403 comes from the origin and method checks and
    // not from a missing key, which gives 401.
    std::vector<std::pair<std::string, std::string>> headers = {PanelHarness::auth()};
    if (!c.origin.empty()) headers.push_back(origin(c.origin));
    auto r = test::rawRequest(h.port(), c.method, c.path, h.host(), headers, c.method == "POST" ? sig : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "no\n") << c.method << " " << c.path;
    }
  }
  // Only the allowed ones reached the hub.
  EXPECT_EQ(hub.to("/api/calls/signal").size(), 3u);
  // Without the panel key nothing is relayed.
  auto r = test::rawRequest(h.port(), "GET", "/api/voice/signal?id=c1&after=0", h.host());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(hub.to("/api/calls/signal").size(), 3u);
}

TEST_F(VoiceRoutes, HangUpEndsTheCurrentCallAndPokesTheHostSync) {
  hub.server().on("POST", "/api/calls/end", reply(500, R"({"error":"down"})"));
  // No current call: only 204.
  auto r = h.post("/api/voice/hangup");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(hub.to("/api/calls/end").empty());

  // Makes c7 current in the running program itself, in place of a poll of the hub's list.
  voiceUpdate(h.program().voiceDeps(), {call("c7", "active")});
  {
    auto run = h.program().runs().runFor("host");
    Lock l(run->mu);
    // Cleared first so that a flag left from earlier can't stand for the poke of the hang-up.
    run->poked = false;
  }
  r = h.post("/api/voice/hangup", "", {origin(own())});
  EXPECT_EQ(r.status, 204) << "the hub's failure is ignored";
  auto got = hub.to("/api/calls/end");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(parseJSON(got[0].body).value_or(json()), (json{{"id", "c7"}}));
  EXPECT_EQ(got[0].header("authorization"), "Bearer " + token);
  EXPECT_TRUE(poked());
}

}  // namespace
}  // namespace tl
