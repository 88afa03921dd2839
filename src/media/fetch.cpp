#include "media/fetch.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/download.h"
#include "core/http.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSlack = 1ll << 20;  // what a body may exceed its expected size by

// The exchange as a film download asks for it.
DownloadOptions requestOptions(const FetchOptions& opts) {
  DownloadOptions o;
  o.headers.emplace_back("User-Agent", kUserAgent);
  // The bytes counted must be the file's own, never a compressed form of it.
  o.headers.emplace_back("Accept-Encoding", "identity");
  o.timeout = opts.deadline;
  o.connectTimeout = opts.handshake;
  o.headerTimeout = opts.headers;
  o.stallTimeout = opts.stall;
  o.cancel = opts.cancel;
  o.progressEvery = opts.progressEvery;
  return o;
}

// The error of a body that passes its ceiling.
Error overCeiling(bool sizeGiven, const FetchOptions& opts) {
  return Error(sizeGiven ? std::string(kErrBiggerThanSaid) : opts.overLimit, ErrKind::TooLarge);
}

// Words the end of a download the way the film pages show it.
Error outcome(const DownloadResult& d, bool sizeGiven, const FetchOptions& opts) {
  switch (d.end) {
    case DownloadEnd::Done:
      return {};
    case DownloadEnd::TooBig:
      return overCeiling(sizeGiven, opts);
    case DownloadEnd::Status:
      return errorf("HTTP {}", d.status);
    case DownloadEnd::Short:
      return Error(kErrEndedEarly);
    default:
      return d.err;
  }
}

}  // namespace

Error fetchToFile(const std::string& url, const fs::path& path, int64_t size, const std::function<void(double)>& progress,
                  const FetchOptions& opts) {
  const bool sizeGiven = size > 0;
  DownloadOptions o = requestOptions(opts);
  // A finished body reaches the length the server declared for it (curl reports a body cut
  // short of it as an error, and this check holds anyway); only without one is the size the
  // caller expected the mark, since a catalogue's size may be stale while the server's is not.
  o.expectedSize = sizeGiven ? size : 0;
  o.cap = sizeGiven ? size + kSlack : opts.unknownCeiling;
  if (!sizeGiven) {
    o.onLength = [&](int64_t declared, int64_t& cap) -> Error {
      if (declared <= 0) return {};
      if (declared > opts.unknownCeiling) return overCeiling(false, opts);
      size = declared;
      cap = std::min(declared + kSlack, opts.unknownCeiling);
      return {};
    };
  }
  if (progress) {
    o.progress = [&](int64_t have, int64_t) {
      if (size > 0) progress(std::min(1.0, double(have) / double(size)));
    };
  }
  // On every failure but the final rename's the part file goes: a failed download leaves nothing
  // to mistake for a film.
  return outcome(download(url, partOf(path), path, o), sizeGiven, opts);
}

}  // namespace tl
