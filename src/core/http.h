// The one HTTP client of the program, over libcurl. Connections, DNS answers and TLS sessions are
// reused across requests, so polling a server every few seconds costs no new handshake.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tl {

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
  int64_t rangeFrom = -1;                       // >= 0: send "Range: bytes=N-"
  bool followRedirects = true;
  // Called as data arrives (bytes so far, total or -1); returning false aborts the transfer.
  std::function<bool(int64_t got, int64_t total)> progress;
  // When set, body data goes here instead of into HttpResponse::body; returning false aborts.
  std::function<bool(std::string_view chunk)> sink;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // names as received
  std::string body;
  std::string effectiveUrl;
  // Case-insensitive header lookup ("" when absent).
  std::string header(std::string_view name) const;
  // Seconds of a Retry-After header, when present and readable.
  std::optional<int64_t> retryAfter() const;
};

// Performs one exchange. Fails only on transport problems (and body caps); any HTTP status is a
// response. Error texts name the method and address and end in "connection refused",
// "no such host", "timeout" and the like (kinds Refused, NoHost, Timeout).
Result<HttpResponse> httpDo(const HttpRequest& req);

// Number of new connections (TCP) and TLS handshakes made by this process so far.
struct HttpCounters {
  int64_t connections = 0;
  int64_t requests = 0;
};
HttpCounters httpCounters();

}  // namespace tl
