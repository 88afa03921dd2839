// The book club against the fake hub: each kind's call, the flat numbered fields with their caps
// and number forms, the identity of the asking player, and the refusals made before any call.
#include "apps/books.h"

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

// sent() and all() prove different things. After a player is registered, sent() can still be
// empty, so it answers whether a book call went out. all() hands back the fake's whole list, so an
// empty one means the hub was not contacted for anything.
struct Books : AppWorld {
  Books() : AppWorld("/api/books/") {}
  std::vector<Received> all() { return fake.received(); }
};

TEST(Books, EveryKindNeedsAHubAddressAndOthersAreNotServedHere) {
  Books w;
  for (const char* kind : {"bkBook", "bkLike", "bkOpen", "bkPost", "bkPosts", "bkCharts", "bkReport",
                           "bkReview", "bkPostDelete", "bkReviewDelete"}) {
    // ASSERT stops the test on a missing kind, because the next line dereferences the entry.
    const auto* e = w.prog->table().find(kind);
    ASSERT_TRUE(e) << kind;
    EXPECT_EQ(e->needsHub, NeedsHub::Yes) << kind;
  }
  // Another bk kind reaches the end of the hub chain.
  EXPECT_FALSE(w.prog->table().find("bkShelf"));
  // The same response object goes through the chain and then the handler, so the empty field list
  // checked at the end covers both runs.
  Response res;
  EXPECT_EQ(
      w.prog->table().runHubChain({w.link(), w.game, w.host, &w.clock}, {"r", "bkShelf", {}}, res).message(),
      "unknown request \"bkShelf\"");
  // Reaching the handler itself, a kind it does not know is answered with nothing.
  Request req{"r1", "bkShelf", {}};
  // The handler reports an unknown kind neither as an error nor with fields. The "unknown request"
  // text above comes from running the chain, so a new kind has to be known to the handler as well
  // as the table, or it would succeed with an empty answer.
  EXPECT_FALSE(handleBooks(w.deps(), {w.link(), w.game, w.host, &w.clock}, req, res));
  EXPECT_TRUE(res.fields.empty());
  EXPECT_TRUE(w.sent().empty());
}

// Each row gives the phone's flat text fields and the exact method, target and JSON body they must
// turn into. A null body stands for a GET, whose values travel in the target instead.
TEST(Books, KindsSendTheirCall) {
  struct Case {
    std::string kind;
    Fields fields;
    std::string method, target;
    json body;  // null: none
  };
  // The rows pin how text becomes typed JSON. For "on", "true" and "1" give true while "yes" gives
  // false. For "stars", only a plain whole number counts: "4" gives 4, but "4.5" and " 3" give 0
  // and are still sent. Absent text fields go out as empty strings. A report's book is passed on
  // without the id check, a thread wins over a book in bkPosts, and bkPosts with neither asks for
  // book=all.
  const std::vector<Case> cases = {
      {"bkBook", {{"book", "Tom.Sawyer-1_x"}}, "GET", "/api/books/book?id=Tom.Sawyer-1_x", nullptr},
      {"bkOpen", {{"book", "b1"}}, "POST", "/api/books/open", {{"book", "b1"}}},
      {"bkLike",
       {{"id", "0123456789ab"}, {"on", "true"}},
       "POST",
       "/api/books/like",
       {{"id", "0123456789ab"}, {"on", true}}},
      {"bkLike",
       {{"id", "0123456789ab"}, {"on", "1"}},
       "POST",
       "/api/books/like",
       {{"id", "0123456789ab"}, {"on", true}}},
      {"bkLike",
       {{"id", "0123456789ab"}, {"on", "yes"}},
       "POST",
       "/api/books/like",
       {{"id", "0123456789ab"}, {"on", false}}},
      {"bkCharts", {}, "GET", "/api/books/charts", nullptr},
      {"bkReport",
       {{"kind", "review"}, {"book", "not a book id!"}, {"target", "u 2"}, {"reason", "spam"}},
       "POST",
       "/api/books/report",
       {{"kind", "review"}, {"book", "not a book id!"}, {"target", "u 2"}, {"reason", "spam"}}},
      {"bkReport",
       {{"kind", "post"}},
       "POST",
       "/api/books/report",
       {{"kind", "post"}, {"book", ""}, {"target", ""}, {"reason", ""}}},
      {"bkReview",
       {{"book", "b1"}, {"stars", "4"}, {"text", "good & long"}},
       "POST",
       "/api/books/review",
       {{"book", "b1"}, {"stars", 4}, {"text", "good & long"}}},
      {"bkReview",
       {{"book", "b1"}, {"stars", "4.5"}},
       "POST",
       "/api/books/review",
       {{"book", "b1"}, {"stars", 0}, {"text", ""}}},
      {"bkReview",
       {{"book", "b1"}, {"stars", " 3"}},
       "POST",
       "/api/books/review",
       {{"book", "b1"}, {"stars", 0}, {"text", ""}}},
      {"bkReviewDelete", {{"book", "b1"}}, "POST", "/api/books/review/delete", {{"book", "b1"}}},
      {"bkPosts",
       {{"thread", "0123456789ab"}, {"book", "ignored here"}},
       "GET",
       "/api/books/posts?thread=0123456789ab",
       nullptr},
      {"bkPosts", {{"book", "b.1"}}, "GET", "/api/books/posts?book=b.1", nullptr},
      {"bkPosts", {}, "GET", "/api/books/posts?book=all", nullptr},
      {"bkPost",
       {{"book", "b1"}, {"text", "hi"}},
       "POST",
       "/api/books/post",
       {{"book", "b1"}, {"text", "hi"}, {"parent", ""}}},
      {"bkPost",
       {{"parent", "0123456789ab"}, {"text", "re"}},
       "POST",
       "/api/books/post",
       {{"book", ""}, {"text", "re"}, {"parent", "0123456789ab"}}},
      {"bkPostDelete", {{"id", "0123456789ab"}}, "POST", "/api/books/post/delete", {{"id", "0123456789ab"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.target);
    // A fresh world per row keeps the calls of earlier rows out of sent(), which must hold exactly
    // one.
    Books w;
    auto [err, res] = w.ask(c.kind, c.fields);
    ASSERT_FALSE(err) << err.message();
    test::expectOneHubCall(w.sent(), w.host, c.method, c.target, c.body);
  }
}

// Book ids allow letters, digits, dot, dash and underscore, up to 48 characters, as the accepted
// ids in these tests show. Post ids are exactly 12 lowercase hex digits: 11 or 13 digits, capitals
// and the letter z are refused. A bkPost with a parent has that parent checked even when its book
// is good, and without a parent an empty book is refused. A report is refused when its kind is
// missing or differs in case.
TEST(Books, IdsOutsideTheirPatternsAreRefusedBeforeAnyCall) {
  struct Case {
    std::string kind;
    Fields fields;
    std::string want;
  } cases[] = {
      {"bkBook", {}, "bad book"},
      {"bkBook", {{"book", "a b"}}, "bad book"},
      {"bkBook", {{"book", "../x"}}, "bad book"},
      {"bkBook", {{"book", "x&id=y"}}, "bad book"},
      {"bkBook", {{"book", std::string(49, 'a')}}, "bad book"},
      {"bkOpen", {{"book", "b/1"}}, "bad book"},
      {"bkReview", {{"book", "b?1"}, {"stars", "5"}}, "bad book"},
      {"bkReviewDelete", {{"book", "bök"}}, "bad book"},
      {"bkLike", {{"id", "0123456789AB"}}, "bad post"},
      {"bkLike", {{"id", "0123456789a"}}, "bad post"},
      {"bkPostDelete", {}, "bad post"},
      {"bkPosts", {{"thread", "0123456789abc"}}, "bad post"},
      {"bkPosts", {{"book", "a b"}}, "bad book"},
      {"bkPost", {{"parent", "zzzzzzzzzzzz"}, {"book", "b1"}}, "bad post"},
      {"bkPost", {{"book", ""}}, "bad book"},
      {"bkReport", {{"kind", "Review"}}, "bad report"},
      {"bkReport", {}, "bad report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Books w;
    EXPECT_EQ(w.ask(c.kind, c.fields).first.message(), c.want);
    // all() is used rather than sent(), so a refusal must come before a request of any sort, not
    // just before the book call.
    EXPECT_TRUE(w.all().empty());
  }
  // A book id of 48 characters is one.
  Books w;
  // This is the accepted side of the length limit, next to the 49 characters refused above.
  EXPECT_FALSE(w.ask("bkBook", {{"book", std::string(48, 'Z')}}).first);
}

// The order matters because it has a visible effect: a request that ends in "bad book" may already
// have created an account. Swapping the two steps would change both the accounts and which error
// the phone sees.
TEST(Books, TheIdentityIsChosenBeforeTheIdsAreChecked) {
  Books w;
  // A new player of the hosted game is registered, then the book id is refused: no book call.
  EXPECT_EQ(w.ask("bkBook", {{"book", "../x"}, {"as", "bob"}, {"asName", "Bob"}}).first.message(), "bad book");
  // The newest account is Bob's, so the registration took place although the request itself
  // failed.
  EXPECT_EQ(w.fake.accounts().back().name, "Bob");
  EXPECT_TRUE(w.sent().empty());
  // An unknown player fails with the identity's error, whatever the ids.
  EXPECT_EQ(w.ask("bkBook", {{"book", "../x"}, {"as", "cy"}}).first.message(), "unknown player");
}

// The hub's nested book becomes one flat, ordered list of name and value pairs. The test compares
// the complete list of names, so adding, dropping or moving a field breaks it.
TEST(Books, BookFieldsInOrderWithReviewsCutAndTimesInSeconds) {
  Books w;
  // 45 reviews are more than the 30 that may be passed on, so the list has to be cut. Their time
  // of 1999 milliseconds must become 1 second, which shows that the division rounds down.
  json reviews = json::array();
  for (int i = 0; i < 45; ++i)
    reviews.push_back(
        {{"author", "u" + std::to_string(i)}, {"name", "N"}, {"stars", 4}, {"text", "t"}, {"time", 1999}});
  // The first review carries the long texts and the full set of members; the others lack "edited",
  // "mine" and "reported" but must still yield those field names.
  reviews[0] = {{"author", "u0"},
                {"name", std::string(50, 'n')},
                {"stars", 5},
                {"text", std::string(500, 'x')},
                {"time", 1700000000999},
                {"edited", 1700000100500},
                {"mine", true},
                {"reported", false}};
  // The junk goes in second place, which pushes the review by u1 to third. It must still come out
  // as rv1, because numbers are given to accepted entries and not to positions in the hub's list.
  reviews.insert(reviews.begin() + 1, "junk");
  // Several members are incomplete on purpose: "stars" has three of five counts and "ranks" has no
  // "top", so s4, s5 and rankTop must read 0. The rank "new" has no field of its own and must not
  // appear among the names.
  json book = {
      {"id", "b1"},
      {"avg", 4.254},
      {"count", 45},
      {"stars", {1, 2, 3}},
      {"opens", 300},
      {"week", 12},
      {"mine",
       {{"stars", 5}, {"text", std::string(500, 'x')}, {"time", 1700000000999}, {"edited", 1700000100500}}},
      {"reviews", reviews},
      {"ranks", {{"popular", 3}, {"new", 9}}},
      {"posts", 7},
      {"min", 5}};
  w.fake.server().on("GET", "/api/books/book", reply(200, book.dump()));
  auto [err, res] = w.ask("bkBook", {{"book", "b1"}});
  ASSERT_FALSE(err) << err.message();

  // The three mine fields stand between the star counts and the reviews, and are present only when
  // the hub sends a review of the player's own.
  std::vector<std::string> want = {"book", "avg",         "count",     "opens",    "week",    "posts",
                                   "min",  "rankPopular", "rankTop",   "s1",       "s2",      "s3",
                                   "s4",   "s5",          "mineStars", "mineText", "mineTime"};
  for (int i = 0; i < 30; ++i)
    for (const char* f : {"author", "name", "stars", "text", "time", "edited", "mine", "reported"})
      want.push_back("rv" + std::to_string(i) + "_" + f);
  // The review count comes after the reviews, since it is only settled once the skipping and the
  // limit have been applied.
  want.push_back("n");
  EXPECT_EQ(fieldNames(res), want);

  EXPECT_EQ(fieldValue(res, "book"), "b1");
  // The average has two decimals as text: 4.254 becomes 4.25, and a whole 4 further down becomes
  // 4.00.
  EXPECT_EQ(fieldValue(res, "avg"), "4.25");
  EXPECT_EQ(fieldValue(res, "rankPopular"), "3");
  EXPECT_EQ(fieldValue(res, "rankTop"), "0");
  EXPECT_EQ(fieldValue(res, "s3"), "3");
  EXPECT_EQ(fieldValue(res, "s4"), "0");
  EXPECT_EQ(fieldValue(res, "mineText"), std::string(500, 'x')) << "the player's own text is not cut";
  EXPECT_EQ(fieldValue(res, "mineTime"), "1700000100") << "the edit time, in seconds";
  // The ellipsis counts towards the cap. A name of 50 characters becomes 39 plus the ellipsis, 40
  // in all, and a text of 500 becomes 399 plus the ellipsis, 400 in all.
  EXPECT_EQ(fieldValue(res, "rv0_name"), std::string(39, 'n') + "…");
  EXPECT_EQ(fieldValue(res, "rv0_text"), std::string(399, 'x') + "…");
  EXPECT_EQ(fieldValue(res, "rv0_time"), "1700000000");
  EXPECT_EQ(fieldValue(res, "rv0_edited"), "1700000100");
  EXPECT_EQ(fieldValue(res, "rv0_mine"), "true");
  EXPECT_EQ(fieldValue(res, "rv0_reported"), "false");
  EXPECT_EQ(fieldValue(res, "rv1_author"), "u1") << "an entry that is no review takes no number";
  EXPECT_EQ(fieldValue(res, "rv1_time"), "1");
  EXPECT_EQ(fieldValue(res, "n"), "30");

  // Without a review of the player's own, and the answers of bkReview and bkReviewDelete too.
  w.fake.server().on("POST", "/api/books/review", reply(200, R"({"id":"b2","avg":4,"mine":null})"));
  auto [e2, r2] = w.ask("bkReview", {{"book", "b2"}, {"stars", "4"}});
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(fieldValue(r2, "avg"), "4.00");
  EXPECT_EQ(fieldValue(r2, "mineStars"), "<none>");
  EXPECT_EQ(fieldValue(r2, "n"), "0");
  w.fake.server().on("POST", "/api/books/review/delete", reply(200, R"({"id":"b2","avg":0.005})"));
  auto [e3, r3] = w.ask("bkReviewDelete", {{"book", "b2"}});
  ASSERT_FALSE(e3) << e3.message();
  EXPECT_EQ(fieldValue(r3, "book"), "b2");
  // Here "mine" is absent rather than null, with the same result: the 14 names from "book" to
  // "s5", then "n", make 15.
  EXPECT_EQ(fieldNames(r3).size(), 15u);
}

TEST(Books, PostsSkipInvalidIdsWithoutAGapAndTheThreadFollows) {
  Books w;
  // Builds a complete post with the given id. Its "parent" is not among the flat fields expected
  // below, and its time of 1500 milliseconds must come out as 1.
  auto post = [](const std::string& id) {
    return json{{"id", id},        {"book", "b1"},      {"parent", "p"},   {"author", "u1"}, {"name", "Ann"},
                {"text", "hello"}, {"time", 1500},      {"likes", 2},      {"liked", true},  {"replies", 1},
                {"mine", false},   {"reported", false}, {"deleted", false}};
  };
  // The middle id has capitals and is dropped, so the third post has to move up to p1 and the
  // count has to be 2.
  json posts = json::array({post("0123456789ab"), post("0123456789AB"), post("bbbbbbbbbbbb")});
  json replies = json::array();
  // Padding the number to 12 hex digits makes each reply id valid, so only the limit of 100 can
  // shorten these 120 replies.
  for (int i = 0; i < 120; ++i) replies.push_back(post(fmt::format("{:012x}", i)));
  // The thread gets an id that would be dropped from a list, and 700 characters of text, which
  // must become 599 plus the ellipsis.
  json thread = post("NOT-AN-ID");
  thread["text"] = std::string(700, 'y');
  w.fake.server().on(
      "GET", "/api/books/posts",
      reply(200, json{{"book", "b1"}, {"posts", posts}, {"thread", thread}, {"replies", replies}}.dump()));
  auto [err, res] = w.ask("bkPosts", {{"thread", "0123456789ab"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fieldValue(res, "book"), "b1");
  EXPECT_EQ(fieldValue(res, "n"), "2");
  EXPECT_EQ(fieldValue(res, "p1_id"), "bbbbbbbbbbbb");
  EXPECT_EQ(fieldValue(res, "p2_id"), "<none>");
  std::vector<std::string> p0;
  // Name and value are joined, so a single comparison checks the order, the names and the values
  // of the first post.
  for (const auto& f : res.fields)
    if (f.name.starts_with("p0_")) p0.push_back(f.name + "=" + f.value);
  EXPECT_EQ(p0, (std::vector<std::string>{"p0_id=0123456789ab", "p0_book=b1", "p0_author=u1", "p0_name=Ann",
                                          "p0_text=hello", "p0_time=1", "p0_likes=2", "p0_liked=true",
                                          "p0_replies=1", "p0_mine=false", "p0_reported=false",
                                          "p0_deleted=false"}));
  EXPECT_EQ(fieldValue(res, "t_id"), "NOT-AN-ID") << "the thread's id is not tested";
  EXPECT_EQ(fieldValue(res, "t_text"), std::string(599, 'y') + "…");
  EXPECT_EQ(fieldValue(res, "rn"), "100");
  // Replies are numbered from 0, so r99 is the hundredth and last one.
  EXPECT_EQ(fieldValue(res, "r99_id"), fmt::format("{:012x}", 99));
  EXPECT_EQ(fieldValue(res, "r100_id"), "<none>");

  // Without a thread there are no thread fields; a new post answers the same fields.
  w.fake.server().on("POST", "/api/books/post", reply(200, json{{"book", "b1"}, {"posts", posts}}.dump()));
  auto [e2, r2] = w.ask("bkPost", {{"book", "b1"}, {"text", "new"}});
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(fieldValue(r2, "n"), "2");
  EXPECT_EQ(fieldValue(r2, "t_id"), "<none>");
  // The reply count is missing altogether without a thread; it is not sent as 0.
  EXPECT_EQ(fieldValue(r2, "rn"), "<none>");
}

TEST(Books, ChartsStopAtTheirLimitsAndSkipInvalidBooks) {
  Books w;
  // Both lists are longer than their limits: 250 rated books for 200 places, and 25 valid popular
  // ones for 20.
  json rated = json::array(), pop = json::array();
  for (int i = 0; i < 250; ++i)
    rated.push_back({{"id", "r" + std::to_string(i)}, {"avg", 3.5}, {"count", i}, {"n", 1}});
  // The invalid id comes first, so p0 has to take number 0 and the skipped entry must not use up
  // one of the 20 places.
  pop.push_back({{"id", "bad id"}, {"avg", 5}});
  for (int i = 0; i < 25; ++i)
    pop.push_back({{"id", "p" + std::to_string(i)}, {"avg", 4.999}, {"count", 2}, {"n", 9}});
  w.fake.server().on(
      "GET", "/api/books/charts",
      reply(200, json{{"popular", pop}, {"rated", rated}, {"top", "none"}, {"min", 3}, {"days", 30}}.dump()));
  auto [err, res] = w.ask("bkCharts", {});
  ASSERT_FALSE(err) << err.message();
  // The names keep the order of the answer, so the first six and the last show that min and days
  // lead and the rated list closes.
  auto n = fieldNames(res);
  EXPECT_EQ(std::vector<std::string>(n.begin(), n.begin() + 6),
            (std::vector<std::string>{"min", "days", "pop0_id", "pop0_avg", "pop0_count", "pop0_n"}));
  EXPECT_EQ(fieldValue(res, "min"), "3");
  EXPECT_EQ(fieldValue(res, "days"), "30");
  EXPECT_EQ(fieldValue(res, "pop0_id"), "p0");
  EXPECT_EQ(fieldValue(res, "pop0_avg"), "5.00");
  EXPECT_EQ(fieldValue(res, "pop19_id"), "p19");
  EXPECT_EQ(fieldValue(res, "pop20_id"), "<none>");
  EXPECT_EQ(fieldValue(res, "pop_n"), "20");
  // "opened" and "disc" are absent from the hub's answer and "top" is a string instead of a list.
  // Each still reports a count of 0, so the phone can rely on the field being there.
  for (const char* empty : {"opened_n", "top_n", "disc_n"}) EXPECT_EQ(fieldValue(res, empty), "0") << empty;
  EXPECT_EQ(fieldValue(res, "rated199_id"), "r199");
  EXPECT_EQ(fieldValue(res, "rated199_count"), "199");
  EXPECT_EQ(fieldValue(res, "rated200_id"), "<none>");
  EXPECT_EQ(fieldValue(res, "rated_n"), "200");
  EXPECT_EQ(n.back(), "rated_n");
}

TEST(Books, OpenLikeAnswersIdentityAndBadAnswers) {
  Books w;
  // The hub's answer names no book, and the "bkLike" answer below names no post. The ids in the
  // results therefore come from the request.
  w.fake.server().on("POST", "/api/books/open", reply(200, R"({"counted":true,"opens":41,"week":5})"));
  auto [e1, open] = w.ask("bkOpen", {{"book", "b1"}});
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_EQ(fieldNames(open), (std::vector<std::string>{"book", "counted", "opens", "week"}));
  EXPECT_EQ(fieldValue(open, "book"), "b1");
  EXPECT_EQ(fieldValue(open, "counted"), "true");
  EXPECT_EQ(fieldValue(open, "opens"), "41");
  w.fake.server().on("POST", "/api/books/like", reply(200, R"({"likes":3,"liked":false})"));
  auto [e2, like] = w.ask("bkLike", {{"id", "0123456789ab"}, {"on", "false"}});
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(fieldNames(like), (std::vector<std::string>{"id", "likes", "liked"}));
  EXPECT_EQ(fieldValue(like, "id"), "0123456789ab");
  EXPECT_EQ(fieldValue(like, "likes"), "3");
  EXPECT_EQ(fieldValue(like, "liked"), "false");

  // Another player of the hosted game is asked with their own account.
  auto [e3, r3] = w.ask("bkOpen", {{"book", "b1"}, {"as", "bob"}, {"asName", "Bob"}});
  ASSERT_FALSE(e3) << e3.message();
  // A copy of the newest account, taken to compare its token with the one the call carried.
  auto bob = w.fake.accounts().back();
  EXPECT_EQ(bob.name, "Bob");
  // The call must carry Bob's token and not the host's, otherwise the hub would count the opening
  // for the wrong player.
  EXPECT_EQ(w.fake.to("/api/books/open").back().header("authorization"), "Bearer " + bob.token);
  EXPECT_EQ(w.ask("bkOpen", {{"book", "b1"}, {"as", "cy"}}).first.message(), "unknown player");

  // Answers of the wrong shape, and the hub's own errors.
  for (const char* bad : {R"([1])", R"("b1")", "{oops"}) {
    // The three bodies are a JSON array, a JSON string and text that does not parse. Status 200
    // alone is not enough: the body has to be an object.
    w.fake.server().on("GET", "/api/books/book", reply(200, bad));
    EXPECT_TRUE(w.ask("bkBook", {{"book", "b1"}}).first.message().starts_with("the server sent a bad answer"))
        << bad;
  }
  // With an error status, the hub's own "error" text reaches the phone unchanged.
  w.fake.server().on("POST", "/api/books/post/delete", reply(403, R"({"error":"not your post"})"));
  EXPECT_EQ(w.ask("bkPostDelete", {{"id", "0123456789ab"}}).first.message(), "not your post");
}

}  // namespace
}  // namespace tl
