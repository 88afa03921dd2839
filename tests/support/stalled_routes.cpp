#include "support/stalled_routes.h"

#include <condition_variable>
#include <mutex>

namespace tl::test {

struct StalledRoutes::State {
  std::chrono::milliseconds stall;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool released = false;
  int held = 0, answered = 0;
};

StalledRoutes::StalledRoutes(std::chrono::milliseconds stall) : s_(std::make_shared<State>()) { s_->stall = stall; }

StalledRoutes::~StalledRoutes() { release(); }

void StalledRoutes::add(FakeServer& srv, const std::string& method, const std::string& path, Reply r) {
  srv.on(method, path, [s = s_, r](const Received&) {
    std::unique_lock l(s->mu);
    ++s->held;
    s->cv.notify_all();
    s->cv.wait_for(l, s->stall, [&] { return s->released; });
    --s->held;
    ++s->answered;
    s->cv.notify_all();
    return r;
  });
}

int StalledRoutes::held() const {
  std::lock_guard l(s_->mu);
  return s_->held;
}

int StalledRoutes::answered() const {
  std::lock_guard l(s_->mu);
  return s_->answered;
}

bool StalledRoutes::waitHeld(int n, std::chrono::milliseconds deadline) const {
  std::unique_lock l(s_->mu);
  return s_->cv.wait_for(l, deadline, [&] { return s_->held >= n; });
}

void StalledRoutes::release() {
  {
    std::lock_guard l(s_->mu);
    s_->released = true;
  }
  s_->cv.notify_all();
}

}  // namespace tl::test
