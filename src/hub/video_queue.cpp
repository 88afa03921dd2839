#include "hub/video_queue.h"

#include <fstream>

#include "core/files.h"
#include "core/http.h"
#include "core/state.h"
#include "hub/client.h"
#include "hub/picture_cache.h"
#include "platform/files.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

// Removes a file, ignoring failure.
void removeQuietly(const fs::path& p) { (void)platform::removeFile(p); }

}  // namespace

Error fetchFile(const std::string& url, const fs::path& path, int64_t max) {
  const fs::path part = fs::path(path) += ".part";
  platform::OutputFile f;
  bool tooBig = false, writeFailed = false;
  int64_t got = 0;
  auto closePart = [&] {
    if (!f.isOpen()) return;
    if (f.close()) writeFailed = true;
  };
  auto openPart = [&]() -> bool {
    if (f.isOpen()) return true;
    if (makeDirs(path.parent_path())) return false;
    return !f.open(part);
  };

  HttpRequest req;
  req.url = url;
  req.timeout = kVideoTimeout;
  req.maxBody = 0;  // the sink below enforces max
  // Only a 200 answer's body is kept: an error page, however long, ends the exchange at its
  // headers and is reported by its status.
  req.onResponse = [](const HttpResponse& head) { return head.status == 200; };
  req.sink = [&](std::string_view chunk) {
    if (got + int64_t(chunk.size()) > max) {
      tooBig = true;
      return false;
    }
    got += int64_t(chunk.size());
    if (!openPart() || f.write(chunk)) {
      writeFailed = true;
      return false;
    }
    return true;
  };
  auto res = httpDo(req);
  if (res && res->status == 200 && !tooBig && !writeFailed && !openPart()) writeFailed = true;
  closePart();
  auto failWith = [&](Error e) {
    removeQuietly(part);
    return e;
  };
  if (tooBig) return failWith(Error("too big", ErrKind::TooLarge));
  if (writeFailed) return failWith(errorf("could not save {}", slashPath(path.filename())));
  if (!res) return failWith(res.error());
  if (res->status != 200) return failWith(Error(fmt::format("server said {}", res->status), statusKind(res->status)));
  if (Error e = platform::renamePath(part, path)) return failWith(e);
  return {};
}

bool VideoQueue::offer(VideoJob job) {
  {
    Lock lk(mu_);
    if (stopped_ || busy_.count(job.stem) || q_.size() >= kCap) return false;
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
  if (Error e = fetchFile(job.url, job.path, kVideoMaxBytes)) st.logf("video {}: {}", job.stem, e.message());
  Lock lk(mu_);
  busy_.erase(job.stem);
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
