// What the mod's status document shows of the hub connection. The hub client fills it from its
// status record; the bus is handed a function that reads it, so the bus needs nothing of the hub.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tl {

struct HubSummary {
  bool inSync = false;    // synced at least once, with no failure since
  std::string blocked;    // "banned" or "suspended" while the hub blocks the account, else ""
  // The rest is filled only while in sync.
  std::string name;                       // the hub's name ("" when it sent none)
  std::map<std::string, bool> features;   // gram, messages, boards, dealer, ...
  int64_t aiLeft = 0;
};

// Reads the hub summary as it is now.
using HubSummaryFn = std::function<HubSummary()>;

}  // namespace tl
