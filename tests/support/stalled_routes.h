// Routes of a fake server that answer only after a stall, as a peer that hangs does: each request
// is held until the stall has passed since it arrived, or until the test releases them all.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "support/fake_server.h"

namespace tl::test {

class StalledRoutes {
 public:
  explicit StalledRoutes(std::chrono::milliseconds stall);
  // Releases every request still held.
  ~StalledRoutes();
  StalledRoutes(const StalledRoutes&) = delete;
  StalledRoutes& operator=(const StalledRoutes&) = delete;

  // Answers method + path on srv with r, after the stall.
  void add(FakeServer& srv, const std::string& method, const std::string& path, Reply r);
  // Requests held now, and requests answered so far.
  int held() const;
  int answered() const;
  // Waits until at least n requests are held at once; false when the deadline passed first.
  bool waitHeld(int n, std::chrono::milliseconds deadline) const;
  // Lets every held request, and every later one, through at once.
  void release();

 private:
  struct State;
  std::shared_ptr<State> s_;  // shared with the server's handlers, which may outlive this
};

}  // namespace tl::test
