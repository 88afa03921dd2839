// What one tick of an identity is due to do, and what a handshake was made with: decisions of
// the sync loop as plain functions of times and settings.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "platform/clock.h"

namespace tl {

// Cadence of the loop.
inline constexpr std::chrono::seconds kHandshakeEvery{10};
inline constexpr std::chrono::seconds kPollEvery{4};
inline constexpr std::chrono::seconds kSyncEvery{30};
inline constexpr std::chrono::seconds kSyncOnRevAfter{5};
inline constexpr std::chrono::seconds kFeedsEvery{30};
inline constexpr std::chrono::seconds kFeedsOnRevAfter{10};
inline constexpr std::chrono::seconds kBoardsEvery{60};
inline constexpr std::chrono::seconds kDealerEvery{30};
inline constexpr std::chrono::minutes kActiveFor{15};

// True when `every` has passed since `at`; a default time is "never", so always due (the steady
// clock may count from the PC's start, minutes ago).
bool isDue(SteadyTime now, SteadyTime at, std::chrono::seconds every);

// The times of an identity's sync record that the decisions read.
struct RunTimes {
  SteadyTime pollAt{}, syncAt{}, feedsAt{}, boardsAt{}, dealerAt{};
  bool haveFeeds = false, haveBoards = false;
  int64_t rev = 0;  // revision at the last full sync
};

// A poll is due when poked or kPollEvery has passed since the last one.
bool pollDue(const RunTimes& t, bool poked, SteadyTime now);

struct SyncPlan {
  bool full = false;    // run a full sync
  bool feeds = false;   // ask it for the feeds
  bool boards = false;  // ask it for the leaderboards
  bool operator==(const SyncPlan&) const = default;
};

// After a poll that answered revision `rev`: a full sync when poked, when the revision changed
// and kSyncOnRevAfter has passed, or after kSyncEvery; feeds when poked, none cached, after
// kFeedsEvery, or the revision changed and kFeedsOnRevAfter has passed; boards when none cached
// or after kBoardsEvery.
SyncPlan planSync(const RunTimes& t, bool poked, int64_t rev, SteadyTime now);

// The dealer refresh is due when poked or kDealerEvery has passed since the last one.
bool dealerDue(const RunTimes& t, bool poked, SteadyTime now);

// Everything of the settings that the handshake sends or decides by: when a later copy differs,
// the handshake runs again.
struct HandshakeTerms {
  std::string hub;       // the normalised hub address
  std::string token, id, tokenFor;  // the host account and the (normalised) hub it belongs to
  std::string playerName, hubName, farmName;
  bool shareStats = false;
  bool operator==(const HandshakeTerms&) const = default;
};
HandshakeTerms handshakeTerms(const Config& c);

}  // namespace tl
