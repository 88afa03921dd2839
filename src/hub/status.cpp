#include "hub/status.h"

namespace tl {

HubStatus hub;

bool hubFeature(std::string_view name) {
  std::lock_guard<std::mutex> l(hub.mu);
  if (hub.err || hub.lastSync == TimePoint{}) return false;
  auto it = hub.features.find(std::string(name));
  return it != hub.features.end() && it->second;
}

bool hubFeatureRaw(std::string_view name) {
  std::lock_guard<std::mutex> l(hub.mu);
  auto it = hub.features.find(std::string(name));
  return it != hub.features.end() && it->second;
}

}  // namespace tl
