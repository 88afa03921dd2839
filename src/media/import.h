// The camera roll: once a minute the newest screenshots of the game and of the desktop are
// shrunk to at most 1600 pixels and written as PNG files into the mod data folder's `camera`
// folder, which then holds exactly the 40 newest of them.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/image.h"
#include "core/state.h"
#include "core/timefmt.h"
#include "core/wake.h"

namespace tl {

inline constexpr std::chrono::seconds kImportFirstPass{20};
inline constexpr std::chrono::seconds kImportEvery{60};
// The newest pictures kept in the camera roll.
inline constexpr size_t kImportNewest = 40;
// Files outside this size window are not pictures worth importing (icons, or huge exports).
inline constexpr uint64_t kImportMinBytes = 8192;
inline constexpr uint64_t kImportMaxBytes = 26'214'400;  // 25 MiB
// Pictures larger than this (by their header) are never decoded.
inline constexpr int64_t kImportPixels = 40'000'000;
inline constexpr int kImportSide = 1600;
inline constexpr const char* kImportFolder = "camera";

// One candidate picture.
struct imgFile {
  std::filesystem::path path;
  TimePoint mod;      // last modification
  uint64_t size = 0;  // bytes
};

// The import task's record: its wake-up (the program stopping).
struct ImportRecord {
  Wake wake;
};

struct ImportDeps {
  State& state;
  ImportRecord& rec;
  const TimeSource& clock;  // the loop's waits
  DecodeSlots* decodes = nullptr;  // the program's decode turns (none: no waiting)
};

// What one pass did.
struct ImportPass {
  size_t found = 0;    // accepted files in the sources (each path once)
  size_t kept = 0;     // of them, the newest taken
  size_t present = 0;  // already in the camera roll
  size_t decoded = 0;  // pictures decoded
  size_t written = 0;  // pictures written
  size_t skipped = 0;  // refused or failed (header, size, decoding, writing)
  size_t removed = 0;  // files of older imports deleted
};

// The screenshot folders, in order: the game's `screenshots`, then (with a known home folder)
// Pictures/Screenshots, OneDrive/Pictures/Screenshots and Downloads in it, then
// Pictures/Screenshots under oneDrive (when given).
std::vector<std::filesystem::path> importSources(const std::filesystem::path& gameFolder,
                                                 const std::filesystem::path& home,
                                                 const std::filesystem::path& oneDrive);

// The accepted files of the folders (unreadable ones skipped), each path once (compared in lower
// case), newest first; equal times in the order of their lower-cased paths.
std::vector<imgFile> importCandidates(const std::vector<std::filesystem::path>& sources);
// "import_<local date>_<local time>_<8 hex of the SHA-1 of path|size|unix seconds>"; "" when the
// time cannot be shown.
std::string importKey(const imgFile& f);

// One pass into `camera`: imports the newest pictures of the sources that are not there yet and
// deletes the imports no longer among them.
ImportPass importInto(const ImportDeps& d, const std::vector<std::filesystem::path>& sources,
                      const std::filesystem::path& camera);
// One pass for a game folder: its sources into <mod data folder>/camera.
ImportPass importPictures(const ImportDeps& d, const std::filesystem::path& gameFolder);
// One attempt of the task: a pass when a game folder is known and the import is switched on.
void importTick(const ImportDeps& d);
// The task: the first pass after 20 s, then one every 60 s, until stop is true (post d.rec.wake
// to end a wait early).
void importLoop(const ImportDeps& d, const std::atomic<bool>& stop);

}  // namespace tl
