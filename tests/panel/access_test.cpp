// Who may use the panel: the key, one-time logins spent for sessions, and the bounds on both.
#include "panel/access.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tl {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'k');

std::string bearer(const std::string& s) { return "Bearer " + s; }

TEST(BearerOf, ReadsOnlyTheBearerScheme) {
  struct Case {
    const char* header;
    const char* secret;
  } cases[] = {
      {"Bearer abc", "abc"},   {"bearer abc", "abc"}, {"BEARER  abc ", "abc"}, {" Bearer abc", "abc"},
      {"Bearer", ""},          {"Bearer ", ""},       {"Basic abc", ""},       {"abc", ""},
      {"Bearerabc", ""},       {"", ""},              {"Token abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bearerOf(c.header), c.secret) << c.header;
}

TEST(PanelAccess, TheKeyOpensAndNothingElseWithoutALogin) {
  ManualTime clock;
  PanelAccess a(kKey, clock);
  EXPECT_TRUE(a.allows(bearer(kKey)));
  for (const std::string& h : {std::string(), kKey, bearer(""), bearer(std::string(64, 'x')), bearer(kKey + "0"),
                               bearer(kKey.substr(1)), "Basic " + kKey})
    EXPECT_FALSE(a.allows(h)) << h;
  // A panel without a key opens only for sessions.
  PanelAccess none("", clock);
  EXPECT_FALSE(none.allows(bearer("")));
  EXPECT_FALSE(none.allows("Bearer"));
}

TEST(PanelAccess, ALoginIsSpentOnceAndLapsesAfterTwoMinutes) {
  ManualTime clock;
  PanelAccess a(kKey, clock);
  const std::string login = a.newLogin();
  ASSERT_EQ(login.size(), 64u);
  EXPECT_FALSE(a.allows(bearer(login))) << "a login is no session";
  auto session = a.redeem(login);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->size(), 64u);
  EXPECT_NE(*session, login);
  EXPECT_TRUE(a.allows(bearer(*session)));
  EXPECT_FALSE(a.redeem(login)) << "spent";
  EXPECT_FALSE(a.redeem(""));
  EXPECT_FALSE(a.redeem(*session)) << "a session is no login";

  const std::string late = a.newLogin();
  clock.advance(kLoginLifetime - 1s);
  const std::string inTime = a.newLogin();
  clock.advance(1s);
  EXPECT_FALSE(a.redeem(late)) << "lapsed after two minutes";
  EXPECT_TRUE(a.redeem(inTime));
}

TEST(PanelAccess, LoginsWaitingAreBounded) {
  ManualTime clock;
  PanelAccess a(kKey, clock);
  std::vector<std::string> logins;
  for (size_t i = 0; i < kMaxLogins + 3; ++i) logins.push_back(a.newLogin());
  // The oldest ones made room for the newer.
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(a.redeem(logins[i])) << i;
  for (size_t i = 3; i < logins.size(); ++i) EXPECT_TRUE(a.redeem(logins[i])) << i;
}

// A forwarding page goes when its login is spent, lapses or is pushed out, and not before; a
// failed try at a login keeps its page.
TEST(PanelAccess, PagesAreReleasedWhenTheirLoginIsDone) {
  ManualTime clock;
  PanelAccess a(kKey, clock);
  using Pages = std::vector<std::filesystem::path>;
  const std::string spent = a.newLogin(), lapsing = a.newLogin(), kept = a.newLogin();
  a.tiePage(spent, "/d/spent.html");
  a.tiePage(lapsing, "/d/lapsing.html");
  a.tiePage(kept, "/d/kept.html");
  EXPECT_EQ(a.takeReleasedPages(), Pages{});
  EXPECT_FALSE(a.redeem(std::string(64, '0')));
  EXPECT_EQ(a.takeReleasedPages(), Pages{});
  ASSERT_TRUE(a.redeem(spent));
  EXPECT_EQ(a.takeReleasedPages(), Pages{"/d/spent.html"});
  EXPECT_EQ(a.takeReleasedPages(), Pages{}) << "handed back once";

  clock.advance(kLoginLifetime - 1s);
  const std::string later = a.newLogin();
  a.tiePage(later, "/d/later.html");
  EXPECT_EQ(a.takeReleasedPages(), Pages{});
  clock.advance(1s);
  EXPECT_EQ(a.takeReleasedPages(), (Pages{"/d/lapsing.html", "/d/kept.html"})) << "lapsed";

  // A login pushed out by newer ones releases its page; a page tied to a login that is no
  // longer waiting is released at once.
  for (size_t i = 0; i < kMaxLogins; ++i) a.newLogin();
  EXPECT_EQ(a.takeReleasedPages(), Pages{"/d/later.html"});
  a.tiePage(later, "/d/late-tie.html");
  EXPECT_EQ(a.takeReleasedPages(), Pages{"/d/late-tie.html"});
}

TEST(PanelAccess, SessionsEndUnusedAndAreBoundedInNumber) {
  ManualTime clock;
  PanelAccess a(kKey, clock);
  auto one = a.redeem(a.newLogin());
  auto two = a.redeem(a.newLogin());
  ASSERT_TRUE(one && two);
  // Used within the idle time, a session lasts; unused, it ends.
  for (int i = 0; i < 3; ++i) {
    clock.advance(kSessionIdle - 1h);
    EXPECT_TRUE(a.allows(bearer(*one))) << i;
  }
  EXPECT_FALSE(a.allows(bearer(*two)));
  EXPECT_FALSE(a.allows(bearer(*two))) << "gone for good";

  // Past the bound, the one unused for longest goes first.
  std::vector<std::string> sessions;
  for (size_t i = 0; i + 1 < kMaxSessions; ++i) {
    clock.advance(1s);
    sessions.push_back(*a.redeem(a.newLogin()));
  }
  clock.advance(1s);
  EXPECT_TRUE(a.allows(bearer(*one)));  // now the most recently used
  clock.advance(1s);
  auto newest = a.redeem(a.newLogin());
  ASSERT_TRUE(newest);
  EXPECT_FALSE(a.allows(bearer(sessions[0]))) << "unused for longest";
  EXPECT_TRUE(a.allows(bearer(*one)));
  EXPECT_TRUE(a.allows(bearer(*newest)));
  for (size_t i = 1; i < sessions.size(); ++i) EXPECT_TRUE(a.allows(bearer(sessions[i]))) << i;
  std::set<std::string> distinct(sessions.begin(), sessions.end());
  EXPECT_EQ(distinct.size(), sessions.size());
}

}  // namespace
}  // namespace tl
