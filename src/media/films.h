// The film finder: searches public-domain cartoons and classic TV in the film archive
// (`videoSearch`, 12 results with a thumbnail each) and downloads a chosen film as Ogg Video into
// the mod's `videos` folder (`videoGet`), with its progress in the download records. A built-in
// block list keeps unsuitable titles from being shown or fetched.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "base/error.h"
#include "core/image.h"
#include "core/json.h"
#include "base/mutex.h"
#include "core/state.h"
#include "request/documents.h"
#include "request/table.h"

namespace tl {

inline constexpr const char* kErrVideoOff = "Shedcast Online is off in Tillvale Link";
inline constexpr const char* kErrNoVideoPicked = "no video picked";
inline constexpr const char* kErrVideoBlocked = "that video isn't available on YeltTube";
inline constexpr size_t kSearchResults = 12;
inline constexpr int kSearchRows = 30;
inline constexpr size_t kTitleMax = 80;
inline constexpr size_t kDownloadErrorMax = 200;
inline constexpr size_t kSafeNameMax = 60;
// Thumbnails and posters are small pictures: refused from their header above this.
inline constexpr int64_t kFilmPicturePixels = 4ll * 1024 * 1024;
inline constexpr const char* kFilmFilter =
    "mediatype:movies AND format:\"Ogg Video\" AND (collection:classic_cartoons OR collection:classic_tv)";

// "no game-playable copy (.ogv) under %d MB".
Error errNoPlayableCopy(int maxMB);

// The targets being downloaded now: one download per file, a second request for the same file
// waits for the first to end.
class FilmTargets {
 public:
  // Waits until no other download holds `target`, then holds it.
  void acquire(const std::filesystem::path& target) TL_EXCLUDES(mu_);
  void release(const std::filesystem::path& target) TL_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  std::set<std::filesystem::path> busy_ TL_GUARDED_BY(mu_);
};

// What the film finder is given by the program.
struct FilmDeps {
  std::string archiveBase;  // without a trailing slash
  State& state;             // the activity log
  FilmTargets& targets;
  // Stores a download record where status.xml and the panel read it (under the bus lock): a new
  // id joins the end of the order, a known one keeps its place.
  std::function<void(const Download&)> record;
  DecodeSlots* decodes = nullptr;          // the program's decode turns (none: no waiting)
  const std::atomic<bool>* cancel = nullptr;  // true once the program stops: downloads end
};

// Whether a text names something on the block list (lower-cased, underscores read as blanks).
bool blockedVideo(std::string_view text);
// A JSON value as text: a string itself, a number rounded to a whole one, a list its first
// element; anything else "".
std::string str(const json* value);
std::string str(const json& value);
// Running time text (h:m:s, m:s or minutes with anything after) in whole minutes; 0 if unread.
int64_t runtimeMinutes(std::string_view text);
// The text with everything but letters, digits, blank, underscore, full stop and hyphen removed,
// trimmed and cut to 60 characters; "video" when nothing is left.
std::string safeName(std::string_view text);
// The search expression for a user's query (brackets, quotes and backslashes become blanks, so
// the query cannot leave its group).
std::string filmQuery(std::string_view query);

// Up to 12 results for the query, most downloaded first, each with its thumbnail in
// linkDir/thumbs once it could be fetched.
Result<std::vector<Item>> videoSearch(const FilmDeps& d, const std::filesystem::path& linkDir, std::string_view query,
                                      const Config& c);
// Downloads the largest playable copy of a film under the size limit into the mod's videos
// folder; returns its file name (at once when it is already there).
Result<std::string> videoGet(const FilmDeps& d, const std::filesystem::path& game, const std::string& id,
                             const std::string& title, const Config& c);

// Serves videoSearch and videoGet (the download in the long lane).
void registerFilmRequests(RequestTable& t, const FilmDeps& d);

}  // namespace tl
