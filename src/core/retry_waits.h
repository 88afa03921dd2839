// Doubling waits for work that keeps failing, one record per key (the downloads of one video,
// say): after a failure the key waits `first`, and every further failure doubles the wait up to
// `most`. It holds no lock of its own: the owner's lock guards it.
#pragma once
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace tl {

class RetryWaits {
 public:
  RetryWaits(std::chrono::milliseconds first, std::chrono::milliseconds most) : first_(first), most_(most) {}

  // Whether the key may be tried at now: it has no failure on record, or its wait is over.
  bool due(std::string_view key, SteadyTime now) const;
  // Records a failure at now and starts the key's next wait. True when it is the key's first
  // failure on record (the one worth telling the player about).
  bool failed(const std::string& key, SteadyTime now);
  // Forgets a key: it succeeded, or is no longer wanted.
  void forget(std::string_view key);
  // Forgets every key not in keep.
  void keepOnly(const std::set<std::string>& keep);
  // Forgets the keys whose wait ended more than `most` ago: nobody asked for them since, so they
  // are gone from wherever they were offered, and the record stays small.
  void forgetIdle(SteadyTime now);
  size_t size() const { return keys_.size(); }

 private:
  struct Record {
    SteadyTime next{};
    std::chrono::milliseconds wait{0};
  };
  std::chrono::milliseconds first_, most_;
  std::map<std::string, Record, std::less<>> keys_;
};

}  // namespace tl
