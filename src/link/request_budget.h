// The bytes the program holds for phone requests it has taken but not yet answered. Each taken
// request holds its share until the last copy of it goes, so requests piling up behind a slow
// peer cannot take the memory without bound: past the cap, new ones are answered busy.
#pragma once
#include <cstddef>
#include <memory>

#include "base/mutex.h"

namespace tl {

// Bytes of requests taken and not yet answered, at most (64 MiB: sixteen of the largest).
inline constexpr size_t kMaxQueuedRequestBytes = 64ull << 20;

class RequestBudget {
 public:
  explicit RequestBudget(size_t cap = kMaxQueuedRequestBytes);
  // A hold on `bytes` of the budget, given back when its last copy goes; null when they do not
  // fit beside what is held now. A single request larger than the whole cap fits only alone.
  std::shared_ptr<const void> take(size_t bytes);
  size_t held();
  // Tests and benchmarks choose a smaller cap.
  void setCap(size_t cap);

 private:
  struct Count {
    Mutex mu;
    size_t held TL_GUARDED_BY(mu) = 0;
    size_t cap TL_GUARDED_BY(mu) = 0;
  };
  // Shared with the holds, which may outlive the budget.
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace tl
