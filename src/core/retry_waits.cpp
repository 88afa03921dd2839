#include "core/retry_waits.h"

#include <algorithm>

namespace tl {

bool RetryWaits::due(std::string_view key, SteadyTime now) const {
  auto it = keys_.find(key);
  return it == keys_.end() || now >= it->second.next;
}

bool RetryWaits::failed(const std::string& key, SteadyTime now) {
  auto [it, fresh] = keys_.try_emplace(key);
  Record& r = it->second;
  r.wait = fresh ? first_ : std::min(r.wait * 2, most_);
  r.next = now + r.wait;
  return fresh;
}

void RetryWaits::forget(std::string_view key) {
  auto it = keys_.find(key);
  if (it != keys_.end()) keys_.erase(it);
}

void RetryWaits::keepOnly(const std::set<std::string>& keep) {
  std::erase_if(keys_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

void RetryWaits::forgetIdle(SteadyTime now) {
  std::erase_if(keys_, [&](const auto& kv) { return now - kv.second.next > most_; });
}

}  // namespace tl
