/*
 * Serves scripted replies over real loopback sockets, plain or TLS, using cpp-httplib. Catch-all
 * routes pass each request to Impl::handle, which logs it, picks a handler under the lock, runs it
 * unlocked, waits out the reply's delay and then writes the body whole or in timed chunks.
 * Connections run on detached threads that share ownership of Impl, so it can outlive the
 * FakeServer object. Destruction therefore raises a stop flag that cuts pauses short, and waits
 * for test handlers but not for idle connections.
 */
#include "support/fake_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <random>
#include <cstdlib>

#include "core/text.h"
#include "support/temp_dir.h"

namespace tl::test {

namespace {

// What the pre-routing hook took away from a request so that httplib leaves its body and ranges
// alone; restored for the log on the same thread.
thread_local std::string tOriginalContentType;

// A self-signed certificate for the loopback names, written as PEM; the key stays in memory.
struct Cert {
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;
  // Both free calls accept null, so a half-built certificate is released too. The TLS context
  // takes its own references, which lets this object go once the server exists.
  ~Cert() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }
};

bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate because it signs itself. The "hash" key identifier
  // is computed from the subject's public key, so the key must be set before extensions are added.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool makeCert(Cert& c, const std::string& pemPath) {
  c.key = EVP_EC_gen("P-256");
  c.x509 = X509_new();
  if (!c.key || !c.x509) return false;
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.x509, 2);
  std::random_device rd;
  // The mask keeps 31 bits, so the serial is never negative even where long has 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(c.x509), long(rd() & 0x7fffffff));
  // Starting an hour in the past tolerates a small clock difference; the end is 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c.x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.x509), 30L * 24 * 3600);
  X509_set_pubkey(c.x509, c.key);
  // This points into the certificate, so it is edited in place and must not be freed.
  X509_NAME* name = X509_get_subject_name(c.x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(c.x509, name);
  // CA:TRUE lets a client load this one file as its trusted root, and the alternative names are
  // what it matches against the host in the URL.
  if (!addExt(c.x509, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(c.x509, NID_subject_key_identifier, "hash") ||
      !addExt(c.x509, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"))
    return false;
  // Signing comes last because the signature covers all the fields set above; the call returns the
  // signature's size, or 0 on failure.
  if (X509_sign(c.x509, c.key, EVP_sha256()) <= 0) return false;
  FILE* f = std::fopen(pemPath.c_str(), "wb");
  if (!f) return false;
  bool ok = PEM_write_X509(f, c.x509) == 1;
  // fclose runs first so the file is closed even after a failed write, and its result counts
  // because buffered data may only fail to reach the disk then.
  return std::fclose(f) == 0 && ok;
}

// Figures shared with the connection threads and the TLS callback.
struct Counters {
  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> tlsFull{0};
  std::atomic<int64_t> tlsResumed{0};
};

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fake server: %s\n", what);
  std::abort();
}

}  // namespace

Reply rangeReply(const Received& r, const std::string& content, std::string contentType) {
  Reply rep;
  rep.contentType = std::move(contentType);
  rep.headers.push_back({"Accept-Ranges", "bytes"});
  std::string range = r.header("range");
  if (range.empty()) {
    rep.body = content;
    return rep;
  }
  size_t from = 0;
  if (std::sscanf(range.c_str(), "bytes=%zu-", &from) != 1 || from >= content.size()) {
    rep.status = 416;
    rep.contentType = "text/plain";
    rep.headers.push_back({"Content-Range", "bytes */" + std::to_string(content.size())});
    return rep;
  }
  rep.status = 206;
  rep.body = content.substr(from);
  rep.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                                              "/" + std::to_string(content.size())});
  return rep;
}

std::string Received::header(const std::string& lowerName) const {
  // Names are stored in lower case by toReceived, so a key with capitals finds nothing.
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

struct FakeServer::Impl {
  using Handler = std::function<Reply(const Received&)>;

  std::unique_ptr<httplib::Server> svr;
  std::thread thread;
  bool tls = false;
  std::unique_ptr<TempDir> certDir;
  std::string caFile;

  // Guards the stop flag, the handler count, the routes, the fallback and the log. Test handlers
  // run without it, so they may call back into the server.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int inFlight = 0;  // test handlers running now
  std::map<std::pair<std::string, std::string>, Handler> exact;
  std::vector<std::tuple<std::string, std::string, Handler>> prefixes;
  Reply fallback{404, "404 page not found\n", "text/plain; charset=utf-8", {}, {}, {}, {}, -1};
  std::vector<Received> log;

  Counters counters;

  // Waits d unless the server is being destroyed; false then.
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lk(mu);
    // wait_for returns the predicate's value: true means that stopping cut the wait short, hence
    // the negation.
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  Received toReceived(const httplib::Request& r) const {
    Received rec;
    rec.method = r.method;
    rec.path = r.path;
    rec.target = r.target;
    size_t q = r.target.find('?');
    if (q != std::string::npos) rec.query = r.target.substr(q + 1);
    for (const auto& [k, v] : r.headers) {
      // httplib adds these four entries itself; the client did not send them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      std::string name = asciiLower(k);
      rec.headers.emplace(name, name == "content-type" && !tOriginalContentType.empty() ? tOriginalContentType : v);
    }
    rec.body = r.body;
    return rec;
  }

  // The handler for a request: an exact route (HEAD falls back to GET), else the longest prefix.
  Handler route(const Received& rec) const {
    // Exact routes are tried against the decoded path and then the raw one, so "/a b" and "/a%20b"
    // can both name the same request.
    std::string rawPath = rec.target.substr(0, rec.target.find('?'));
    for (const std::string& m : {rec.method, std::string(rec.method == "HEAD" ? "GET" : "")}) {
      if (m.empty()) continue;
      for (const std::string& p : {rec.path, rawPath}) {
        auto it = exact.find({m, p});
        if (it != exact.end()) return it->second;
      }
    }
    const Handler* best = nullptr;
    size_t bestLen = 0;
    for (const auto& [m, prefix, h] : prefixes) {
      bool methodOK = m == rec.method || (rec.method == "HEAD" && m == "GET");
      // The strict comparison keeps the earlier entry on equal length. With "/a/" and "/a/b/"
      // registered, "/a/b/c" goes to the second whatever the order.
      if (methodOK && rec.path.starts_with(prefix) && (!best || prefix.size() > bestLen)) {
        best = &h;
        bestLen = prefix.size();
      }
    }
    // Returned by value, so the handler stays valid after the lock is released even if the test
    // replaces the route meanwhile. An empty one selects the fallback.
    return best ? *best : Handler();
  }

  void handle(const httplib::Request& r, httplib::Response& res) {
    Received rec = toReceived(r);
    Handler h;
    Reply rep;
    {
      // Checking the stop flag and counting the handler in one locked step leaves no gap: a
      // request is either refused or seen by the destructor's wait.
      std::lock_guard lk(mu);
      if (stopping) {
        res.status = 503;
        return;
      }
      log.push_back(rec);
      h = route(rec);
      if (h) inFlight++;
      else rep = fallback;
    }
    if (h) {
      // The destructor lowers the count even when the handler throws. It runs before the delay and
      // the write, so those do not hold up shutdown.
      struct Done {
        Impl* self;
        ~Done() {
          std::lock_guard lk(self->mu);
          self->inFlight--;
          self->cv.notify_all();
        }
      } done{this};
      try {
        rep = h(rec);
      } catch (const std::exception& e) {
        rep = Reply{500, std::string("test handler threw: ") + e.what(), "text/plain", {}, {}, {}, {}, -1};
      }
    }
    if (!pause(rep.delay)) {
      res.status = 503;
      return;
    }
    write(rep, res);
  }

  void write(const Reply& rep, httplib::Response& res) {
    res.status = rep.status;
    std::string type = rep.contentType;
    for (const auto& [k, v] : rep.headers) {
      // The type is passed to httplib with the body, so a Content-Type among the headers replaces
      // it here rather than being sent twice.
      if (asciiLower(k) == "content-type") type = v;
      else res.set_header(k, v);
    }
    if (rep.chunks.empty()) {
      res.set_content(rep.body, type);
      return;
    }
    // httplib calls the provider repeatedly and through copies of the lambda, so the position has
    // to be shared between them.
    auto next = std::make_shared<size_t>(0);
    // The chunks are copied because the body is sent after handle() has returned and rep is gone.
    auto send = [this, chunks = rep.chunks, delay = rep.chunkDelay, next](httplib::DataSink& sink) {
      // Returning false makes httplib drop the connection. With a contentLength of 10 and chunks
      // totalling 6 bytes, the client gets 6 bytes and then a cut-off body.
      if (*next >= chunks.size()) return false;
      if (*next > 0 && !pause(delay)) return false;
      const std::string& c = chunks[(*next)++];
      // An empty chunk writes nothing but still takes its turn, which adds one more pause.
      return c.empty() || sink.write(c.data(), c.size());
    };
    if (rep.contentLength >= 0) {
      res.set_content_provider(size_t(rep.contentLength), type,
                               [send](size_t, size_t, httplib::DataSink& sink) { return send(sink); });
    } else {
      res.set_chunked_content_provider(type, [send, next, n = rep.chunks.size()](size_t, httplib::DataSink& sink) {
        // In chunked mode, done() sends the closing chunk so the client sees a complete body.
        if (*next >= n) {
          sink.done();
          return true;
        }
        return send(sink);
      });
    }
  }
};

namespace {

// Runs each accepted connection on a thread of its own that keeps the server's state alive, so
// stopping never waits for an idle keep-alive connection to time out (httplib's pool joins them).
class ConnectionThreads : public httplib::TaskQueue {
 public:
  ConnectionThreads(std::weak_ptr<void> impl, std::atomic<int64_t>* count) : impl_(std::move(impl)), count_(count) {}
  void enqueue(std::function<void()> fn) override {
    // httplib queues one task per accepted connection, so this counts connections and not
    // requests.
    count_->fetch_add(1);
    // The strong reference keeps Impl, and the httplib server inside it, alive until this
    // connection ends.
    auto keep = impl_.lock();
    std::thread([keep, fn = std::move(fn)] { fn(); }).detach();
  }
  // There is nothing to join, so the accept loop can finish while connections are still open.
  void shutdown() override {}

 private:
  // Weak because Impl owns the server that creates this queue; a strong reference there would form
  // a cycle and Impl would never be freed.
  std::weak_ptr<void> impl_;
  std::atomic<int64_t>* count_;
};

int gSslIndex = -1;
int gCtxIndex = -1;

void serverSslInfo(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  SSL* s = const_cast<SSL*>(ssl);
  // OpenSSL can report a finished handshake more than once on a connection, so a non-null mark on
  // the SSL object makes it count once.
  if (SSL_get_ex_data(s, gSslIndex) != nullptr) return;
  SSL_set_ex_data(s, gSslIndex, reinterpret_cast<void*>(1));
  auto* c = static_cast<Counters*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), gCtxIndex));
  if (c) (SSL_session_reused(s) ? c->tlsResumed : c->tlsFull).fetch_add(1);
}

}  // namespace

FakeServer::FakeServer() : FakeServer(Plain) {}

FakeServer::FakeServer(Transport transport) {
  auto impl = std::make_shared<Impl>();
  impl->tls = transport == Tls;
  if (impl->tls) {
    static std::once_flag once;
    std::call_once(once, [] {
      // OpenSSL writes to the socket itself; a client that hangs up mid-answer must not kill the
      // test process.
      std::signal(SIGPIPE, SIG_IGN);
      // The slots are process-wide, so they are reserved once and shared by all TLS servers; each
      // context then stores its own counters pointer.
      gSslIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
      gCtxIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    impl->certDir = std::make_unique<TempDir>();
    impl->caFile = (impl->certDir->path() / "fake-server.pem").string();
    Cert cert;
    if (!makeCert(cert, impl->caFile)) fatal("could not make a certificate");
    auto ssl = std::make_unique<httplib::SSLServer>(cert.x509, cert.key);
    if (!ssl->is_valid()) fatal("TLS set-up failed");
    SSL_CTX_set_ex_data(ssl->ssl_context(), gCtxIndex, &impl->counters);
    SSL_CTX_set_info_callback(ssl->ssl_context(), serverSslInfo);
    impl->svr = std::move(ssl);
  } else {
    impl->svr = std::make_unique<httplib::Server>();
  }

  httplib::Server& svr = *impl->svr;
  std::weak_ptr<void> weak = impl;
  std::atomic<int64_t>* conns = &impl->counters.connections;
  svr.new_task_queue = [weak, conns] { return new ConnectionThreads(weak, conns); };
  // Sends small chunks at once instead of letting TCP hold them back to join them, which would
  // blur the scripted timing.
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1u << 30);
  svr.set_keep_alive_timeout(5);
  int listenFd = -1;
  // SO_REUSEADDR only: SO_REUSEPORT would let two servers share a port.
  svr.set_socket_options([&listenFd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    listenFd = int(sock);
  });
  svr.set_pre_routing_handler([](const httplib::Request& cr, httplib::Response&) {
    // The request object is httplib's own, not const; loosen two things before the body is read:
    // keep multipart bodies whole instead of parsed into parts, and answer ranges as the test says
    // instead of cutting the reply.
    auto& r = const_cast<httplib::Request&>(cr);
    r.ranges.clear();
    // A thread serves several requests on one connection, so a type left from an earlier one must
    // not leak into the next.
    tOriginalContentType.clear();
    std::string type = r.get_header_value("Content-Type");
    if (asciiLower(type).starts_with("multipart/")) {
      tOriginalContentType = type;
      r.headers.erase("Content-Type");
      r.headers.emplace("Content-Type", "application/octet-stream");
    }
    // Unhandled lets httplib go on to read the body and call the routes below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  Impl* self = impl.get();
  // A raw pointer, because a shared one held by the server would keep Impl alive forever.
  auto h = [self](const httplib::Request& r, httplib::Response& res) { self->handle(r, res); };
  // httplib sends HEAD requests through the GET routes, so they reach handle() as well.
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Patch(".*", h);
  svr.Delete(".*", h);
  svr.Options(".*", h);

  // Binding happens here and not on the thread, so the port is known and a failure is caught
  // before the constructor returns. It also runs the socket callback while listenFd is still in
  // scope.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) fatal("cannot listen on 127.0.0.1");
  // httplib listens with a backlog of 5; tests that open many connections at once need more.
  if (listenFd >= 0) ::listen(listenFd, 128);
  impl->thread = std::thread([self] { self->svr->listen_after_bind(); });
  // Ready only once the accept loop runs: stopping before that would not stop it.
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_ = std::move(impl);
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lk(impl_->mu);
    // Set under the lock so that a thread about to wait cannot miss the wake-up that follows.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->svr->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::unique_lock lk(impl_->mu);
  // Handlers may refer to objects of the test that die soon after this server, so none may still
  // be running on return.
  impl_->cv.wait(lk, [&] { return impl_->inFlight == 0; });
  // Connection threads still open hold their own reference and end within the keep-alive time.
}

std::string FakeServer::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Empty for a plain server, which makes no certificate.
std::string FakeServer::caFile() const { return impl_->caFile; }

void FakeServer::on(const std::string& method, const std::string& path, Reply r) {
  on(method, path, [r](const Received&) { return r; });
}

void FakeServer::on(const std::string& method, const std::string& path, std::function<Reply(const Received&)> h) {
  std::lock_guard lk(impl_->mu);
  impl_->exact[{method, path}] = std::move(h);
}

void FakeServer::onPrefix(const std::string& method, const std::string& prefix,
                          std::function<Reply(const Received&)> h) {
  std::lock_guard lk(impl_->mu);
  auto& v = impl_->prefixes;
  // Removing the earlier entry makes a repeated registration replace it; otherwise the older one
  // would win the tie in route().
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const auto& e) { return std::get<0>(e) == method && std::get<1>(e) == prefix; }),
          v.end());
  v.emplace_back(method, prefix, std::move(h));
}

void FakeServer::otherwise(Reply r) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(r);
}

std::vector<Received> FakeServer::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

size_t FakeServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  // Matches the method as received, so a HEAD answered by a GET route does not count as GET; the
  // query is ignored.
  return size_t(std::count_if(impl_->log.begin(), impl_->log.end(),
                              [&](const Received& r) { return r.method == method && r.path == path; }));
}

void FakeServer::clearLog() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

int64_t FakeServer::connections() const { return impl_->counters.connections.load(); }
int64_t FakeServer::tlsHandshakes() const { return impl_->counters.tlsFull.load(); }
int64_t FakeServer::tlsResumed() const { return impl_->counters.tlsResumed.load(); }

}  // namespace tl::test
