#include "hub/video_queue.h"

#include "core/download.h"
#include "core/files.h"
#include "core/http.h"
#include "core/state.h"
#include "hub/client.h"
#include "hub/picture_cache.h"

namespace tl {

namespace fs = std::filesystem;

Error fetchFile(const std::string& url, const fs::path& path, int64_t max) {
  const fs::path part = partOf(path);
  DownloadOptions o;
  o.timeout = kVideoTimeout;
  o.cap = max;
  // A body declared longer than the cap is refused before a byte of it is read.
  o.onLength = [](int64_t declared, int64_t& cap) -> Error {
    if (cap > 0 && declared > cap) return Error("too big", ErrKind::TooLarge);
    return {};
  };
  // Only a 200 answer's body is kept: an error page, however long, ends the exchange at its
  // headers and is reported by its status.
  DownloadResult d = download(url, part, path, o);
  switch (d.end) {
    case DownloadEnd::Done:
      return {};
    case DownloadEnd::TooBig:
      return Error("too big", ErrKind::TooLarge);
    case DownloadEnd::Status:
      return Error(fmt::format("server said {}", d.status), statusKind(d.status));
    case DownloadEnd::Refused:
      return d.err;
    case DownloadEnd::NotPlaced:
      removeQuietly(part);
      return d.err;
    case DownloadEnd::Transport:
      return d.err;
    default:
      return errorf("could not save {}", slashPath(path.filename()));
  }
}

bool VideoQueue::offer(VideoJob job) {
  {
    Lock lk(mu_);
    if (stopped_ || busy_.count(job.stem) || q_.size() >= kCap || !failing_.due(job.stem, clock_.steadyNow()))
      return false;
    busy_.insert(job.stem);
    q_.push_back(std::move(job));
  }
  cv_.notifyOne();
  return true;
}

bool VideoQueue::runOne(std::chrono::milliseconds wait, State& st) {
  VideoJob job;
  {
    Lock lk(mu_);
    if (!cv_.waitFor(mu_, wait, [&]() TL_REQUIRES(mu_) { return !q_.empty() || stopped_; })) return false;
    if (stopped_) return false;
    job = std::move(q_.front());
    q_.pop_front();
  }
  Error err = fetchFile(job.url, job.path, kVideoMaxBytes);
  bool firstFailure = false;
  {
    Lock lk(mu_);
    busy_.erase(job.stem);
    const SteadyTime now = clock_.steadyNow();
    failing_.forgetIdle(now);
    if (err) firstFailure = failing_.failed(job.stem, now);
    else failing_.forget(job.stem);
  }
  // A video that keeps failing is named once, not at every attempt: the log stays readable.
  if (firstFailure) st.logf("video {}: {}", job.stem, err.message());
  return true;
}

void VideoQueue::stop() {
  {
    Lock lk(mu_);
    stopped_ = true;
  }
  cv_.notifyAll();
}

bool VideoQueue::stopped() const {
  Lock lk(mu_);
  return stopped_;
}

std::vector<VideoJob> VideoQueue::waiting() const {
  Lock lk(mu_);
  return {q_.begin(), q_.end()};
}

bool VideoQueue::busy(std::string_view stem) const {
  Lock lk(mu_);
  return busy_.contains(stem);
}

bool VideoQueue::idle() const {
  Lock lk(mu_);
  return q_.empty() && busy_.empty();
}

std::string hubVideo(VideoQueue& q, const Config& c, const fs::path& dir, std::string_view stem) {
  if (!isPictureStem(stem)) return {};
  std::string name = "videos/" + std::string(stem) + ".ogv";
  if (isFile(dir / name)) return name;
  std::string base = hubURL(c);
  if (base.empty()) return {};
  q.offer({base + "/vid/" + std::string(stem) + ".ogv", dir / name, std::string(stem)});
  return {};
}

}  // namespace tl
