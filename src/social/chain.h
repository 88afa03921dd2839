// The hub chain of request kinds: the identity step, then every hub-backed handler in turn.
#pragma once
#include "hub/deps.h"
#include "request/table.h"

namespace tl {

// Joins the hub to the request table: the identity step of the hub chain, its first links, the
// pokes after a hub request and the hub's AI. deps must outlive the table.
void registerHubRequests(RequestTable& table, const HubDeps& deps);

}  // namespace tl
