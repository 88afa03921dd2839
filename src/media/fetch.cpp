#include "media/fetch.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "platform/files.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSlack = 1ll << 20;  // what a body may exceed its expected size by

}  // namespace

Error fetchToFile(const std::string& url, const fs::path& path, int64_t size, const std::function<void(double)>& progress,
                  const FetchOptions& opts) {
  const fs::path part = fs::path(path) += ".part";
  const bool sizeGiven = size > 0;
  int64_t ceiling = sizeGiven ? size + kSlack : opts.unknownCeiling;
  Error stopped;  // why the sink or the head check ended the transfer
  int64_t total = 0;
  int64_t declared = 0;  // the answer's Content-Length, 0 when it gave none
  bool opened = false;
  platform::OutputFile f;
  Error openErr;
  auto lastReport = std::chrono::steady_clock::now();

  HttpRequest req;
  req.url = url;
  req.headers.emplace_back("User-Agent", kUserAgent);
  // The bytes counted must be the file's own, never a compressed form of it.
  req.headers.emplace_back("Accept-Encoding", "identity");
  req.timeout = opts.deadline;
  req.connectTimeout = opts.handshake;
  req.headerTimeout = opts.headers;
  req.stallTimeout = opts.stall;
  req.maxBody = 0;  // the ceiling below decides
  req.cancel = opts.cancel;
  req.onResponse = [&](const HttpResponse& head) {
    if (head.status != 200) return false;
    if (!parseInt(trimSpace(head.header("Content-Length")), declared) || declared < 0) declared = 0;
    if (!sizeGiven && declared > 0) {
      if (declared > opts.unknownCeiling) {
        stopped = Error(opts.overLimit, ErrKind::TooLarge);
        return false;
      }
      size = declared;
      ceiling = std::min(declared + kSlack, opts.unknownCeiling);
    }
    if (Error e = f.open(part)) {
      openErr = e;
      return false;
    }
    opened = true;
    return true;
  };
  req.sink = [&](std::string_view chunk) {
    total += int64_t(chunk.size());
    if (total > ceiling) {
      stopped = Error(sizeGiven ? std::string(kErrBiggerThanSaid) : opts.overLimit, ErrKind::TooLarge);
      return false;
    }
    if (Error e = f.write(chunk)) {
      stopped = e;
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (progress && size > 0 && now - lastReport > opts.progressEvery) {
      lastReport = now;
      progress(std::min(1.0, double(total) / double(size)));
    }
    return true;
  };

  auto res = httpDo(req);
  Error closeErr = f.isOpen() ? f.close() : Error();
  auto failWith = [&](Error e) {
    ignore(platform::removeFile(part));  // a failed download leaves nothing to mistake for a film
    return e;
  };
  if (openErr) return failWith(openErr);
  if (stopped) return failWith(stopped);
  if (!res) return failWith(res.error());
  if (res->status != 200) return failWith(errorf("HTTP {}", res->status));
  if (closeErr) return failWith(closeErr);
  // A finished body reaches the length the server declared for it (curl reports a body cut
  // short of it as an error, and this check holds anyway); only without one is the size the
  // caller expected the mark, since a catalogue's size may be stale while the server's is not.
  if (const int64_t whole = declared > 0 ? declared : size; whole > 0 && total < whole)
    return failWith(Error(kErrEndedEarly));
  if (!opened) {
    // An empty body never reached the sink: the file still has to exist.
    platform::OutputFile empty;
    if (Error e = empty.open(part)) return failWith(e);
    if (Error e = empty.close()) return failWith(e);
  }
  return platform::renamePath(part, path);
}

}  // namespace tl
