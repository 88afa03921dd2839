// The hub status record, read by the bus, the panel and the dispatcher.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/json.h"
#include "base/mutex.h"
#include "core/state.h"
#include "core/timefmt.h"
#include "core/wake.h"
#include "platform/clock.h"
#include "request/hub_summary.h"

namespace tl {

// Its lock may be held while the State lock is taken, never the other way round, and is never
// taken while an identity's lock is held.
struct HubStatus {
  Mutex mu TL_ACQUIRED_BEFORE(State::mu);
  json info TL_GUARDED_BY(mu) = json::object();           // last answer of /api/info
  std::map<std::string, bool> features TL_GUARDED_BY(mu);  // gram, messages, boards, dealer, ...
  Error err TL_GUARDED_BY(mu);  // last failed handshake or host poll; none while all is well
  TimePoint lastSync TL_GUARDED_BY(mu){};                  // end of the host's last full sync
  Wake wake;                                               // wakes the sync loop at once
  int64_t aiLeft TL_GUARDED_BY(mu) = 0;
  std::string nameErr TL_GUARDED_BY(mu);
  std::deque<SteadyTime> registrations TL_GUARDED_BY(mu);  // recent registrations of other players

  // features[name], but false while err is set or no sync has succeeded yet.
  bool feature(std::string_view name) TL_EXCLUDES(mu);
  // features[name] regardless of the sync state.
  bool featureRaw(std::string_view name) TL_EXCLUDES(mu);
  // What status.xml shows of the connection.
  HubSummary summary() TL_EXCLUDES(mu);
};

}  // namespace tl
