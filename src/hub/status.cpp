#include "hub/status.h"

namespace tl {

bool HubStatus::feature(std::string_view name) {
  Lock l(mu);
  if (err || lastSync == TimePoint{}) return false;
  auto it = features.find(std::string(name));
  return it != features.end() && it->second;
}

bool HubStatus::featureRaw(std::string_view name) {
  Lock l(mu);
  auto it = features.find(std::string(name));
  return it != features.end() && it->second;
}

}  // namespace tl
