#include "request/table.h"

#include "core/text.h"

namespace tl {

Error errUnknown(const std::string& kind) { return Error("unknown request " + quoteGo(kind)); }

void RequestTable::add(std::string kind, RequestHandler h, NeedsHub needsHub, Lane lane) {
  kinds_[std::move(kind)] = Entry{std::move(h), needsHub, lane};
}

Lane RequestTable::laneOf(std::string_view kind) const {
  const Entry* e = find(kind);
  return e ? e->lane : Lane::Hub;
}

const RequestTable::Entry* RequestTable::find(std::string_view kind) const {
  auto it = kinds_.find(kind);
  return it == kinds_.end() ? nullptr : &it->second;
}

Error RequestTable::runHubChain(const RequestContext& ctx, const Request& req, Response& res) const {
  std::optional<RequestContext> stepped;
  if (hubStep_) {
    auto r = hubStep_(ctx, req);
    if (!r) return r.error();
    stepped = std::move(*r);
  }
  const RequestContext& c = stepped ? *stepped : ctx;
  for (const auto& link : links_)
    if (link.takes && link.takes(req.kind)) return link.handle(c, req, res);
  return errUnknown(req.kind);
}

const RequestHandler* RequestTable::ai(AIProvider p) const {
  auto it = ai_.find(p);
  return it == ai_.end() || !it->second ? nullptr : &it->second;
}

}  // namespace tl
