// The one HTTP client of the program, over libcurl. Connections, DNS answers and TLS sessions are
// reused across requests, so polling a server every few seconds costs no new handshake.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tl {

struct HttpResponse;

inline constexpr const char* kUserAgent = "TillvaleLink/3.0 (FS25 Yelt Tillvale mod companion)";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given; User-Agent is added unless set here
  std::string body;
  std::chrono::milliseconds timeout{25000};     // whole exchange; 0 = none
  std::chrono::milliseconds connectTimeout{0};  // 0 = curl's default
  std::chrono::milliseconds headerTimeout{0};   // the response headers must arrive within this
  std::chrono::milliseconds stallTimeout{0};    // no body data for this long fails; 0 = off
  int64_t maxBody = 20ll << 20;                 // larger bodies fail; 0 = no cap
  bool truncateAtCap = false;                   // true: a larger body is cut at maxBody, no error
  int64_t rangeFrom = -1;                       // >= 0: send "Range: bytes=N-"
  bool followRedirects = true;
  // Called as data arrives (bytes so far, total or -1); returning false aborts the transfer.
  std::function<bool(int64_t got, int64_t total)> progress;
  // When set, body data goes here instead of into HttpResponse::body; returning false aborts.
  std::function<bool(std::string_view chunk)> sink;
  // Called once with the final answer's status and headers, just before its first body byte, so a
  // sink can decide where the body goes (a 206 appends, a 200 starts over). Returning false ends
  // the exchange there: httpDo then returns the answer without its body and without an error.
  std::function<bool(const HttpResponse& head)> onResponse;
  // When set and it turns true, the transfer stops within a poll step and fails "...: canceled"
  // (a program that stops ends its long downloads this way).
  const std::atomic<bool>* cancel = nullptr;
  // A PEM file of certificates to trust instead of the system's (tests use it for their own
  // self-signed server; nothing else should need it).
  std::string caFile;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // names as received
  std::string body;
  std::string effectiveUrl;
  // Case-insensitive header lookup ("" when absent).
  std::string header(std::string_view name) const;
  // Seconds of a Retry-After header, when present and readable: a whole number of seconds, or an
  // HTTP date (seconds from now to then, 0 when it has passed).
  std::optional<int64_t> retryAfter() const;
};

// Performs one exchange. Fails only on transport problems (and body caps); any HTTP status is a
// response. Error texts name the method and address, as in `Get "http://host/x": connection
// refused`, and end in "connection refused", "no such host", "timeout" (kinds Refused, NoHost,
// Timeout) or another short reason; an oversized body fails with "...: the answer is larger than
// 20 MiB" (kind TooLarge); a sink, progress or onResponse that stops the transfer gives
// "...: canceled".
// Safe to call from any number of threads at once.
Result<HttpResponse> httpDo(const HttpRequest& req);

inline constexpr int64_t kMaxGetBody = 20ll << 20;

// Plain GET with the program's User-Agent, 25 s for the whole exchange and a 20 MiB body cap,
// shared by the weather service, radar, feeds and the film archive. Any status but 200 fails
// with "<url>: HTTP <status>". accept may be empty.
Result<std::string> get(const std::string& url, std::string_view accept = {});

// The kind of error an answer's status makes: NotFound for 404, TooLarge for 413, else None.
ErrKind statusKind(int status);

// What this process's client has done so far: exchanges, new TCP connections, and TLS handshakes
// (full ones, and resumed ones that reused an earlier session).
struct HttpCounters {
  int64_t connections = 0;
  int64_t requests = 0;
  int64_t tlsHandshakes = 0;
  int64_t tlsResumed = 0;
};
HttpCounters httpCounters();

}  // namespace tl
