// The storage report of the phone's storage page and the clearing of the program's own
// downloads and caches.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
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
// Deletes the regular files below each folder last modified more than minAge before now (every
// file when minAge is negative); returns the bytes freed. Folders stay; errors are passed over.
int64_t clearFolders(const std::vector<std::filesystem::path>& dirs, std::chrono::seconds minAge,
                     TimePoint now);
// "updates" or "linkcache"; the bytes freed.
Result<int64_t> storageClear(const UpdaterDeps& d, const std::filesystem::path& game, const std::string& what)
    TL_EXCLUDES(d.upd.mu, d.upd.applyMu);

}  // namespace tl
