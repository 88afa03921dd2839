// The process-wide hub status record `hub`, read by the bus, the panel and the dispatcher.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "core/wake.h"

namespace tl {

struct HubStatus {
  std::mutex mu;
  json info = json::object();           // last answer of /api/info
  std::map<std::string, bool> features;  // gram, messages, boards, dealer, book, stories, calls, games, ai, weather
  Error err;                             // last failed handshake or host poll; none while all is well
  TimePoint lastSync{};                  // end of the host's last successful full sync
  Wake wake;                             // wakes the sync loop at once
  int64_t aiLeft = 0;
  std::string nameErr;
};

extern HubStatus hub;

// features[name], but false while err is set or no sync has succeeded yet.
bool hubFeature(std::string_view name);
// features[name] regardless of the sync state.
bool hubFeatureRaw(std::string_view name);

}  // namespace tl
