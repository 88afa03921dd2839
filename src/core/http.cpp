#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <openssl/ssl.h>

#include "base/mutex.h"
#include "core/text.h"
#include "platform/net.h"

namespace tl {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 10;
// Idle handles kept for reuse; more are made when more threads ask at once.
constexpr size_t kMaxIdleHandles = 16;
// Longest sleep of the transfer loop; it wakes earlier for data and for the next deadline.
constexpr milliseconds kPollStep{1000};

std::atomic<int64_t> gConnections{0};
std::atomic<int64_t> gRequests{0};
std::atomic<int64_t> gTlsFull{0};
std::atomic<int64_t> gTlsResumed{0};

// --- process-wide curl state -------------------------------------------------------------------

// DNS answers and TLS sessions are shared by every handle, so even a fresh connection skips the
// lookup and resumes the TLS session. Open connections stay with their handle (curl's shared
// connection cache is not safe across threads), and the handle pool below hands the most recently
// used handle out first, so a caller polling one server keeps finding its warm connection.
struct Share {
  CURLSH* sh = nullptr;
  Mutex locks[CURL_LOCK_DATA_LAST];
};

// curl pairs these calls around each use of the shared data.
void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    TL_ACQUIRE(static_cast<Share*>(user)->locks[data]) {
  static_cast<Share*>(user)->locks[data].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void* user) TL_RELEASE(static_cast<Share*>(user)->locks[data]) {
  static_cast<Share*>(user)->locks[data].unlock();
}

// One easy handle with a multi handle of its own: driving the transfer ourselves lets the header
// and stall deadlines fire on time instead of at curl's one-second progress ticks.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

struct Pool {
  Mutex mu;
  std::vector<Handle> idle TL_GUARDED_BY(mu);
};

int gSslIndex = -1;  // marks SSL objects whose handshake was counted

// Counts each connection's first completed handshake once (TLS 1.3 signals "done" again for every
// session ticket that arrives later).
void sslInfo(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE) || gSslIndex < 0) return;
  SSL* s = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(s, gSslIndex) != nullptr) return;
  SSL_set_ex_data(s, gSslIndex, reinterpret_cast<void*>(1));
  (SSL_session_reused(s) ? gTlsResumed : gTlsFull).fetch_add(1);
}

CURLcode sslContext(CURL*, void* ctx, void*) {
  SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ctx), sslInfo);
  return CURLE_OK;
}

// Global state lives for the whole process on purpose: loops may still be inside a transfer while
// the process exits, so nothing is torn down.
struct Globals {
  Share share;
  Pool pool;
};

Globals& globals() {
  static Globals* g = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    gSslIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    auto* gl = new Globals;
    gl->share.sh = curl_share_init();
    curl_share_setopt(gl->share.sh, CURLSHOPT_LOCKFUNC, shareLock);
    curl_share_setopt(gl->share.sh, CURLSHOPT_UNLOCKFUNC, shareUnlock);
    curl_share_setopt(gl->share.sh, CURLSHOPT_USERDATA, &gl->share);
    curl_share_setopt(gl->share.sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(gl->share.sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return gl;
  }();
  return *g;
}

Handle takeHandle() {
  Globals& g = globals();
  {
    Lock lk(g.pool.mu);
    if (!g.pool.idle.empty()) {
      Handle h = g.pool.idle.back();
      g.pool.idle.pop_back();
      return h;
    }
  }
  return Handle{curl_easy_init(), curl_multi_init()};
}

void returnHandle(Handle h) {
  Globals& g = globals();
  {
    Lock lk(g.pool.mu);
    if (g.pool.idle.size() < kMaxIdleHandles) {
      g.pool.idle.push_back(h);
      return;
    }
  }
  curl_multi_cleanup(h.multi);
  curl_easy_cleanup(h.easy);
}

// --- one exchange ----------------------------------------------------------------------------

struct Transfer {
  const HttpRequest* req = nullptr;
  CURL* easy = nullptr;
  HttpResponse resp;
  SteadyClock::time_point start;
  SteadyClock::time_point lastData;
  bool headersDone = false;  // a complete, final header block arrived
  bool announced = false;    // onResponse was called
  int64_t got = 0;           // body bytes handed over
  bool truncated = false;    // cut at the cap on purpose
  bool overCap = false;
  bool canceled = false;     // the caller's callback said stop
  bool stoppedEarly = false; // onResponse said stop: not an error
};

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  t->lastData = SteadyClock::now();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect, an interim 1xx or a proxy's CONNECT answer).
    t->resp.headers.clear();
    t->resp.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++) code = code * 10 + (line[i] - '0');
      t->resp.status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (t->resp.status >= 200) t->headersDone = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  const HttpRequest& req = *t->req;
  if (!t->announced) {
    t->announced = true;
    if (req.onResponse) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code > 0) t->resp.status = int(code);
      if (!req.onResponse(t->resp)) {
        t->stoppedEarly = true;
        return 0;
      }
    }
  }
  std::string_view chunk(data, len);
  if (req.maxBody > 0 && t->got + int64_t(len) > req.maxBody) {
    if (!req.truncateAtCap) {
      t->overCap = true;
      return 0;
    }
    chunk = chunk.substr(0, size_t(req.maxBody - t->got));
    t->truncated = true;
  }
  if (req.sink) {
    if (!chunk.empty() && !req.sink(chunk)) {
      t->canceled = true;
      return 0;
    }
  } else {
    t->resp.body.append(chunk);
  }
  t->got += int64_t(chunk.size());
  t->lastData = SteadyClock::now();
  if (req.progress) {
    // The declared length counts compressed bytes; the total is unknown then.
    curl_off_t total = -1;
    std::string coding = t->resp.header("Content-Encoding");
    if (coding.empty() || equalFoldASCII(coding, "identity"))
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    if (!req.progress(t->got, total < 0 ? -1 : int64_t(total))) {
      t->canceled = true;
      return 0;
    }
  }
  return t->truncated ? 0 : len;
}

bool hasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return equalFoldASCII(kv.first, name); });
}

// "GET" → "Get", as the error texts name the operation.
std::string opName(const std::string& method) {
  std::string m = asciiLower(method.empty() ? "GET" : method);
  if (!m.empty()) m[0] = char(m[0] - 'a' + 'A');
  return m;
}

// The address for error texts, with any password replaced.
std::string redacted(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t hostStart = scheme + 3;
  size_t end = url.find_first_of("/?#", hostStart);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < hostStart) return url;
  size_t colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

std::string hostOf(const std::string& url) {
  std::string host;
  if (CURLU* u = curl_url()) {
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      char* h = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = h;
      curl_free(h);
    }
    curl_url_cleanup(u);
  }
  return host;
}

std::string schemeOf(const std::string& url) {
  size_t p = url.find("://");
  return p == std::string::npos ? std::string() : asciiLower(url.substr(0, p));
}

std::string sizeText(int64_t n) {
  if (n % (1 << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

bool isRefused(long osErrno) {
  return platform::isConnectionRefused(osErrno);
}

// Words a curl failure the way the rest of the program expects to read it.
Error transferError(const Transfer& t, CURLcode rc, const char* errbuf, const std::string& url) {
  std::string where = fmt::format("{} {}: ", opName(t.req->method), quoteGo(redacted(url)));
  std::string detail = errbuf[0] ? lowerFirst(errbuf) : lowerFirst(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(where + "lookup " + hostOf(url) + ": no such host", ErrKind::NoHost);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(where + "proxy: no such host", ErrKind::NoHost);
    case CURLE_COULDNT_CONNECT: {
      long os = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os);
      if (isRefused(os) || detail.find("refused") != std::string::npos)
        return Error(where + "connection refused", ErrKind::Refused);
      if (os != 0) return Error(where + "connect: " + lowerFirst(std::strerror(int(os))));
      return Error(where + detail);
    }
    case CURLE_OPERATION_TIMEDOUT:
      return Error(where + "timeout", ErrKind::Timeout);
    case CURLE_TOO_MANY_REDIRECTS:
      return Error(where + fmt::format("stopped after {} redirects", kMaxRedirects));
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(where + "unsupported protocol scheme " + quoteGo(schemeOf(url)));
    case CURLE_URL_MALFORMAT:
      return Error(where + "invalid address");
    case CURLE_GOT_NOTHING:
      return Error(where + "EOF");
    case CURLE_PARTIAL_FILE:
      return Error(where + "unexpected EOF");
    case CURLE_FILESIZE_EXCEEDED:
      return Error(where + "the answer is larger than " + sizeText(t.req->maxBody), ErrKind::TooLarge);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Error(where + "tls: " + detail);
    default:
      return Error(where + detail);
  }
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    if (curl_slist* n = curl_slist_append(list, line.c_str())) list = n;
  }
};

void configure(CURL* e, const HttpRequest& req, Transfer& t, Slist& hdrs, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_SHARE, globals().share.sh);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Only the web: a redirect must not lead to a file or another protocol.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(kMaxRedirects));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, sslContext);
  if (platform::useSystemCertificateStore()) curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
  if (!req.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(req.timeout.count()));
  if (req.connectTimeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(req.connectTimeout.count()));
  if (req.maxBody > 0 && !req.truncateAtCap) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(req.maxBody));

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (method != "GET" || !req.body.empty()) {
    // Also a GET with a body, which a body alone would turn into a POST.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method == "POST" || !req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    // curl would otherwise invent a form type and wait for "100 Continue" on large bodies.
    if (!hasHeader(req.headers, "Content-Type")) hdrs.add("Content-Type:");
    if (!hasHeader(req.headers, "Expect")) hdrs.add("Expect:");
  }

  if (!hasHeader(req.headers, "User-Agent")) curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  for (const auto& [name, value] : req.headers) hdrs.add(value.empty() ? name + ";" : name + ": " + value);
  if (req.rangeFrom >= 0 && !hasHeader(req.headers, "Range")) hdrs.add(fmt::format("Range: bytes={}-", req.rangeFrom));
  // Compressed answers, decoded on the way in, as a browser would ask for them; not for ranges,
  // where the offsets must count the bytes of the file itself.
  if (req.rangeFrom < 0 && method != "HEAD" && !hasHeader(req.headers, "Accept-Encoding") &&
      !hasHeader(req.headers, "Range"))
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs.list);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
}

enum class Deadline { None, Headers, Stall };

Deadline missedDeadline(const Transfer& t, SteadyClock::time_point now) {
  const HttpRequest& req = *t.req;
  if (req.headerTimeout.count() > 0 && !t.headersDone && now - t.start >= req.headerTimeout) return Deadline::Headers;
  if (req.stallTimeout.count() > 0 && now - t.lastData >= req.stallTimeout) return Deadline::Stall;
  return Deadline::None;
}

// How long the loop may sleep before a deadline needs another look.
int pollWait(const Transfer& t, SteadyClock::time_point now) {
  auto wait = kPollStep;
  auto until = [&](SteadyClock::time_point at) {
    auto d = std::chrono::duration_cast<milliseconds>(at - now) + milliseconds(1);
    wait = std::clamp(d, milliseconds(1), wait);
  };
  if (t.req->headerTimeout.count() > 0 && !t.headersDone) until(t.start + t.req->headerTimeout);
  if (t.req->stallTimeout.count() > 0) until(t.lastData + t.req->stallTimeout);
  return int(wait.count());
}

std::string secondsText(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return "";
}

std::optional<int64_t> HttpResponse::retryAfter() const {
  std::string v = trimSpace(header("Retry-After"));
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t secs = 0;
    if (!parseInt(v, secs)) return std::nullopt;
    return secs;
  }
  time_t at = curl_getdate(v.c_str(), nullptr);
  if (at == time_t(-1)) return std::nullopt;
  return std::max<int64_t>(0, int64_t(at) - int64_t(std::time(nullptr)));
}

HttpCounters httpCounters() {
  return HttpCounters{gConnections.load(), gRequests.load(), gTlsFull.load(), gTlsResumed.load()};
}

ErrKind statusKind(int status) {
  switch (status) {
    case 404:
      return ErrKind::NotFound;
    case 413:
      return ErrKind::TooLarge;
    default:
      return ErrKind::None;
  }
}

Result<HttpResponse> httpDo(const HttpRequest& req) {
  Handle h = takeHandle();
  if (!h.easy || !h.multi) {
    if (h.multi) curl_multi_cleanup(h.multi);
    if (h.easy) curl_easy_cleanup(h.easy);
    return fail("the network client could not start");
  }
  CURL* e = h.easy;

  Transfer t;
  t.req = &req;
  t.easy = e;
  t.start = t.lastData = SteadyClock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist hdrs;
  configure(e, req, t, hdrs, errbuf);

  gRequests.fetch_add(1);
  CURLcode rc = CURLE_OK;
  Deadline missed = Deadline::None;
  bool added = curl_multi_add_handle(h.multi, e) == CURLM_OK;
  if (!added) rc = CURLE_FAILED_INIT;
  while (added) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
      break;
    }
    if (req.cancel && req.cancel->load()) {
      t.canceled = true;
      break;
    }
    auto now = SteadyClock::now();
    if ((missed = missedDeadline(t, now)) != Deadline::None) break;
    curl_multi_poll(h.multi, nullptr, 0, pollWait(t, now), nullptr);
  }
  // Taking the handle out mid-transfer stops it and closes that connection.
  if (added) curl_multi_remove_handle(h.multi, e);

  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  gConnections.fetch_add(connects);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  char* eff = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
  std::string url = eff ? eff : req.url;
  // Drop the options that point into this call's stack before the handle waits in the pool.
  curl_easy_reset(e);
  returnHandle(h);

  std::string where = fmt::format("{} {}: ", opName(req.method), quoteGo(redacted(url)));
  if (missed == Deadline::Headers)
    return fail(Error(where + "timeout awaiting response headers after " + secondsText(req.headerTimeout), ErrKind::Timeout));
  if (missed == Deadline::Stall)
    return fail(Error(where + "timeout: no data for " + secondsText(req.stallTimeout), ErrKind::Timeout));
  if (t.overCap) return fail(Error(where + "the answer is larger than " + sizeText(req.maxBody), ErrKind::TooLarge));
  if (t.canceled) return fail(where + "canceled");
  bool fine = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.truncated || t.stoppedEarly));
  if (!fine) return fail(transferError(t, rc, errbuf, url));

  t.resp.status = int(code);
  t.resp.effectiveUrl = std::move(url);
  return std::move(t.resp);
}

Result<std::string> get(const std::string& url, std::string_view accept) {
  HttpRequest req;
  req.url = url;
  req.headers.emplace_back("User-Agent", kUserAgent);
  if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
  req.timeout = std::chrono::seconds(25);
  req.maxBody = kMaxGetBody;
  auto res = httpDo(req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(Error(fmt::format("{}: HTTP {}", url, res->status), statusKind(res->status)));
  return std::move(res->body);
}

}  // namespace tl
