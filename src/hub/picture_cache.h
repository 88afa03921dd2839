// Pictures of the hub, cached as files beside the documents.
//
// Cached names, relative to an identity's document folder with "/" separators:
//   avatars/<stem>_r.png      a 192 x 192 circular picture
//   <sub>/<stem>_<w>x<h>.png  every other sub-folder ("covers", "gram", "stories", "dealer"...)
// A stem is 16 lower-case hex digits; anything else is no picture, so a server-given name can
// never pick a path.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/own_files.h"
#include "base/error.h"
#include "core/http.h"
#include "core/image.h"
#include "base/mutex.h"
#include "platform/clock.h"

namespace tl {

inline constexpr int kAvatarSize = 192;
inline constexpr int64_t kPictureMaxBytes = 8ll << 20;
inline constexpr std::chrono::seconds kPictureTimeout{30};

// True for exactly 16 lower-case hex digits.
bool isPictureStem(std::string_view s);

// At most this many refused pictures are remembered; the oldest is forgotten first.
inline constexpr size_t kMaxRefusedPictures = 2048;

// What scans of picture folders found: for each folder, the first sized name of each prefix (the
// name up to its first "_"). A sync resolves hundreds of pictures in folders of thousands of
// files, so hits are answered from here and checked with one stat, and only a miss (or a stale
// hit) scans the folder again. The program keeps one; lookups without one scan every time.
//
// It also remembers the pictures the hub could not give (an error status, an answer over its
// cap, a picture that does not decode or is too large), by the folder and the address they were
// fetched from, so a sync does not fetch them again. The hub names a picture by its stem or id,
// which changes with the picture, so a changed picture has a new address and is fetched.
class PictureIndex {
 public:
  // Why the picture at url for folder was refused before; no error when it was not.
  Error refusal(const std::string& folder, const std::string& url) const;
  void refuse(const std::string& folder, const std::string& url, const Error& why);

  // The remembered name of prefix in folder (a folder path with "/" separators), or "".
  std::string find(const std::string& folder, std::string_view prefix) const;
  // Replaces what is known of folder with a fresh scan.
  void replace(const std::string& folder, std::map<std::string, std::string, std::less<>> names);
  void remember(const std::string& folder, std::string_view prefix, std::string_view name);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>> folders_ TL_GUARDED_BY(mu_);
  std::map<std::string, Error, std::less<>> refused_ TL_GUARDED_BY(mu_);
  std::deque<std::string> refusedOrder_ TL_GUARDED_BY(mu_);  // oldest first
};

// The cached file of a hub picture in sub-folder sub of dir, fetched from the hub when it is not
// there yet. Returns the name relative to dir. Avatars are cut to a circle. A picture over
// kStoredPicturePixels is refused; the decode waits for a turn of `decodes` (when given), and
// sized names and refusals are looked up through `index` (when given).
Result<std::string> hubPicture(const Config& c, const std::filesystem::path& dir, std::string_view sub,
                               std::string_view stem, DecodeSlots* decodes = nullptr, PictureIndex* index = nullptr);

// The first file of dir/sub named <prefix>_<w>x<h>.png (in name order), as "<sub>/<name>";
// empty when there is none. The cache lookup of sized pictures; prefix holds no "_". With an
// index, a remembered name that still exists is answered without a scan.
std::string findSizedPicture(const std::filesystem::path& dir, std::string_view sub, std::string_view prefix,
                             PictureIndex* index = nullptr);


// The first sized name of each prefix among the files of folder, in name order: prefix -> name.
// Nothing when the folder cannot be listed.
std::map<std::string, std::string, std::less<>> sizedPictures(const std::filesystem::path& folder);

// A picture of the hub's API named by an id, such as a message photo or a picture chat snap.
struct IdPicture {
  std::string_view sub;     // the sub-folder of the identity's folder it is cached in
  std::string_view id;      // the file prefix; checked by the caller
  std::string path;         // the API path and query it is fetched from
  int64_t maxBytes = 0;     // a larger answer is refused
  std::string caFile;       // certificates to trust instead of the system's ("" = the system's)
};
// The cached "<sub>/<id>_<w>x<h>.png" of dir (the first one found is answered at once), else
// fetched with the hub token of c, kHubPictureTimeout for the exchange and at most p.maxBytes,
// decoded (at most kStoredPicturePixels, in a turn of `decodes` when given) and written at its
// own size. A status other than 200 fails "picture: <status>". A picture refused before (as
// `index` remembers) fails again without a request.
Result<std::string> idPicture(const Config& c, const std::filesystem::path& dir, const IdPicture& p,
                              DecodeSlots* decodes = nullptr, PictureIndex* index = nullptr);

// Fetches the picture of req (any status but 200 fails "picture: <status>"), decodes it (at most
// kStoredPicturePixels, in a turn of `decodes` when given) and writes it at its own size as
// dir/sub/<prefix>_<w>x<h>.png. Returns "<sub>/<name>". The prefix is the caller's to check. A
// picture refused before (as `index` remembers) fails again without a request.
Result<std::string> fetchSizedPicture(const HttpRequest& req, const std::filesystem::path& dir, std::string_view sub,
                                      std::string_view prefix, DecodeSlots* decodes = nullptr,
                                      PictureIndex* index = nullptr);

// A size x size picture of the centred square of src, box-averaged, with an anti-aliased
// circular alpha mask.
Image roundAvatar(const Image& src, int size = kAvatarSize);

// Deletes the cache's own files (pictures, videos, their downloads and temporary files) in dir
// last modified more than age ago, never following a link in it (a folder that is itself a link
// is cleaned through it, of these names only). Problems are passed over.
void cleanFolder(const std::filesystem::path& dir, std::chrono::seconds age, const TimeSource& clock);
// The same for sub-folder sub of dir, passing over the files named in keep ("<sub>/<name>", the
// names the documents use).
void cleanFolder(const std::filesystem::path& dir, std::string_view sub, std::chrono::seconds age,
                 const TimeSource& clock, const std::set<std::string>& keep);

}  // namespace tl
