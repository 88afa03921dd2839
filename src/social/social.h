// The phone's social requests on the hub: profiles, search, friends, posts, stories, calls,
// scores, reports and direct messages, each sent with the asking player's identity.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "hub/deps.h"
#include "hub/sync.h"
#include "hub/uploads.h"
#include "request/table.h"

namespace tl {


// Helpers of the hub links that write documents for the asking identity.
// Adds the named text members of a hub answer as answer fields; absent or null members add "",
// any other type is kErrBadAnswer.
Error addAnswerTexts(const json& ans, Response& res, std::initializer_list<std::string_view> keys);
// An answer that must be a JSON object: an empty body reads as an empty one.
Result<json> objectAnswer(json ans);
// The asking player's key: the request field `as`, "host" when empty.
std::string playerKey(const Request& req);
// The asking identity's folder and picture resolver (pictures are fetched for the host only).
Picker pickerFor(const HubDeps& deps, const RequestContext& ctx, const Request& req);
// Writes a document into the picker's folder (made when missing) and names it in the field `file`.
Error writeDocument(const Picker& pk, const std::string& name, const XmlElement& doc, Response& res);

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
