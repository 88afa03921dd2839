// The storage report of the phone's storage page and the clearing of the program's own
// downloads and caches.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "request/documents.h"
#include "updater/deps.h"

namespace tl {

struct FolderSize {
  int64_t bytes = 0;
  int64_t files = 0;
};

// The program's cache folders inside the link folder, in report order.
inline constexpr std::array<std::string_view, 8> kLinkCacheDirs = {
    "thumbs", "gram", "avatars", "videos", "blinkly", "msgpics", "tv", "stories"};

// Regular files below root (links never followed); folders directly inside root whose names are
// in skip are left out. A missing root is zero.
FolderSize dirSize(const std::filesystem::path& root, const std::set<std::string>& skip = {});
// The report's answer fields.
std::vector<Field> storageInfo(const std::filesystem::path& game);
// The mod store's backups, inside the updates folder's backup folder.
inline constexpr const char* kStoreBackupFolder = "modstore";

// Deletes the program's own files of dir (names `ours` accepts) last modified more than minAge
// before now (every one when minAge is negative); returns the bytes freed. Only regular files
// directly in dir are deleted, and no link in it is followed; a dir that is itself a link is
// cleaned through it, of the same names only. Errors are passed over.
int64_t clearOwnFiles(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours,
                      std::chrono::seconds minAge, TimePoint now);
// The names in the backup folders: zips, and leftovers of a move into them cut short.
bool isBackupName(std::string_view name);
// "updates" or "linkcache"; the bytes freed.
Result<int64_t> storageClear(const UpdaterDeps& d, const std::filesystem::path& game, const std::string& what)
    TL_EXCLUDES(d.upd.mu, d.upd.applyMu);

}  // namespace tl
