// Videos of the hub, downloaded one at a time in the background into
// videos/<stem>.ogv of an identity's document folder (<stem> as for pictures).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/retry_waits.h"
#include "base/error.h"
#include "base/mutex.h"
#include "core/state.h"
#include "platform/clock.h"

namespace tl {

inline constexpr int64_t kVideoMaxBytes = 80ll << 20;
inline constexpr std::chrono::seconds kVideoTimeout{300};
// A video whose download failed is offered again after a minute, then after doubling waits up to
// a day: a post stays in the feed for days, and each attempt may cost up to 80 MiB.
inline constexpr std::chrono::minutes kVideoRetryFirst{1};
inline constexpr std::chrono::hours kVideoRetryMax{24};

struct VideoJob {
  std::string url;
  std::filesystem::path path;
  std::string stem;
};

// The video download queue: at most kCap waiting jobs, the stems queued or downloading, and the
// waits of stems whose download failed.
class VideoQueue {
 public:
  static constexpr size_t kCap = 64;

  // clock times the waits after failures.
  explicit VideoQueue(const TimeSource& clock) : clock_(clock) {}

  // Queues the job without waiting unless its stem is busy or waiting after a failure, or the
  // queue is full; true when taken.
  bool offer(VideoJob job) TL_EXCLUDES(mu_);
  // Takes the oldest job, waiting up to `wait` for one, downloads it and frees its stem. A failure
  // starts the stem's next wait and is logged to st the first time only. False when no job came
  // or the queue was stopped.
  bool runOne(std::chrono::milliseconds wait, State& st) TL_EXCLUDES(mu_);
  // Ends every wait of runOne and refuses new jobs; later calls return at once.
  void stop() TL_EXCLUDES(mu_);
  bool stopped() const TL_EXCLUDES(mu_);

  // The jobs waiting, oldest first.
  std::vector<VideoJob> waiting() const TL_EXCLUDES(mu_);
  // True while the stem is queued or downloading.
  bool busy(std::string_view stem) const TL_EXCLUDES(mu_);
  // True when nothing is queued or downloading.
  bool idle() const TL_EXCLUDES(mu_);

 private:
  const TimeSource& clock_;
  mutable Mutex mu_;
  CondVar cv_;
  std::set<std::string, std::less<>> busy_ TL_GUARDED_BY(mu_);
  std::deque<VideoJob> q_ TL_GUARDED_BY(mu_);
  RetryWaits failing_ TL_GUARDED_BY(mu_){kVideoRetryFirst, kVideoRetryMax};
  bool stopped_ TL_GUARDED_BY(mu_) = false;
};

// The video's name relative to dir when its file is there; otherwise "" and its download is
// queued on q (a full queue drops the offer; a later call offers it again).
std::string hubVideo(VideoQueue& q, const Config& c, const std::filesystem::path& dir, std::string_view stem);

// Downloads one file of at most max bytes to path, through path + ".part". An answer that
// declares a longer body fails "too big" at its headers, before any of it is read.
Error fetchFile(const std::string& url, const std::filesystem::path& path, int64_t max);

}  // namespace tl
