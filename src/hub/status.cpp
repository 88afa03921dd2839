#include "hub/status.h"

namespace tl {

bool HubStatus::feature(std::string_view name) {
  Lock l(mu);
  if (err || lastSync == TimePoint{}) return false;
  auto it = features.find(std::string(name));
  return it != features.end() && it->second;
}

HubSummary HubStatus::summary() {
  Lock l(mu);
  HubSummary s;
  s.inSync = !err && lastSync != TimePoint{};
  if (err.is(ErrKind::Banned))
    s.blocked = "banned";
  else if (err.is(ErrKind::Suspended))
    s.blocked = "suspended";
  if (!s.inSync) return s;
  if (info.is_object()) {
    auto it = info.find("name");
    if (it != info.end() && it->is_string()) s.name = it->get<std::string>();
  }
  s.features = features;
  s.aiLeft = aiLeft;
  return s;
}

bool HubStatus::featureRaw(std::string_view name) {
  Lock l(mu);
  auto it = features.find(std::string(name));
  return it != features.end() && it->second;
}

}  // namespace tl
