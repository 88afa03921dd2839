// The phone's book club: ratings, reviews, likes, discussion threads and charts of the books the
// mod carries, kept on the hub. Each "bk" kind checks its ids, calls the hub with the asking
// player's identity and flattens the JSON answer into numbered name/value fields, because the
// phone reads only flat fields.
#pragma once
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "core/json.h"
#include "hub/deps.h"
#include "request/documents.h"
#include "request/table.h"

namespace tl {

// Reviews, posts and replies passed on at most.
inline constexpr size_t kBookReviews = 30;
inline constexpr size_t kBookPosts = 40;
inline constexpr size_t kBookReplies = 100;

// A book id: 1 to 48 letters, digits, "_", "." or "-".
bool isBookID(std::string_view id);
// A post id: 12 lower-case hex digits.
bool isBookPostID(std::string_view id);

// The fields of a book answer (a JSON object): counts, ranks, star counts, the player's own
// review and the first kBookReviews reviews.
void bkBookFields(const json& book, Response& res);
// The fields of one post, each name starting with prefix.
void bkPostFields(const json& post, std::string_view prefix, Response& res);
// The fields of a posts answer: its valid posts ("p%d_"), and with a thread "t_" and its valid
// replies ("r%d_").
void bkPostsFields(const json& posts, Response& res);
// The fields of a charts answer: min, days and the rows of each chart up to its limit.
void bkChartsFields(const json& charts, Response& res);

// Serves one "bk" kind with the identity of the request's `as` (a kind it does not know is
// answered with nothing).
Error handleBooks(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res);

// Joins the book kinds to the request table; they need a hub address. deps must outlive the table.
void registerBookRequests(RequestTable& table, const HubDeps& deps);

}  // namespace tl
