#include "core/download.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "platform/files.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

// The first byte of a "bytes START-END/TOTAL" range, or -1.
int64_t rangeStart(std::string_view v) {
  std::string t = trimSpace(v);
  if (!startsWith(asciiLower(t), "bytes ")) return -1;
  std::string_view rest = std::string_view(t).substr(6);
  size_t dash = rest.find('-');
  int64_t start = 0;
  if (dash == std::string_view::npos || !parseInt(trimSpace(rest.substr(0, dash)), start) || start < 0) return -1;
  return start;
}

// The body length an answer declares, counted in the file's own bytes; 0 when it gave none.
int64_t declaredLength(const HttpResponse& head) {
  std::string coding = head.header("Content-Encoding");
  if (!coding.empty() && !equalFoldASCII(coding, "identity")) return 0;
  int64_t n = 0;
  if (!parseInt(trimSpace(head.header("Content-Length")), n) || n < 0) return 0;
  return n;
}

// A plain wording of an end that brings no error of its own; callers word it their way.
Error endError(DownloadEnd end, int status) {
  switch (end) {
    case DownloadEnd::Status:
      return Error(fmt::format("HTTP {}", status), statusKind(status));
    case DownloadEnd::TooBig:
      return Error("the download is larger than allowed", ErrKind::TooLarge);
    case DownloadEnd::Short:
      return Error("the download ended before it was complete");
    case DownloadEnd::RangeMisplaced:
      return Error("the server sent another part of the file than asked");
    case DownloadEnd::RangeIgnored:
      return Error("the server sent the whole file instead of the rest");
    case DownloadEnd::Stopped:
      return Error("the download was stopped");
    default:
      return Error("the download failed");
  }
}

int64_t lengthOf(const fs::path& p) {
  auto n = platform::fileSize(p);
  return n ? int64_t(*n) : 0;
}

// One download: the state its callbacks share, and its steps.
class Fetch {
 public:
  Fetch(const fs::path& part, const DownloadOptions& o)
      : part_(part), o_(o), clock_(o.clock ? *o.clock : real_), cap_(o.cap),
        have_(o.resumeFrom > 0 ? o.resumeFrom : 0), mark_(o.expectedSize > 0 ? o.expectedSize : -1) {}

  DownloadResult run(const std::string& url, const fs::path& dest) {
    lastProgress_ = clock_.steadyNow();
    HttpRequest req = request(url);
    auto res = httpDo(req);
    DownloadResult d = judge(res);
    if (d.ok()) d = settle(dest, std::move(d));
    else ignore(out_.close());
    return finish(std::move(d));
  }

 private:
  HttpRequest request(const std::string& url) {
    HttpRequest req;
    req.url = url;
    req.headers = o_.headers;
    req.timeout = o_.timeout;
    req.connectTimeout = o_.connectTimeout;
    req.headerTimeout = o_.headerTimeout;
    req.stallTimeout = o_.stallTimeout;
    req.caFile = o_.caFile;
    req.cancel = o_.cancel;
    req.maxBody = 0;  // the cap is kept here, in the file's terms
    if (o_.resumeFrom > 0) req.rangeFrom = o_.resumeFrom;
    req.onResponse = [this](const HttpResponse& head) { return onHead(head); };
    req.sink = [this](std::string_view piece) { return onPiece(piece); };
    return req;
  }

  // Whether the answer's body goes to the part file, and how.
  bool onHead(const HttpResponse& head) {
    paceStart_ = clock_.steadyNow();
    head_.status = head.status;
    head_.headers = head.headers;
    const bool ranged = o_.resumeFrom >= 0;
    if (head.status == 206 && ranged) {
      if (rangeStart(head.header("Content-Range")) != o_.resumeFrom) {
        end_ = DownloadEnd::RangeMisplaced;
        return false;
      }
      return accept(head, platform::OutputFile::Append);
    }
    if (head.status != 200) return false;  // judged by its status alone
    if (o_.resumeFrom > 0 && !o_.restartIfRangeIgnored) {
      end_ = DownloadEnd::RangeIgnored;
      return false;
    }
    have_ = 0;
    return accept(head, platform::OutputFile::Truncate);
  }

  bool accept(const HttpResponse& head, platform::OutputFile::Mode mode) {
    int64_t declared = declaredLength(head);
    if (o_.onLength) {
      if (Error e = o_.onLength(declared, cap_)) {
        end_ = DownloadEnd::Refused;
        err_ = e;
        return false;
      }
    }
    if (declared > 0) mark_ = have_ + declared;
    return open(mode);
  }

  bool open(platform::OutputFile::Mode mode) {
    Error e = makeDirs(part_.parent_path());
    if (!e) e = out_.open(part_, mode);
    if (e) {
      end_ = DownloadEnd::FileError;
      err_ = e;
      return false;
    }
    return true;
  }

  bool onPiece(std::string_view piece) {
    if (o_.stopped && o_.stopped()) {
      end_ = DownloadEnd::Stopped;
      return false;
    }
    const int64_t n = int64_t(piece.size());
    if (cap_ > 0 && have_ + n > cap_) {
      end_ = DownloadEnd::TooBig;
      return false;
    }
    if (Error e = out_.write(piece)) {
      end_ = DownloadEnd::FileError;
      err_ = e;
      return false;
    }
    have_ += n;
    received_ += n;
    report();
    pace();
    return true;
  }

  void report() {
    SteadyTime now = clock_.steadyNow();
    if (o_.progress && ((first_ && o_.reportFirstPiece) || now - lastProgress_ > o_.progressEvery)) {
      o_.progress(have_, mark_);
      lastProgress_ = now;
    }
    first_ = false;
  }

  // Holds the average since the head at bytesPerSecond. A clock that does not move while this
  // sleeps (a test's manual one) counts the sleep as passed, so each wait is only the new debt.
  void pace() {
    if (o_.bytesPerSecond <= 0) return;
    auto due = paceStart_ + std::chrono::duration_cast<SteadyClock::duration>(
                                std::chrono::duration<double>(double(received_) / double(o_.bytesPerSecond)));
    SteadyTime now = std::max(clock_.steadyNow(), wokeAt_);
    if (now >= due) return;
    std::this_thread::sleep_for(due - now);
    wokeAt_ = due;
  }

  // How the exchange ended, before anything is placed.
  DownloadResult judge(const Result<HttpResponse>& res) {
    DownloadResult d;
    if (res) {
      d.head.status = res->status;
      d.head.headers = res->headers;
      d.head.effectiveUrl = res->effectiveUrl;
    } else {
      d.head = head_;  // the answer whose body was cut, when one came
    }
    d.status = d.head.status;
    if (end_ != DownloadEnd::Done) {
      d.end = end_;
      d.err = err_;
      return d;
    }
    if (!res) {
      d.end = DownloadEnd::Transport;
      d.err = res.error();
      return d;
    }
    if (res->status == 206 && o_.resumeFrom >= 0) return d;  // an empty rest changes nothing
    if (res->status != 200) {
      d.end = DownloadEnd::Status;
      return d;
    }
    if (!out_.isOpen()) {
      // An empty body never reached the sink: the file still has to exist, empty.
      if (o_.resumeFrom > 0 && !o_.restartIfRangeIgnored) {
        d.end = DownloadEnd::RangeIgnored;
        return d;
      }
      have_ = 0;
      if (!open(platform::OutputFile::Truncate)) {
        d.end = end_;
        d.err = err_;
      }
    }
    return d;
  }

  // The whole body arrived: onto the disk, checked, and over the final name.
  DownloadResult settle(const fs::path& dest, DownloadResult d) {
    Error e = out_.isOpen() ? out_.sync() : Error();
    if (Error c = out_.close(); !e) e = c;
    if (e) {
      d.end = DownloadEnd::FileError;
      d.err = e;
      return d;
    }
    if (mark_ > 0 && have_ < mark_) {
      d.end = DownloadEnd::Short;
      return d;
    }
    if (dest.empty()) return d;
    if (Error m = moveFile(part_, dest)) {
      d.end = DownloadEnd::NotPlaced;
      d.err = m;
      return d;
    }
    placed_ = true;
    return d;
  }

  DownloadResult finish(DownloadResult d) {
    if (!d.ok() && !d.err) d.err = endError(d.end, d.status);
    if (placed_) {
      d.have = 0;
    } else if (d.end == DownloadEnd::Done || d.end == DownloadEnd::NotPlaced || o_.keepPartOnFailure) {
      d.have = platform::pathExists(part_) ? lengthOf(part_) : have_;
    } else {
      removeQuietly(part_);
      d.have = 0;
    }
    return d;
  }

  const fs::path& part_;
  const DownloadOptions& o_;
  SystemTime real_;
  const TimeSource& clock_;
  platform::OutputFile out_;
  int64_t cap_;
  int64_t have_;      // bytes in the part file
  int64_t mark_;      // the length it should reach, or -1
  int64_t received_ = 0;  // body bytes of this answer
  bool first_ = true;
  bool placed_ = false;
  SteadyTime lastProgress_{}, paceStart_{}, wokeAt_{};
  HttpResponse head_;  // the kept answer's status and headers
  DownloadEnd end_ = DownloadEnd::Done;  // set by a callback that ended the transfer
  Error err_;
};

}  // namespace

fs::path partOf(const fs::path& path) { return fs::path(path) += ".part"; }

DownloadResult download(const std::string& url, const fs::path& part, const fs::path& dest, const DownloadOptions& opts) {
  Fetch f(part, opts);
  return f.run(url, dest);
}

}  // namespace tl
