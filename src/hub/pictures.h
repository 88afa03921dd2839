// Pictures and videos of the hub, cached as files beside the documents, and the pictures the
// player sends from the game folder.
//
// Cached names, relative to an identity's document folder with "/" separators:
//   avatars/<stem>_r.png      a 192 x 192 circular picture
//   <sub>/<stem>_<w>x<h>.png  every other sub-folder ("covers", "gram", "stories", "dealer"...)
//   videos/<stem>.ogv
// A stem is 16 lower-case hex digits; anything else is no picture, so a server-given name can
// never pick a path.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/image.h"
#include "core/mutex.h"
#include "core/state.h"

namespace tl {

struct Request;

inline constexpr int kAvatarSize = 192;
inline constexpr int64_t kPictureMaxBytes = 8ll << 20;
inline constexpr int64_t kVideoMaxBytes = 80ll << 20;
inline constexpr std::chrono::seconds kPictureTimeout{30};
inline constexpr std::chrono::seconds kVideoTimeout{300};

// Given whenever a player other than the host tries to send a picture.
inline const Error errNoPictures("pictures only work for the player running Tillvale Link", ErrKind::NoPictures);

// True for exactly 16 lower-case hex digits.
bool isPictureStem(std::string_view s);

// The cached file of a hub picture in sub-folder sub of dir, fetched from the hub when it is not
// there yet. Returns the name relative to dir. Avatars are cut to a circle.
Result<std::string> hubPicture(const Config& c, const std::filesystem::path& dir, std::string_view sub,
                               std::string_view stem);

// The first file of dir/sub named <prefix>_<w>x<h>.png (in name order), as "<sub>/<name>";
// empty when there is none. The cache lookup of sized pictures; prefix holds no "_".
std::string findSizedPicture(const std::filesystem::path& dir, std::string_view sub, std::string_view prefix);

// A size x size picture of the centred square of src, box-averaged, with an anti-aliased
// circular alpha mask.
Image roundAvatar(const Image& src, int size = kAvatarSize);

// ---- videos ----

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
  // Ends every wait of runOne; later calls return at once.
  void stop() TL_EXCLUDES(mu_);
  bool stopped() TL_EXCLUDES(mu_);
  // The jobs waiting, oldest first, and whether a stem is queued or downloading.
  std::vector<VideoJob> waiting() TL_EXCLUDES(mu_);
  bool busy(const std::string& stem) TL_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  std::set<std::string> busy_ TL_GUARDED_BY(mu_);
  std::deque<VideoJob> q_ TL_GUARDED_BY(mu_);
  bool stopped_ TL_GUARDED_BY(mu_) = false;
};

// The video's name relative to dir when its file is there; otherwise "" and its download is
// queued on q (a full queue drops the offer; a later call offers it again).
std::string hubVideo(VideoQueue& q, const Config& c, const std::filesystem::path& dir, std::string_view stem);

// ---- files ----

// Downloads one file of at most max bytes to path, through path + ".part".
Error fetchFile(const std::string& url, const std::filesystem::path& path, int64_t max);
// Deletes every entry of dir last modified more than age ago; problems are passed over.
void cleanFolder(const std::filesystem::path& dir, std::chrono::seconds age);

// ---- pictures the player sends ----

// A picture to upload: its absolute path and the crop text "x,y,w,h" (fractions of the picture,
// origin at the bottom-left corner).
struct upPic {
  std::filesystem::path path;
  std::string crop;
};

// A finished multipart/form-data body and its content type (with the boundary).
struct multipartBody {
  std::string data;
  std::string contentType;
};

// The absolute path of a PNG or JPEG picture inside the game folder, or
// "that picture can't be sent".
Result<std::filesystem::path> gamePicture(const std::filesystem::path& game, std::string_view p);
// The picture's bytes, cut to its crop as a PNG when the crop asks for a part of it.
Result<std::string> readPicture(const upPic& p);
// The multipart form of text fields and picture parts.
Result<multipartBody> uploadForm(const std::map<std::string, std::string>& fields,
                                 const std::map<std::string, std::vector<upPic>>& files);

// Takes the picture named by a request field: for the host, the checked path in the game folder
// with the request's crop; for any other player errNoPictures.
using PictureTaker = std::function<Result<upPic>(std::string_view field)>;
PictureTaker pictureTaker(const Request& req, const std::filesystem::path& game);

}  // namespace tl
