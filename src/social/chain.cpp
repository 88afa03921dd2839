#include "social/chain.h"

#include "core/numfmt.h"
#include "hub/identity.h"
#include "hub/runs.h"
#include "social/dealer.h"
#include "social/extras.h"
#include "social/moderation.h"
#include "social/social.h"

namespace tl {

void registerHubRequests(RequestTable& table, const HubDeps& deps) {
  // Every hub request names its identity: the host, or a player of a hosted game whose account
  // is made on first contact.
  table.setHubStep([&deps](const RequestContext& ctx, const Request& req) -> Result<RequestContext> {
    std::string key = req.get("as");
    if (key.empty()) key = "host";
    auto cc = identCfg(deps, ctx.cfg, key, req.get("asName"), req.get("asFarm"));
    if (!cc) return fail(cc.error());
    deps.runs.touch(key);
    RequestContext out = ctx;
    out.cfg = std::move(*cc);
    return out;
  });
  registerSocialRequests(table, deps);
  registerDealerRequests(table, deps);
  registerModerationRequests(table, deps);
  table.setAfterHub([&deps](const std::string& key, bool others) {
    deps.runs.poke(key);
    if (others) deps.runs.pokeOthers(key);
  });
  table.setHubHasAI([&deps] { return deps.status.feature("ai"); });
  table.setAI(AIProvider::Hub, [&deps](const RequestContext& ctx, const Request& req, Response& res) {
    auto r = askHubAILeft(deps, ctx.cfg, req);
    if (!r) return r.error();
    res.add("answer", r->answer);
    if (r->left >= 0) res.add("left", formatInt(r->left));
    return Error();
  });
}

}  // namespace tl
