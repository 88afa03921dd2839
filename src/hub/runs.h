// The registry of per-identity sync records and the pokes that hurry a sync.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "hub/records.h"
#include "hub/sync_answer.h"
#include "platform/clock.h"

namespace tl {

// The four cached post lists of an identity, pictures already resolved.
using FeedCache = FeedLists;

// One identity's sync record; lives as long as the process. Every field is guarded by mu.
struct IdRun {
  std::mutex mu;
  std::string key;
  std::map<std::string, hubMessage> msgs;  // direct messages by id
  int64_t lastMsg = 0;                     // newest message time seen (Unix ms)
  std::string account;                     // hub account msgs belong to ("" = not known yet)
  int64_t rev = 0;                         // poll revision at the last full sync
  // Intervals run on the steady clock, so a PC clock stepped back or forward never stalls them.
  SteadyTime syncAt{}, feedsAt{}, boardsAt{}, pollAt{}, dealerAt{};
  TimePoint lastUse{};   // last phone request for this identity (wall time, shown on the panel)
  SteadyTime usedAt{};   // the same moment on the steady clock (the 15-minute activity window)
  std::string callsSig;  // signature of the last written call list
  std::string err;       // last sync error
  std::unique_ptr<FeedCache> feeds;            // none until the first sync with feeds
  std::unique_ptr<std::vector<xBoard>> boards; // none until the first sync with boards
  bool poked = false;
  int64_t seed = 0;  // feed shuffle seed; 0 = none
};

// The player's sync record ("" counts as "host"), created on first use with its stored messages.
std::shared_ptr<IdRun> runFor(const std::string& key);
// Keys of every record in the registry.
std::vector<std::string> runKeys();
// Asks the sync of this player key to run at its next tick.
void pokeRun(const std::string& key);
// Sets `poked` on the sync record of every player key other than this one.
void pokeOtherRuns(const std::string& key);
// The last phone request of this identity (creates its sync record).
TimePoint lastUseOf(const std::string& key);
// Sets lastUse to now: keeps the identity in the sync loop for the next 15 minutes.
void touchRun(const std::string& key);
// Forgets every record (tests only).
void resetRuns();

}  // namespace tl
