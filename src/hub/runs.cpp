#include "hub/runs.h"

#include "hub/messages.h"
#include "hub/status.h"

namespace tl {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<IdRun>> m;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string canonKey(const std::string& key) { return key.empty() ? "host" : key; }

}  // namespace

std::shared_ptr<IdRun> runFor(const std::string& key0) {
  std::string key = canonKey(key0);
  auto& reg = registry();
  std::lock_guard<std::mutex> l(reg.mu);
  auto& slot = reg.m[key];
  if (!slot) {
    slot = std::make_shared<IdRun>();
    slot->key = key;
    loadMessages(*slot);
  }
  return slot;
}

std::vector<std::string> runKeys() {
  auto& reg = registry();
  std::lock_guard<std::mutex> l(reg.mu);
  std::vector<std::string> keys;
  for (auto& [k, r] : reg.m) keys.push_back(k);
  return keys;
}

void pokeRun(const std::string& key) {
  auto r = runFor(key);
  {
    std::lock_guard<std::mutex> l(r->mu);
    r->poked = true;
  }
  hub.wake.post();
}

void pokeOtherRuns(const std::string& key0) {
  std::string key = canonKey(key0);
  auto& reg = registry();
  std::lock_guard<std::mutex> l(reg.mu);
  for (auto& [k, r] : reg.m) {
    if (k == key) continue;
    std::lock_guard<std::mutex> rl(r->mu);
    r->poked = true;
  }
}

TimePoint lastUseOf(const std::string& key) {
  auto r = runFor(key);
  std::lock_guard<std::mutex> l(r->mu);
  return r->lastUse;
}

void touchRun(const std::string& key) {
  auto r = runFor(key);
  std::lock_guard<std::mutex> l(r->mu);
  r->lastUse = Clock::now();
  r->usedAt = SteadyClock::now();
}

void resetRuns() {
  auto& reg = registry();
  std::lock_guard<std::mutex> l(reg.mu);
  reg.m.clear();
}

}  // namespace tl
