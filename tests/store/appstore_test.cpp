// The app store against the fake hub: each kind's call and body, the app fields in order with
// their number forms, charts and notice lists with their caps and gap-free numbering, the
// installs list, the identity chosen before anything else, and the refusals made before the
// kind's own call.
#include "store/appstore.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hub/hub_world.h"

namespace tl {
namespace {

using test::AppWorld;
using test::fieldNames;
using test::fieldValue;
using test::Received;
using test::reply;

using Fields = std::vector<Field>;

struct Store : AppWorld {
  Store() : AppWorld("/api/store/") {}
};

const std::vector<std::string> kAppHead = {"app",   "avg", "count",   "likes",     "installs",
                                           "liked", "min", "rankTop", "rankLiked", "rankInstalled",
                                           "s1",    "s2",  "s3",      "s4",        "s5"};

TEST(AppStore, EveryKindNeedsAHubAddressAndOthersAreAnsweredWithNothing) {
  Store w;
  for (const char* kind : {"storeApp", "storeLike", "storeNotify", "storeReport", "storeReview",
                           "storeCharts", "storeInstalls", "storeReviewDelete"}) {
    const auto* e = w.prog->table().find(kind);
    ASSERT_TRUE(e) << kind;
    EXPECT_EQ(e->needsHub, NeedsHub::Yes) << kind;
  }
  Request req{"r1", "storeShelf", {}};
  Response res;
  EXPECT_FALSE(handleStore(w.deps(), {w.link(), w.game, w.host, &w.clock}, req, res));
  EXPECT_TRUE(res.fields.empty());
  EXPECT_TRUE(w.sent().empty());
}

TEST(AppStore, KindsSendTheirCall) {
  struct Case {
    std::string kind;
    Fields fields;
    std::string method, target;
    json body;  // null: none
  };
  const std::vector<Case> cases = {
      {"storeApp", {{"app", "farm:Radio-2_x.y"}}, "GET", "/api/store/app?id=farm%3ARadio-2_x.y", nullptr},
      {"storeLike",
       {{"app", "radio"}, {"on", "true"}},
       "POST",
       "/api/store/like",
       {{"app", "radio"}, {"on", true}}},
      {"storeLike",
       {{"app", "radio"}, {"on", "1"}},
       "POST",
       "/api/store/like",
       {{"app", "radio"}, {"on", true}}},
      {"storeLike",
       {{"app", "radio"}, {"on", "TRUE"}},
       "POST",
       "/api/store/like",
       {{"app", "radio"}, {"on", false}}},
      {"storeLike", {{"app", "radio"}}, "POST", "/api/store/like", {{"app", "radio"}, {"on", false}}},
      {"storeReview",
       {{"app", "radio"}, {"stars", "4"}, {"text", "good & \"loud\""}},
       "POST",
       "/api/store/review",
       {{"app", "radio"}, {"stars", 4}, {"text", "good & \"loud\""}}},
      {"storeReview",
       {{"app", "radio"}, {"stars", "4.5"}},
       "POST",
       "/api/store/review",
       {{"app", "radio"}, {"stars", 0}, {"text", ""}}},
      {"storeReviewDelete", {{"app", "radio"}}, "POST", "/api/store/review/delete", {{"app", "radio"}}},
      {"storeReport",
       {{"app", "radio"}, {"author", "u 2"}, {"reason", "spam"}},
       "POST",
       "/api/store/report",
       {{"app", "radio"}, {"author", "u 2"}, {"reason", "spam"}}},
      {"storeCharts", {{"app", "not checked here!"}}, "GET", "/api/store/charts", nullptr},
      {"storeNotify", {}, "GET", "/api/store/notify", nullptr},
      {"storeNotify",
       {{"app", "radio"}, {"on", "1"}, {"title", std::string(50, 't')}},
       "POST",
       "/api/store/notify",
       {{"app", "radio"}, {"on", true}, {"title", std::string(39, 't') + "…"}}},
      {"storeNotify",
       {{"app", "radio"}, {"on", "yes"}},
       "POST",
       "/api/store/notify",
       {{"app", "radio"}, {"on", false}, {"title", ""}}},
      // Pieces trimmed, invalid ids dropped, order kept.
      {"storeInstalls",
       {{"apps", "a, b ,bad id!,c"}},
       "POST",
       "/api/store/installs",
       {{"apps", {"a", "b", "c"}}}},
      {"storeInstalls", {}, "POST", "/api/store/installs", {{"apps", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.target);
    Store w;
    auto [err, res] = w.ask(c.kind, c.fields);
    ASSERT_FALSE(err) << err.message();
    test::expectOneHubCall(w.sent(), w.host, c.method, c.target, c.body);
  }
}

TEST(AppStore, InstallsSendAtMost200ValidIds) {
  Store w;
  std::string apps = "bad id,";
  for (int i = 0; i < 250; ++i) apps += fmt::format("app{},", i);
  w.fake.server().on("POST", "/api/store/installs", reply(200, R"({"counted":true})"));
  auto [err, res] = w.ask("storeInstalls", {{"apps", apps}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fieldNames(res), std::vector<std::string>{"counted"});
  EXPECT_EQ(fieldValue(res, "counted"), "true");
  json sent = json::parse(w.sent().at(0).body)["apps"];
  ASSERT_EQ(sent.size(), 200u);
  EXPECT_EQ(sent.front(), "app0");
  EXPECT_EQ(sent.back(), "app199");
}

TEST(AppStore, AppIdsOutsideThePatternAreRefusedBeforeTheKindsCall) {
  struct Case {
    std::string kind;
    Fields fields;
  } cases[] = {
      {"storeApp", {}},
      {"storeApp", {{"app", "a b"}}},
      {"storeApp", {{"app", "../x"}}},
      {"storeApp", {{"app", "x&id=y"}}},
      {"storeApp", {{"app", std::string(49, 'a')}}},
      {"storeLike", {{"app", "a/b"}, {"on", "true"}}},
      {"storeReview", {{"app", "a?b"}, {"stars", "5"}}},
      {"storeReviewDelete", {{"app", "äpp"}}},
      {"storeReport", {{"app", ""}, {"author", "u2"}}},
      {"storeNotify", {{"app", "a,b"}, {"on", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Store w;
    EXPECT_EQ(w.ask(c.kind, c.fields).first.message(), "bad app");
    EXPECT_TRUE(w.sent().empty());
  }
  // An id of 48 characters with every allowed sign is one.
  Store w;
  EXPECT_FALSE(w.ask("storeApp", {{"app", "aZ09_.:-" + std::string(40, 'q')}}).first);
}

TEST(AppStore, TheIdentityIsChosenFirstEvenForARefusedApp) {
  Store w;
  // A new player of the hosted game is registered before the app id is looked at.
  EXPECT_EQ(w.ask("storeApp", {{"app", "../x"}, {"as", "bob"}, {"asName", "Bob"}}).first.message(),
            "bad app");
  EXPECT_EQ(w.fake.accounts().back().name, "Bob");
  EXPECT_TRUE(w.sent().empty());
  // An unknown player fails with the identity's error, whatever the app id.
  EXPECT_EQ(w.ask("storeApp", {{"app", "../x"}, {"as", "cy"}}).first.message(), "unknown player");
  // Another player is asked with their own account.
  auto [err, res] = w.ask("storeLike", {{"app", "radio"}, {"as", "bob"}, {"asName", "Bob"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(w.fake.to("/api/store/like").back().header("authorization"),
            "Bearer " + w.fake.accounts().back().token);
}

TEST(AppStore, AppFieldsInOrderWithMineTimeInMillisecondsAndRowsInSeconds) {
  Store w;
  json reviews = json::array();
  for (int i = 0; i < 45; ++i)
    reviews.push_back(
        {{"author", "u" + std::to_string(i)}, {"name", "N"}, {"stars", 4}, {"text", "t"}, {"time", 1999}});
  json mine = {{"author", "u0"},
               {"name", std::string(50, 'n')},
               {"stars", 5},
               {"text", std::string(500, 'x')},
               {"time", 1700000000999},
               {"edited", 1700000100500},
               {"mine", true},
               {"reported", false}};
  reviews[0] = mine;
  reviews.insert(reviews.begin() + 1, "junk");
  json app = {{"id", "radio"},
              {"avg", 4.256},
              {"count", 45},
              {"stars", {1, 2, 3}},
              {"likes", 12},
              {"installs", 300},
              {"liked", true},
              {"mine", mine},
              {"reviews", reviews},
              {"ranks", {{"top", 3}, {"installed", 9}, {"other", 1}}},
              {"min", 5}};
  w.fake.server().on("GET", "/api/store/app", reply(200, app.dump()));
  auto [err, res] = w.ask("storeApp", {{"app", "radio"}});
  ASSERT_FALSE(err) << err.message();

  std::vector<std::string> want = kAppHead;
  for (const char* f : {"mineStars", "mineText", "mineTime"}) want.push_back(f);
  for (int i = 0; i < 30; ++i)
    for (const char* f : {"author", "name", "stars", "text", "time", "edited", "mine", "reported"})
      want.push_back("rv" + std::to_string(i) + "_" + f);
  want.push_back("n");
  EXPECT_EQ(fieldNames(res), want);

  const std::vector<std::pair<std::string, std::string>> values = {{"app", "radio"},
                                                                   {"avg", "4.26"},
                                                                   {"count", "45"},
                                                                   {"likes", "12"},
                                                                   {"installs", "300"},
                                                                   {"liked", "true"},
                                                                   {"min", "5"},
                                                                   {"rankTop", "3"},
                                                                   {"rankLiked", "0"},
                                                                   {"rankInstalled", "9"},
                                                                   {"s1", "1"},
                                                                   {"s3", "3"},
                                                                   {"s4", "0"},
                                                                   {"s5", "0"},
                                                                   {"mineStars", "5"},
                                                                   {"mineTime", "1700000100500"},
                                                                   {"rv0_time", "1700000000"},
                                                                   {"rv0_edited", "1700000100"},
                                                                   {"rv0_mine", "true"},
                                                                   {"rv0_reported", "false"},
                                                                   {"rv0_name", std::string(39, 'n') + "…"},
                                                                   {"rv0_text", std::string(399, 'x') + "…"},
                                                                   {"rv1_author", "u1"},
                                                                   {"rv1_time", "1"},
                                                                   {"n", "30"}};
  for (const auto& [name, value] : values) EXPECT_EQ(fieldValue(res, name), value) << name;
  EXPECT_EQ(fieldValue(res, "mineText"), std::string(500, 'x')) << "the player's own text is not cut";

  // Without a review of the player's own, and the other kinds that answer app fields.
  for (const char* kind : {"storeLike", "storeReview", "storeReviewDelete"}) {
    SCOPED_TRACE(kind);
    w.fake.server().onPrefix("POST", "/api/store/", [](const Received&) {
      return reply(200, R"({"id":"radio","avg":4,"mine":null,"ranks":[1]})");
    });
    auto [e2, r2] = w.ask(kind, {{"app", "radio"}, {"stars", "4"}});
    ASSERT_FALSE(e2) << e2.message();
    std::vector<std::string> head = kAppHead;
    head.push_back("n");
    EXPECT_EQ(fieldNames(r2), head);
    EXPECT_EQ(fieldValue(r2, "avg"), "4.00");
    EXPECT_EQ(fieldValue(r2, "rankTop"), "0");
    EXPECT_EQ(fieldValue(r2, "n"), "0");
  }
}

TEST(AppStore, ChartsKeep20ValidRowsNumberedWithoutGaps) {
  Store w;
  json top = json::array({{{"id", "bad id"}, {"avg", 5}}, "junk"});
  for (int i = 0; i < 25; ++i)
    top.push_back({{"id", "t" + std::to_string(i)}, {"avg", 4.999}, {"count", 2}, {"likes", i}, {"n", 9}});
  json liked = json::array({{{"id", "l0"}, {"avg", 1}}, {{"id", "x/y"}}, {{"id", "l1"}, {"avg", 0.005}}});
  w.fake.server().on(
      "GET", "/api/store/charts",
      reply(200, json{{"top", top}, {"liked", liked}, {"installed", "none"}, {"min", 3}}.dump()));
  auto [err, res] = w.ask("storeCharts", {});
  ASSERT_FALSE(err) << err.message();
  auto n = fieldNames(res);
  EXPECT_EQ(std::vector<std::string>(n.begin(), n.begin() + 6),
            (std::vector<std::string>{"min", "top0_id", "top0_avg", "top0_count", "top0_likes", "top0_n"}));
  const std::vector<std::pair<std::string, std::string>> values = {
      {"min", "3"},           {"top0_id", "t0"},      {"top0_avg", "5.00"},    {"top19_id", "t19"},
      {"top19_likes", "19"},  {"top20_id", "<none>"}, {"top_n", "20"},         {"liked0_id", "l0"},
      {"liked0_avg", "1.00"}, {"liked1_id", "l1"},    {"liked2_id", "<none>"}, {"liked_n", "2"},
      {"inst_n", "0"}};
  for (const auto& [name, value] : values) EXPECT_EQ(fieldValue(res, name), value) << name;
  EXPECT_EQ(n.back(), "inst_n");
  EXPECT_EQ(n.size(), 1 + 20 * 5 + 1 + 2 * 5 + 1 + 1u);
}

TEST(AppStore, NotifyListsKeepValidIdsUpTo200) {
  Store w;
  json mine = json::array({"bad id", 7, "m0"});
  json apps = json::array({{{"id", "../x"}, {"state", "new"}}, "junk"});
  for (int i = 1; i < 230; ++i) mine.push_back("m" + std::to_string(i));
  for (int i = 0; i < 230; ++i)
    apps.push_back({{"id", "a" + std::to_string(i)},
                    {"state", "updated-long"},
                    {"version", std::string(40, 'v')},
                    {"title", std::string(50, 't')},
                    {"time", 1700000000123}});
  w.fake.server().on("GET", "/api/store/notify",
                     reply(200, json{{"mine", mine}, {"mail", true}, {"apps", apps}}.dump()));
  auto [err, res] = w.ask("storeNotify", {});
  ASSERT_FALSE(err) << err.message();
  auto n = fieldNames(res);
  EXPECT_EQ(
      std::vector<std::string>(n.begin(), n.begin() + 7),
      (std::vector<std::string>{"mine", "mail", "a0_id", "a0_state", "a0_version", "a0_title", "a0_time"}));
  EXPECT_EQ(n.back(), "n");
  std::string wantMine = "m0";
  for (int i = 1; i < 200; ++i) wantMine += ",m" + std::to_string(i);
  EXPECT_EQ(fieldValue(res, "mine"), wantMine);
  EXPECT_EQ(fieldValue(res, "mail"), "true");
  EXPECT_EQ(fieldValue(res, "a0_id"), "a0");
  EXPECT_EQ(fieldValue(res, "a0_state"), "updated…");
  EXPECT_EQ(fieldValue(res, "a0_state").size(), 7u + std::string("…").size());
  EXPECT_EQ(fieldValue(res, "a0_version"), std::string(31, 'v') + "…");
  EXPECT_EQ(fieldValue(res, "a0_title"), std::string(39, 't') + "…");
  EXPECT_EQ(fieldValue(res, "a0_time"), "1700000000123");
  EXPECT_EQ(fieldValue(res, "a199_id"), "a199");
  EXPECT_EQ(fieldValue(res, "a200_id"), "<none>");
  EXPECT_EQ(fieldValue(res, "n"), "200");

  // An answer without lists gives empty ones.
  w.fake.server().on("POST", "/api/store/notify", reply(200, R"({"mine":"radio","apps":{}})"));
  auto [e2, r2] = w.ask("storeNotify", {{"app", "radio"}, {"on", "true"}});
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(fieldNames(r2), (std::vector<std::string>{"mine", "mail", "n"}));
  EXPECT_EQ(fieldValue(r2, "mine"), "");
  EXPECT_EQ(fieldValue(r2, "mail"), "false");
  EXPECT_EQ(fieldValue(r2, "n"), "0");
}

TEST(AppStore, AnswersOfTheWrongShapeAndHubErrorsFail) {
  struct Case {
    std::string kind;
    Fields fields;
    std::string method, path;
  } cases[] = {
      {"storeApp", {{"app", "radio"}}, "GET", "/api/store/app"},
      {"storeCharts", {}, "GET", "/api/store/charts"},
      {"storeNotify", {}, "GET", "/api/store/notify"},
      {"storeInstalls", {{"apps", "a"}}, "POST", "/api/store/installs"},
  };
  for (const auto& c : cases) {
    for (const char* bad : {R"([1])", R"("radio")", "{oops"}) {
      SCOPED_TRACE(c.kind + " " + bad);
      Store w;
      w.fake.server().on(c.method, c.path, reply(200, bad));
      auto [err, res] = w.ask(c.kind, c.fields);
      EXPECT_TRUE(err.message().starts_with("the server sent a bad answer")) << err.message();
    }
  }
  Store w;
  auto [ok, none] = w.ask("storeReport", {{"app", "radio"}, {"author", "u1"}});
  ASSERT_FALSE(ok) << ok.message();
  EXPECT_TRUE(none.fields.empty()) << "a report answers no fields";
  w.fake.server().on("POST", "/api/store/report", reply(403, R"({"error":"you cannot report yourself"})"));
  auto [err, res] = w.ask("storeReport", {{"app", "radio"}, {"author", "u1"}});
  EXPECT_EQ(err.message(), "you cannot report yourself");
  EXPECT_TRUE(res.fields.empty());
}

}  // namespace
}  // namespace tl
