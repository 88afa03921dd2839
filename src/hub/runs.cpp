#include "hub/runs.h"

namespace tl {

void pokeRun(const std::string& key) {}
void pokeOtherRuns(const std::string& key) {}

}  // namespace tl
