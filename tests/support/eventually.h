// Waiting in tests for something another thread does.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace tl::test {

// Polls pred every 10 ms for up to `limit`; its last answer.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace tl::test
