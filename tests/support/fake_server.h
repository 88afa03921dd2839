// A scripted HTTP server on 127.0.0.1 with a free port, for tests that stand in for outside
// services. Routes answer with fixed replies or handlers; every request received is logged.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tl::test {

struct Received {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query text, without '?'
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before answering
};

class FakeServer {
 public:
  FakeServer();  // starts listening at once
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Answers method + path (exact path, query ignored) with a reply; later calls replace earlier.
  void on(const std::string& method, const std::string& path, Reply r);
  void on(const std::string& method, const std::string& path, std::function<Reply(const Received&)> h);
  // Answers any path starting with prefix.
  void onPrefix(const std::string& method, const std::string& prefix, std::function<Reply(const Received&)> h);
  // Reply for unmatched requests (404 by default).
  void otherwise(Reply r);

  std::vector<Received> received() const;
  size_t count(const std::string& method, const std::string& path) const;
  void clearLog();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace tl::test
