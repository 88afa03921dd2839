// The identities' sync records and the pokes that hurry a sync.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/timefmt.h"
#include "core/wake.h"
#include "hub/records.h"
#include "hub/sync_answer.h"
#include "platform/clock.h"

namespace tl {

// The four cached post lists of an identity, pictures already resolved.
using FeedCache = FeedLists;

// One identity's sync record; lives as long as its Runs. Taken after the hub status lock is
// released (never together with it).
struct IdRun {
  // Held while the stored messages are first read (by runFor), so nobody uses the record before
  // they are in.
  Mutex loadMu TL_ACQUIRED_BEFORE(saveMu, mu);
  bool loaded TL_GUARDED_BY(loadMu) = false;
  Mutex saveMu TL_ACQUIRED_BEFORE(mu);  // one save of the message store at a time
  Mutex mu;
  std::string key;  // set once at creation
  std::filesystem::path store;  // the stored messages' file ("" = none), set once at creation
  std::map<std::string, hubMessage> msgs TL_GUARDED_BY(mu);  // direct messages by id
  int64_t lastMsg TL_GUARDED_BY(mu) = 0;                     // newest message time seen (Unix ms)
  // Raised whenever the store is emptied for another account: a sync that began before it
  // merges nothing.
  uint64_t msgGen TL_GUARDED_BY(mu) = 0;
  // The stored file could not be read nor put aside: it is never overwritten by this process.
  bool keepStore TL_GUARDED_BY(mu) = false;
  std::string account TL_GUARDED_BY(mu);  // hub account msgs belong to ("" = not known yet)
  int64_t rev TL_GUARDED_BY(mu) = 0;                         // poll revision at the last full sync
  // Intervals run on the steady clock, so a PC clock stepped back or forward never stalls them.
  SteadyTime syncAt TL_GUARDED_BY(mu){}, feedsAt TL_GUARDED_BY(mu){}, boardsAt TL_GUARDED_BY(mu){},
      pollAt TL_GUARDED_BY(mu){}, dealerAt TL_GUARDED_BY(mu){};
  TimePoint lastUse TL_GUARDED_BY(mu){};      // last phone request for this identity (shown)
  SteadyTime lastUseAt TL_GUARDED_BY(mu){};   // the same on the steady clock (the 15 minutes)
  std::string callsSig TL_GUARDED_BY(mu);     // signature of the last written call list
  std::string err TL_GUARDED_BY(mu);          // last sync error
  std::unique_ptr<FeedCache> feeds TL_GUARDED_BY(mu);             // none until a sync with feeds
  std::unique_ptr<std::vector<xBoard>> boards TL_GUARDED_BY(mu);  // none until one with boards
  bool poked TL_GUARDED_BY(mu) = false;
  int64_t seed TL_GUARDED_BY(mu) = 0;  // feed shuffle seed; 0 = none
};

// Every identity's sync record, created on first use with its stored messages.
class Runs {
 public:
  // wake: the sync loop's wake-up, posted by poke(); clock: times of lastUse; messagesDir: the
  // folder of the identities' message stores (none: messages are kept in memory only).
  Runs(Wake& wake, const TimeSource& clock, std::filesystem::path messagesDir = {})
      : wake_(wake), clock_(clock), messagesDir_(std::move(messagesDir)) {}
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  // The player's sync record ("" counts as "host"). A new one's stored messages are read outside
  // the map's lock: only callers for that same player wait for them.
  std::shared_ptr<IdRun> runFor(const std::string& key) TL_EXCLUDES(mu_);
  // Keys of every record.
  std::vector<std::string> keys() TL_EXCLUDES(mu_);
  // Asks the sync of this player key to run at its next tick.
  void poke(const std::string& key) TL_EXCLUDES(mu_);
  // Sets `poked` on the sync record of every player key other than this one.
  void pokeOthers(const std::string& key) TL_EXCLUDES(mu_);
  // The last phone request of this identity (creates its sync record).
  TimePoint lastUseOf(const std::string& key) TL_EXCLUDES(mu_);
  // Notes a phone request now: keeps the identity in the sync loop for the next 15 minutes.
  void touch(const std::string& key) TL_EXCLUDES(mu_);
  const TimeSource& clock() const { return clock_; }

 private:
  Mutex mu_ TL_ACQUIRED_BEFORE(IdRun::mu);  // pokeOthers marks the records under it
  std::map<std::string, std::shared_ptr<IdRun>> m_ TL_GUARDED_BY(mu_);
  Wake& wake_;
  const TimeSource& clock_;
  const std::filesystem::path messagesDir_;
};

}  // namespace tl
