// Pages and groups of the phone's social app, plus pokes, the profile's about section and a
// freshly shuffled feed: the bus kinds become hub calls, and the pages and groups the phone shows
// become documents in the asking identity's folder.
#pragma once
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "hub/deps.h"
#include "request/table.h"

namespace tl {

// Members of a group whose avatars are fetched, in the hub's order.
inline constexpr size_t kGroupAvatars = 60;

// Whether handleSocial4 serves the kind.
bool pagesKind(std::string_view kind);
// Serves one kind of pagesKind. ctx.cfg is the asking identity's settings copy (the hub step of
// the chain made it); only the host fetches or sends pictures.
Error handleSocial4(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res);

// Joins handleSocial4 to the hub chain. deps must outlive the table.
void registerPagesRequests(RequestTable& table, const HubDeps& deps);

}  // namespace tl
