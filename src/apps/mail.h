// The phone's mail app: four request kinds bridged to the hub's mailbox of the asking player.
// Answers are packed into flat fields the mod splits without a parser: records separated by "^",
// values by "|", each value escaped with mailEsc.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "hub/deps.h"
#include "request/documents.h"
#include "request/table.h"

namespace tl {

// Tab, line feed, carriage return, "%", "^" and "|" become "%" and two upper-case hex digits;
// other control characters are dropped; everything else passes.
std::string mailEsc(std::string_view s);
// "1" or "0".
inline const char* mailBool(bool b) { return b ? "1" : "0"; }
// The 17-value record of one mail of the hub's sync answer (a JSON object).
std::string mailRecord(const json& mail);

// Whether kind is one of mailSend, mailSync, mailLookup and mailAct.
bool mailKind(std::string_view kind);
// Serves the mail kinds with the asking identity's settings (ctx.cfg); served is false for the
// rest.
std::pair<bool, Error> handleMail(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res);

// Joins the hub chain with the mail kinds.
void registerMailRequests(RequestTable& table, const HubDeps& deps);

}  // namespace tl
