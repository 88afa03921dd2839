#include "link/request_budget.h"

namespace tl {

namespace {

// Gives its bytes back to the count when the last copy of the request that holds it goes.
template <class Count>
class Hold {
 public:
  Hold(std::shared_ptr<Count> count, size_t bytes) : count_(std::move(count)), bytes_(bytes) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    Count& c = *count_;
    Lock l(c.mu);
    c.held -= bytes_;
  }

 private:
  std::shared_ptr<Count> count_;
  size_t bytes_;
};

}  // namespace

RequestBudget::RequestBudget(size_t cap) { setCap(cap); }

std::shared_ptr<const void> RequestBudget::take(size_t bytes) {
  {
    Count& c = *count_;
    Lock l(c.mu);
    if (c.held > 0 && c.held + bytes > c.cap) return nullptr;
    c.held += bytes;
  }
  return std::make_shared<const Hold<Count>>(count_, bytes);
}

size_t RequestBudget::held() {
  Count& c = *count_;
  Lock l(c.mu);
  return c.held;
}

void RequestBudget::setCap(size_t cap) {
  Count& c = *count_;
  Lock l(c.mu);
  c.cap = cap;
}

}  // namespace tl
