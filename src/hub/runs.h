// The registry of per-identity sync records and the pokes that hurry a sync.
#pragma once
#include <string>

namespace tl {

// Asks the sync of this player key to run at its next tick.
void pokeRun(const std::string& key);
// Sets `poked` on the sync record of every player key other than this one.
void pokeOtherRuns(const std::string& key);

}  // namespace tl
