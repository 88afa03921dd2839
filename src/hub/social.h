// The phone's social requests on the hub: profiles, search, friends, posts, stories, calls,
// scores, reports and direct messages, each sent with the asking player's identity.
#pragma once
#include <string_view>
#include <utility>

#include "core/error.h"
#include "hub/deps.h"
#include "hub/uploads.h"
#include "request/table.h"

namespace tl {

inline constexpr const char* kErrBadAnswer = "the server sent a bad answer";

// Whether handleHub serves the kind.
bool socialKind(std::string_view kind);
// Serves one social kind. ctx.cfg is the asking identity's settings copy (the hub step of the
// chain made it); documents go to that identity's folder, and only the host fetches or sends
// pictures.
Error handleHub(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res);
// The message-photo link of the chain: serves msgPhoto (first = true) and passes every other kind
// back untouched (first = false). pic takes the picture the request names.
std::pair<bool, Error> handleMsgPhoto(const HubDeps& deps, const RequestContext& ctx, const PictureTaker& pic,
                                      const Request& req, Response& res);

// Joins handleHub and the message-photo link to the hub chain. deps must outlive the table.
void registerSocialRequests(RequestTable& table, const HubDeps& deps);

}  // namespace tl
