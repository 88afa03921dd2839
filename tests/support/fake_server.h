// A scripted HTTP server on 127.0.0.1 with a free port, for tests that stand in for outside
// services. Routes answer with fixed replies or handlers; every request received is logged.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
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
  std::string path;   // without the query, percent-escapes decoded
  std::string target; // path and query exactly as sent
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
  // Streaming: when chunks is not empty the body is sent as these pieces, waiting chunkDelay before
  // each piece after the first. With contentLength < 0 the answer is chunked; otherwise that length
  // is declared, and pieces that add up to less end in a cut connection (a short transfer).
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunkDelay{0};
  int64_t contentLength = -1;
};

// A file served as a real server does with ranges: "Range: bytes=N-" answers 206 with the rest
// and its Content-Range (416 when N is at or past the end); no Range answers 200 with the whole.
Reply rangeReply(const Received& r, const std::string& content, std::string contentType = "application/zip");

// Connections stay open between requests (keep-alive, 5 s idle), as a real server's would. Waits of
// delayed or streamed replies end early when the server is destroyed, so keep them short anyway.
class FakeServer {
 public:
  enum Transport { Plain, Tls };
  FakeServer();  // starts listening at once
  // Tls: HTTPS with a self-signed certificate for 127.0.0.1 and localhost, made at start; clients
  // trust it through caFile() (HttpRequest::caFile).
  explicit FakeServer(Transport transport);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>" ("https://" for Tls)
  std::string caFile() const;  // PEM of the certificate of a Tls server ("" otherwise)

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

  // TCP connections accepted so far; TLS handshakes completed, in full and resumed from an
  // earlier session.
  int64_t connections() const;
  int64_t tlsHandshakes() const;
  int64_t tlsResumed() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with connection threads that outlive a stop
  int port_ = 0;
};

}  // namespace tl::test
