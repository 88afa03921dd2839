#include "link/dispatch.h"

#include <algorithm>
#include <array>

#include "core/files.h"
#include "core/own_files.h"
#include "core/text.h"
#include "core/xml.h"

namespace tl {

namespace {

namespace fs = std::filesystem;

template <size_t N>
bool oneOf(std::string_view k, const std::array<std::string_view, N>& kinds) {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

// Hub kinds after which only the asking player's own sync is hurried.
constexpr std::array<std::string_view, 3> kSelfPokeOnly = {"profile", "search", "hello"};

// The player key of a request: `as`, with the host for an empty one.
std::string playerKey(const Request& req) {
  std::string as = req.get("as");
  return as.empty() ? "host" : as;
}

// The named field of a provider's answer, or "".
std::string fieldOf(const Response& r, std::string_view name) {
  for (const auto& f : r.fields)
    if (f.name == name) return f.value;
  return {};
}

bool hasField(const Response& r, std::string_view name) {
  return std::any_of(r.fields.begin(), r.fields.end(), [&](const Field& f) { return f.name == name; });
}

// One provider's answer, with at most kMaxAICalls questions in flight.
Error askProvider(const DispatchDeps& d, AIProvider p, const RequestContext& ctx, const Request& req, Response& got) {
  const RequestHandler* h = d.table.ai(p);
  if (!h) return p == AIProvider::Hub ? Error(kErrNoServerAI) : errUnknown(req.kind);
  SemaphoreTurn turn(d.aiGate);
  return (*h)(ctx, req, got);
}

Error askAny(const DispatchDeps& d, const RequestContext& ctx, const Request& req, Response& res) {
  const Config& cfg = ctx.cfg;
  const std::string as = req.get("as");
  const bool other = !as.empty() && as != "host";
  Response got;
  Error err;

  if (req.get("mode") == "family") {
    err = askProvider(d, AIProvider::Family, ctx, req, got);
  } else if (other) {
    // The user's own key is never used for another player.
    err = d.table.hubHasAI() ? askProvider(d, AIProvider::Hub, ctx, req, got) : Error(kErrNoServerAI);
  } else if ((!cfg.aiOn || trimSpace(cfg.aiKey).empty()) && d.table.hubHasAI()) {
    err = askProvider(d, AIProvider::Hub, ctx, req, got);
  } else {
    err = askProvider(d, AIProvider::Own, ctx, req, got);
  }

  if (!err && hasField(got, "via")) res.add("via", fieldOf(got, "via"));
  res.add("answer", err ? std::string() : fieldOf(got, "answer"));
  if (!err && hasField(got, "left")) res.add("left", fieldOf(got, "left"));
  if (!err) d.state.logf("AI answered a question from the phone");
  return err;
}

}  // namespace

Lane laneFor(const RequestTable& table, const RequestContext& ctx, const Request& req) {
  if (req.kind == "ai") return Lane::AI;
  const bool hasHub = !hubURL(ctx.cfg).empty();
  const RequestTable::Entry* e = table.find(req.kind);
  if (!e) return hasHub ? Lane::Hub : Lane::Local;
  return e->needsHub == NeedsHub::Yes && !hasHub ? Lane::Local : e->lane;
}

Response dispatch(const DispatchDeps& d, const RequestContext& ctx, const Request& req) {
  Response res;
  res.id = req.id;
  res.kind = req.kind;
  const std::string& kind = req.kind;
  const bool hasHub = !hubURL(ctx.cfg).empty();

  Error err;
  bool hubChain = false;
  if (kind == "ai") {
    err = askAny(d, ctx, req, res);
  } else if (const auto* e = d.table.find(kind)) {
    if (e->needsHub == NeedsHub::Yes && !hasHub) {
      err = Error(kErrNoHub);
    } else {
      err = e->handle(ctx, req, res);
      if (!err && kind == "videoSearch") d.state.logf("video search {}: {} results", quoteGo(req.get("query")), res.items.size());
    }
  } else if (!hasHub) {
    err = Error(kErrNoHub);
  } else {
    hubChain = true;
    err = d.table.runHubChain(ctx, req, res);
  }

  if (hubChain && !err && !startsWith(kind, "bl")) d.table.afterHub(playerKey(req), !oneOf(kind, kSelfPokeOnly));

  res.ok = !err;
  if (err) {
    res.error = clip(err.message(), kMaxAnswerError);
    d.state.logf("{} failed: {}", kind, err.message());
  }
  return res;
}

void handle(const DispatchDeps& d, const RequestContext& ctx, const Request& req) {
  Response res = dispatch(d, ctx, req);
  // Answers carry mail, messages and profiles: owner-only.
  ignore(writePrivateXMLFile(ctx.dir / "inbox" / (req.id + ".xml"), res.toXML(), WriteKind::Replaced));  // a lost answer is not retried
}

void answerWith(const RequestContext& ctx, const Request& req, const Error& err) {
  Response res;
  res.id = req.id;
  res.kind = req.kind;
  res.ok = false;
  res.error = clip(err.message(), kMaxAnswerError);
  ignore(writePrivateXMLFile(ctx.dir / "inbox" / (req.id + ".xml"), res.toXML(), WriteKind::Replaced));  // as handle: not retried
}

}  // namespace tl
