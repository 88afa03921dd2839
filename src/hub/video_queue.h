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
#include "base/error.h"
#include "base/mutex.h"
#include "core/state.h"

namespace tl {

inline constexpr int64_t kVideoMaxBytes = 80ll << 20;
inline constexpr std::chrono::seconds kVideoTimeout{300};

struct VideoJob {
  std::string url;
  std::filesystem::path path;
  std::string stem;
};

// The video download queue: at most kCap waiting jobs, and the stems queued or downloading.
class VideoQueue {
 public:
  static constexpr size_t kCap = 64;

  // Queues the job without waiting unless its stem is busy or the queue is full; true when taken.
  bool offer(VideoJob job) TL_EXCLUDES(mu_);
  // Takes the oldest job, waiting up to `wait` for one, downloads it (a failure is logged to st)
  // and frees its stem. False when no job came or the queue was stopped.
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
  mutable Mutex mu_;
  CondVar cv_;
  std::set<std::string, std::less<>> busy_ TL_GUARDED_BY(mu_);
  std::deque<VideoJob> q_ TL_GUARDED_BY(mu_);
  bool stopped_ TL_GUARDED_BY(mu_) = false;
};

// The video's name relative to dir when its file is there; otherwise "" and its download is
// queued on q (a full queue drops the offer; a later call offers it again).
std::string hubVideo(VideoQueue& q, const Config& c, const std::filesystem::path& dir, std::string_view stem);

// Downloads one file of at most max bytes to path, through path + ".part".
Error fetchFile(const std::string& url, const std::filesystem::path& path, int64_t max);

}  // namespace tl
