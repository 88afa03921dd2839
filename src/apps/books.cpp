/*
 * Serves the book requests: opening, reviewing, liking, posting, reporting and reading charts,
 * each with one hub call made as the asking player. handleBooks resolves the player's settings,
 * checkRequest refuses malformed ids, and serve makes the call and flattens the JSON answer into
 * named response fields. Lists become numbered fields with a count beside them, and rows with a
 * bad id are skipped without using up a number. serve relies on the checks having run and does not
 * repeat them.
 */
#include "apps/books.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "core/numfmt.h"
#include "core/text.h"
#include "social/flat_fields.h"
#include "hub/identity.h"
#include "social/social.h"

namespace tl {

namespace {

// Registration goes through this list, so a new kind needs an entry here, a branch in serve and,
// if it carries an id, one in checkRequest. The array size must be raised with it.
constexpr std::array<std::string_view, 10> kBookKinds = {
    "bkBook",   "bkLike",   "bkOpen",   "bkPost",       "bkPosts",
    "bkCharts", "bkReport", "bkReview", "bkPostDelete", "bkReviewDelete"};

// A chart of the charts answer: its field name, its JSON member and the rows passed on at most.
struct Chart {
  // The name starts the response fields and the key finds the rows in the answer; they differ for
  // some charts, as "disc" is read from "discussed".
  std::string_view name, key;
  size_t limit;
};
constexpr std::array<Chart, 5> kCharts = {{{"pop", "popular", 20},
                                           {"opened", "opened", 20},
                                           {"top", "top", 20},
                                           {"disc", "discussed", 20},
                                           {"rated", "rated", 200}}};

// Limits handed to clip for a post's author name and text, so that a long answer from the hub
// cannot swell the response.
constexpr size_t kNameChars = 40;
constexpr size_t kPostChars = 600;

const Error kErrBadBook("bad book");
const Error kErrBadPost("bad post");
const Error kErrBadReport("bad report");

// Calls the hub and hands back its answer, which must be an object.
Result<json> bookCall(const HubDeps& deps, const Config& c, std::string_view method, const std::string& path,
                      const HubBody& body = {}) {
  // A failed call and an answer of the wrong shape both come back as an error, so callers can read
  // members without testing for an object again.
  json raw;
  if (auto err = deps.call(c, method, path, body, &raw)) return fail(err);
  return objectAnswer(std::move(raw));
}

// The checks of each kind, made before the identity is chosen so that a refused request calls
// nobody.
Error checkRequest(const Request& req) {
  const std::string& k = req.kind;
  const std::string book = req.get("book");
  // These four act on one book, so an empty id is refused as well.
  if (k == "bkBook" || k == "bkOpen" || k == "bkReview" || k == "bkReviewDelete")
    return isBookID(book) ? Error() : kErrBadBook;
  if (k == "bkLike" || k == "bkPostDelete") return isBookPostID(req.get("id")) ? Error() : kErrBadPost;
  // Only the kind of report is checked; the book and target go to the hub as given.
  if (k == "bkReport") {
    const std::string kind = req.get("kind");
    return kind == "review" || kind == "post" ? Error() : kErrBadReport;
  }
  // A thread takes precedence and book is then ignored. With neither given the request is valid
  // and means the posts of all books.
  if (k == "bkPosts") {
    if (!req.get("thread").empty()) return isBookPostID(req.get("thread")) ? Error() : kErrBadPost;
    return book.empty() || isBookID(book) ? Error() : kErrBadBook;
  }
  // A reply is judged by its parent's id alone, while a new post has to name a valid book.
  if (k == "bkPost") {
    if (!req.get("parent").empty()) return isBookPostID(req.get("parent")) ? Error() : kErrBadPost;
    return isBookID(book) ? Error() : kErrBadBook;
  }
  // Kinds without an id to check, such as bkCharts, end up here and pass.
  return {};
}

// Calls the hub and appends the fields of its answer with fields (a book or a posts answer).
Error fieldsAnswer(const HubDeps& deps, const Config& c, std::string_view method, const std::string& path,
                   const HubBody& body, void (*fields)(const json&, Response&), Response& res) {
  // The fields are added only after the call has succeeded, so an error leaves the response as it
  // was.
  auto ans = bookCall(deps, c, method, path, body);
  if (!ans) return ans.error();
  fields(*ans, res);
  return {};
}

Error serve(const HubDeps& deps, const Config& c, const Request& req, Response& res) {
  const std::string& k = req.kind;
  const std::string book = req.get("book");
  auto body = [](json j) { return HubBody::fromJSON(std::move(j)); };
  auto bookAnswer = [&](std::string_view method, const std::string& path, const HubBody& b) {
    return fieldsAnswer(deps, c, method, path, b, bkBookFields, res);
  };
  auto postsAnswer = [&](std::string_view method, const std::string& path, const HubBody& b) {
    return fieldsAnswer(deps, c, method, path, b, bkPostsFields, res);
  };
  if (k == "bkBook") return bookAnswer("GET", "/api/books/book?id=" + queryEscape(book), {});
  // The stars go to the hub as a number, and text that is not a number is sent as 0. No range is
  // checked here. The answer is the whole book again, so the page can be redrawn without a second
  // request.
  if (k == "bkReview")
    return bookAnswer(
        "POST", "/api/books/review",
        body({{"book", book}, {"stars", parseIntOr0(req.get("stars"))}, {"text", req.get("text")}}));
  if (k == "bkReviewDelete") return bookAnswer("POST", "/api/books/review/delete", body({{"book", book}}));
  if (k == "bkOpen") {
    auto ans = bookCall(deps, c, "POST", "/api/books/open", body({{"book", book}}));
    if (!ans) return ans.error();
    // The book id is echoed from the request, while the counts come from the hub's answer.
    res.add("book", book);
    res.add("counted", formatBool(jboolOr(*ans, "counted")));
    res.add("opens", intField(*ans, "opens"));
    res.add("week", intField(*ans, "week"));
    return {};
  }
  if (k == "bkLike") {
    // Both "true" and "1" mean a like; any other text, or none, takes the like back.
    const std::string on = req.get("on");
    auto ans = bookCall(deps, c, "POST", "/api/books/like",
                        body({{"id", req.get("id")}, {"on", on == "true" || on == "1"}}));
    if (!ans) return ans.error();
    res.add("id", req.get("id"));
    res.add("likes", intField(*ans, "likes"));
    res.add("liked", formatBool(jboolOr(*ans, "liked")));
    return {};
  }
  if (k == "bkCharts") {
    auto ans = bookCall(deps, c, "GET", "/api/books/charts");
    if (!ans) return ans.error();
    bkChartsFields(*ans, res);
    return {};
  }
  if (k == "bkReport")
    return deps.call(c, "POST", "/api/books/report",
                     body({{"kind", req.get("kind")},
                           {"book", book},
                           {"target", req.get("target")},
                           {"reason", req.get("reason")}}));
  if (k == "bkPosts") {
    // With thread empty and book "b1" the query is "book=b1"; with both empty it is "book=all".
    // Once a thread is given, book plays no part.
    const std::string thread = req.get("thread");
    const std::string query =
        thread.empty() ? "book=" + queryEscape(book.empty() ? "all" : book) : "thread=" + queryEscape(thread);
    return postsAnswer("GET", "/api/books/posts?" + query, {});
  }
  if (k == "bkPost")
    return postsAnswer("POST", "/api/books/post",
                       body({{"book", book}, {"text", req.get("text")}, {"parent", req.get("parent")}}));
  if (k == "bkPostDelete")
    return deps.call(c, "POST", "/api/books/post/delete", body({{"id", req.get("id")}}));
  // None of the kinds in kBookKinds gets this far. A kind added there without a branch above would
  // answer success with no fields.
  return {};
}

}  // namespace

// Accepts 1 to 48 characters, either case, plus underscore, dot and hyphen. The ranges are spelled
// out so that the result does not depend on the locale.
bool isBookID(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
           ch == '.' || ch == '-';
  });
}

// Post ids are stricter than book ids: exactly 12 characters, digits and lower-case a to f only.
bool isBookPostID(std::string_view id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

void bkBookFields(const json& b, Response& res) {
  res.add("book", jstrOr(b, "id"));
  res.add("avg", twoDecimalsField(b, "avg"));
  for (const char* k : {"count", "opens", "week", "posts", "min"}) res.add(k, intField(b, k));
  // Without a ranks object both ranks are still sent, as "0", so the reader finds the fields in
  // either case.
  const json* ranks = objectMember(b, "ranks");
  res.add("rankPopular", ranks ? intField(*ranks, "popular") : "0");
  res.add("rankTop", ranks ? intField(*ranks, "top") : "0");
  starFields(b, res);
  // The three mine fields appear only when the answer holds the player's own review; their absence
  // is how the reader can tell there is none.
  if (const json* mine = objectMember(b, "mine")) {
    res.add("mineStars", intField(*mine, "stars"));
    res.add("mineText", jstrOr(*mine, "text"));
    // Shows the later of writing and editing: a review of time 1000 edited at 1500 gives 1500.
    res.add("mineTime", secondsText(std::max(jintOr(*mine, "time"), jintOr(*mine, "edited"))));
  }
  // The count can be added only after the rows, because it is the number reviewFields returns and
  // not the length of the hub's list.
  const size_t n = reviewFields(arrayMember(b, "reviews"), kBookReviews, res);
  res.add("n", std::to_string(n));
}

// The prefix keeps several posts apart in one flat response: "p0_" gives "p0_id" and "p0_text",
// and "t_" marks the post that heads a thread.
void bkPostFields(const json& p, std::string_view prefix, Response& res) {
  const std::string pre(prefix);
  res.add(pre + "id", jstrOr(p, "id"));
  res.add(pre + "book", jstrOr(p, "book"));
  res.add(pre + "author", jstrOr(p, "author"));
  res.add(pre + "name", clip(jstrOr(p, "name"), kNameChars));
  res.add(pre + "text", clip(jstrOr(p, "text"), kPostChars));
  res.add(pre + "time", secondsText(jintOr(p, "time")));
  res.add(pre + "likes", intField(p, "likes"));
  res.add(pre + "liked", formatBool(jboolOr(p, "liked")));
  res.add(pre + "replies", intField(p, "replies"));
  res.add(pre + "mine", formatBool(jboolOr(p, "mine")));
  res.add(pre + "reported", formatBool(jboolOr(p, "reported")));
  res.add(pre + "deleted", formatBool(jboolOr(p, "deleted")));
}

namespace {

// The posts of list with valid ids, at most limit, numbered from 0 with the prefix form; their
// number.
size_t validPosts(const json& list, std::string_view form, size_t limit, Response& res) {
  // Counts the posts written, not those looked at. If the second of three has a bad id, the others
  // become p0_ and p1_ and the result is 2, so the reader can loop from 0 without gaps.
  size_t n = 0;
  for (const json& p : list) {
    if (n == limit) break;
    if (!p.is_object() || !isBookPostID(jstrOr(p, "id"))) continue;
    // The form arrives as a parameter, so fmt cannot check it at compile time; it has to hold
    // exactly one placeholder for the number.
    bkPostFields(p, fmt::format(fmt::runtime(form), n), res);
    ++n;
  }
  return n;
}

}  // namespace

void bkPostsFields(const json& a, Response& res) {
  res.add("book", jstrOr(a, "book"));
  // validPosts runs while the argument is being built, so the numbered posts are in the response
  // before "n" is.
  res.add("n", std::to_string(validPosts(arrayMember(a, "posts"), "p{}_", kBookPosts, res)));
  // Only an answer about a thread has this member; otherwise neither the t_ fields nor "rn" are
  // sent.
  if (const json* thread = objectMember(a, "thread")) {
    bkPostFields(*thread, "t_", res);
    res.add("rn", std::to_string(validPosts(arrayMember(a, "replies"), "r{}_", kBookReplies, res)));
  }
}

void bkChartsFields(const json& a, Response& res) {
  res.add("min", intField(a, "min"));
  res.add("days", intField(a, "days"));
  for (const Chart& chart : kCharts) {
    // Numbering restarts with each chart; the limit counts accepted rows, so a skipped row does
    // not cost a place.
    size_t n = 0;
    for (const json& row : arrayMember(a, chart.key)) {
      if (n == chart.limit) break;
      if (!row.is_object() || !isBookID(jstrOr(row, "id"))) continue;
      const std::string p = fmt::format("{}{}_", chart.name, n);
      res.add(p + "id", jstrOr(row, "id"));
      res.add(p + "avg", twoDecimalsField(row, "avg"));
      res.add(p + "count", intField(row, "count"));
      // This is the row's own number from the hub: "pop0_n" belongs to the first row, while
      // "pop_n" below is how many rows the chart has.
      res.add(p + "n", intField(row, "n"));
      ++n;
    }
    // Sent even for an empty or absent chart, as "0".
    res.add(fmt::format("{}_n", chart.name), std::to_string(n));
  }
}

Error handleBooks(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  // The player first, as for every hub app: a new player of the hosted game may be registered
  // even when the request is then refused before its own call.
  auto c = identCfg(deps, ctx.cfg, playerKey(req), req.get("asName"), req.get("asFarm"));
  if (!c) return c.error();
  if (auto err = checkRequest(req)) return err;
  // Uses the settings identCfg returned, not ctx.cfg, so the hub sees the asking player.
  return serve(deps, *c, req, res);
}

void registerBookRequests(RequestTable& table, const HubDeps& deps) {
  // Every kind shares one handler, which tells them apart by req.kind. It holds deps by reference,
  // so deps must outlive the table.
  for (std::string_view kind : kBookKinds)
    table.add(
        std::string(kind),
        [&deps](const RequestContext& ctx, const Request& req, Response& res) {
          return handleBooks(deps, ctx, req, res);
        },
        NeedsHub::Yes);
}

}  // namespace tl
