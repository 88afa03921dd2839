/*
 * Hands out one shared sync record per player key, created and loaded on first request. The map's
 * lock covers finding or adding a record, and the record's own locks cover its contents, so a slow
 * load does not hold up other players.
 */
#include "hub/runs.h"

#include "hub/messages.h"

namespace tl {

namespace {

std::string canonKey(const std::string& key) { return key.empty() ? "host" : key; }

}  // namespace

std::shared_ptr<IdRun> Runs::runFor(const std::string& key0) {
  std::string key = canonKey(key0);
  std::shared_ptr<IdRun> run;
  {
    Lock l(mu_);
    auto& slot = m_[key];
    if (!slot) {
      slot = std::make_shared<IdRun>();
      slot->key = key;
      slot->store = messagesFile(messagesDir_, key);
    }
    run = slot;
  }
  // Taken on every call: a second caller waits here until the first has finished loading, then
  // skips the load.
  Lock loading(run->loadMu);
  if (!run->loaded) {
    loadMessages(*run);
    run->loaded = true;
  }
  return run;
}

std::vector<std::string> Runs::keys() {
  Lock l(mu_);
  std::vector<std::string> out;
  for (auto& [k, r] : m_) out.push_back(k);
  return out;
}

void Runs::poke(const std::string& key) {
  auto r = runFor(key);
  {
    Lock l(r->mu);
    r->poked = true;
  }
  // Posted after the flag is set, so the woken loop can see it.
  wake_.post();
}

void Runs::pokeOthers(const std::string& key0) {
  std::string key = canonKey(key0);
  Lock l(mu_);
  // Marks existing records only and does not post the wake-up.
  for (auto& [k, r] : m_) {
    if (k == key) continue;
    Lock rl(r->mu);
    r->poked = true;
  }
}

TimePoint Runs::lastUseOf(const std::string& key) {
  auto r = runFor(key);
  Lock l(r->mu);
  return r->lastUse;
}

void Runs::touch(const std::string& key) {
  auto r = runFor(key);
  Lock l(r->mu);
  r->lastUse = clock_.wallNow();
  r->lastUseAt = clock_.steadyNow();
}

}  // namespace tl
