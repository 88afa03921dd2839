#include "hub/sync_plan.h"

#include "hub/client.h"

namespace tl {

bool isDue(SteadyTime now, SteadyTime at, std::chrono::seconds every) {
  return at == SteadyTime{} || now - at >= every;
}

bool pollDue(const RunTimes& t, bool poked, SteadyTime now) { return poked || isDue(now, t.pollAt, kPollEvery); }

SyncPlan planSync(const RunTimes& t, bool poked, int64_t rev, SteadyTime now) {
  const bool changed = rev != t.rev;
  SyncPlan p;
  p.full = poked || (changed && isDue(now, t.syncAt, kSyncOnRevAfter)) || isDue(now, t.syncAt, kSyncEvery);
  p.feeds = poked || !t.haveFeeds || isDue(now, t.feedsAt, kFeedsEvery) ||
            (changed && isDue(now, t.feedsAt, kFeedsOnRevAfter));
  p.boards = !t.haveBoards || isDue(now, t.boardsAt, kBoardsEvery);
  return p;
}

bool dealerDue(const RunTimes& t, bool poked, SteadyTime now) { return poked || isDue(now, t.dealerAt, kDealerEvery); }

HandshakeTerms handshakeTerms(const Config& c) {
  HandshakeTerms t;
  t.hub = normHub(hubURL(c));
  t.token = c.hubToken;
  t.id = c.hubID;
  t.tokenFor = normHub(c.hubFor);
  t.playerName = c.playerName;
  t.hubName = c.hubName;
  t.farmName = c.farmName;
  t.shareStats = c.shareStats;
  return t;
}

}  // namespace tl
