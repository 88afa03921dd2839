// The phone's app store: ratings, reviews, likes, reports, charts, new-version notices and
// install counts of the phone's own apps, kept on the hub. Each "store" kind chooses the asking
// player's identity, checks its app ids, calls the hub and flattens the JSON answer into
// numbered name/value fields, because the phone reads only flat fields.
#pragma once
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "core/json.h"
#include "hub/deps.h"
#include "request/documents.h"
#include "request/table.h"

namespace tl {

// Reviews passed on at most.
inline constexpr size_t kStoreMaxRevs = 30;
// Rows passed on at most in each chart.
inline constexpr size_t kStoreChartRows = 20;
// Ids and notice rows passed on or sent at most in the notify and installs lists.
inline constexpr size_t kStoreMaxList = 200;

// An app id: 1 to 48 letters, digits, "_", ".", ":" or "-".
bool isStoreAppID(std::string_view id);

// The fields of an app answer (a JSON object): counts, ranks, star counts, the player's own
// review (its time in milliseconds) and the first kStoreMaxRevs reviews (times in seconds).
void storeAppFields(const json& app, Response& res);
// The fields of a charts answer: min, then the valid rows of top, liked and inst (the hub's
// "installed"), at most kStoreChartRows each, numbered without gaps.
void storeChartsFields(const json& charts, Response& res);
// The fields of a notify answer: the player's valid app ids, whether notices go by mail, and the
// valid notice rows, each list at most kStoreMaxList.
void storeNotifyFields(const json& notify, Response& res);

// Serves one "store" kind with the identity of the request's `as` (a kind it does not know is
// answered with nothing).
Error handleStore(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res);

// Joins the app store kinds to the request table; they need a hub address. deps must outlive
// the table.
void registerStoreRequests(RequestTable& table, const HubDeps& deps);

}  // namespace tl
