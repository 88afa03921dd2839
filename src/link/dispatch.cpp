#include "link/dispatch.h"

#include <algorithm>
#include <array>

#include "ai/assistant.h"
#include "core/files.h"
#include "core/numfmt.h"
#include "core/state.h"
#include "core/text.h"
#include "core/xml.h"
#include "hub/chain.h"
#include "hub/client.h"
#include "hub/runs.h"
#include "hub/status.h"

namespace tl {

namespace {

namespace fs = std::filesystem;

template <size_t N>
bool oneOf(std::string_view k, const std::array<std::string_view, N>& kinds) {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

constexpr std::array<std::string_view, 10> kBookKinds = {"bkBook",    "bkLike",   "bkOpen",       "bkPost",
                                                         "bkPosts",   "bkCharts", "bkReport",     "bkReview",
                                                         "bkPostDelete", "bkReviewDelete"};
constexpr std::array<std::string_view, 10> kStoreKinds = {
    "storeApp",     "storeLike",     "storeNotify",       "storeReport",     "storeReview",
    "storeCharts",  "storeInstalls", "storeReviewDelete", "modStoreCatalog", "modStoreDownload"};
constexpr std::array<std::string_view, 6> kUpdaterKinds = {"modUpdateCheck",      "modUpdateStatus",
                                                           "modUpdateDownload",   "modUpdateResetTrust",
                                                           "storageInfo",         "storageClear"};
// Hub kinds after which only the asking player's own sync is hurried.
constexpr std::array<std::string_view, 3> kSelfPokeOnly = {"profile", "search", "hello"};

// The player key of a request: `as`, with the host for an empty one.
std::string playerKey(const Request& req) {
  std::string as = req.get("as");
  return as.empty() ? "host" : as;
}

Error askAny(const Config& cfg, const Request& req, const Handlers& h, Response& res) {
  const std::string as = req.get("as");
  const bool other = !as.empty() && as != "host";
  std::string answer;
  int64_t left = -1;
  Error err;

  auto viaHub = [&] {
    if (!h.askHubAILeft) return Error(kErrNoServerAI);
    auto r = h.askHubAILeft(cfg, req);
    if (!r) return r.error();
    answer = r->answer;
    left = r->left;
    return Error();
  };
  auto hubHasAI = [&] { return h.hubFeature && h.hubFeature("ai"); };

  if (req.get("mode") == "family") {
    if (!h.askFamilyAI) {
      err = errUnknown(req.kind);
    } else if (auto r = h.askFamilyAI(cfg, req)) {
      if (!r->via.empty()) res.add("via", r->via);
      answer = r->answer;
      left = r->left;
    } else {
      err = r.error();
    }
  } else if (other) {
    // The user's own key is never used for another player.
    err = hubHasAI() ? viaHub() : Error(kErrNoServerAI);
  } else if ((!cfg.aiOn || trimSpace(cfg.aiKey).empty()) && hubHasAI()) {
    err = viaHub();
  } else if (!h.askAI) {
    err = errUnknown(req.kind);
  } else if (auto r = h.askAI(cfg, req)) {
    answer = *r;
  } else {
    err = r.error();
  }

  res.add("answer", err ? std::string() : answer);
  if (!err && left >= 0) res.add("left", formatInt(left));
  if (!err) S.logf("AI answered a question from the phone");
  return err;
}

}  // namespace

const Handlers& defaultHandlers() {
  static const Handlers h = [] {
    Handlers d;
    d.askAI = askAI;
    d.askFamilyAI = askFamilyAI;
    d.askHubAILeft = askHubAILeft;
    d.hubFeature = hubFeature;
    d.handleHub = handleHub;
    d.pokeRun = pokeRun;
    d.pokeOtherRuns = pokeOtherRuns;
    // Books, the stores, the updater, films and the PC media bridge join here when they are built.
    return d;
  }();
  return h;
}

Response dispatch(const fs::path& dir, const fs::path& game, const Config& cfg, const Request& req,
                  const Handlers& h) {
  Response res;
  res.id = req.id;
  res.kind = req.kind;
  const std::string& kind = req.kind;
  const bool hasHub = !hubURL(cfg).empty();
  // A kind whose handler is not built is answered as a kind nobody serves.
  auto unserved = [&] { return hasHub ? errUnknown(kind) : Error(kErrNoHub); };

  Error err;
  bool hubChain = false;
  if (kind == "ai") {
    err = askAny(cfg, req, h, res);
  } else if (oneOf(kind, kBookKinds)) {
    err = !hasHub ? Error(kErrNoHub) : h.handleBooks ? h.handleBooks(res, cfg, req) : unserved();
  } else if (oneOf(kind, kStoreKinds)) {
    err = !hasHub ? Error(kErrNoHub) : h.handleStore ? h.handleStore(game, res, cfg, req) : unserved();
  } else if (oneOf(kind, kUpdaterKinds)) {
    err = h.handleUpdater ? h.handleUpdater(game, dir, res, cfg, req) : unserved();
  } else if (kind == "videoSearch") {
    if (!h.videoSearch) {
      err = unserved();
    } else {
      const std::string query = req.get("query");
      if (auto items = h.videoSearch(dir, query, cfg)) {
        res.items = std::move(*items);
        S.logf("video search {}: {} results", quoteGo(query), res.items.size());
      } else {
        err = items.error();
      }
    }
  } else if (kind == "videoGet") {
    if (!h.videoGet) {
      err = unserved();
    } else {
      auto [file, e] = h.videoGet(game, req.get("id"), req.get("title"), cfg);
      res.add("file", file);
      err = e;
    }
  } else if (kind == "pcMediaCmd") {
    err = h.pcMediaCommand ? h.pcMediaCommand(req) : unserved();
  } else if (!hasHub) {
    err = Error(kErrNoHub);
  } else if (!h.handleHub) {
    err = errUnknown(kind);
  } else {
    hubChain = true;
    err = h.handleHub(cfg, game, req, res);
  }

  if (hubChain && !err && !startsWith(kind, "bl")) {
    const std::string key = playerKey(req);
    if (h.pokeRun) h.pokeRun(key);
    if (!oneOf(kind, kSelfPokeOnly) && h.pokeOtherRuns) h.pokeOtherRuns(key);
  }

  res.ok = !err;
  if (err) {
    res.error = clip(err.message(), kMaxAnswerError);
    S.logf("{} failed: {}", kind, err.message());
  }
  return res;
}

void handle(const fs::path& dir, const fs::path& game, const Config& cfg, const Request& req, const Handlers& h) {
  Response res = dispatch(dir, game, cfg, req, h);
  ignore(writeXMLFile(dir / "inbox" / (req.id + ".xml"), res.toXML()));  // a lost answer is not retried
}

}  // namespace tl
