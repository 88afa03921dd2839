// What the program owns in folders it shares with the player: the names it writes into the cache
// folders of the link folder, sweeps that delete those names only, and files written for the
// player's eyes only. A cache folder the player moved elsewhere, or pointed at a folder of their
// own, loses nothing of theirs.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "platform/write_kind.h"
#include "core/image.h"
#include "core/xml.h"
#include "platform/clock.h"

namespace tl {

// Exactly n lower-case hex digits.
bool isLowerHex(std::string_view s, size_t n);
// Whether name is "<prefix>_<w>x<h>.png", a sized picture name (a temporary file of a write under
// way ends in ".tmp" and is not one).
bool isSizedName(std::string_view name, std::string_view prefix);
// Film thumbnails: "thumb_<safe name>.png".
bool isThumbName(std::string_view name);
// The hub's picture cache: "<16 hex>_<...>.png" pictures, "<16 hex>.ogv" videos and their
// ".ogv.part" downloads.
bool isPictureCacheFile(std::string_view name);
// Pictures named by a 12-digit id (message photos, picture chat snaps): "<12 hex>_<w>x<h>.png".
bool isIdPictureName(std::string_view name);
// Whether name is one the program writes into the cache folder `folder` of the link folder
// ("thumbs", "gram", "avatars", "videos", "blinkly", "msgpics", "tv", "stories"), or a temporary
// file of such a write.
bool isLinkCacheName(std::string_view folder, std::string_view name);

// What a sweep deleted.
struct Swept {
  int64_t files = 0;
  int64_t bytes = 0;
};
// Deletes the regular files of `dir` whose names `ours` accepts and whose modification time is
// more than maxAge before `now` (any age when maxAge is negative), found and removed without
// following links in it: links, folders and names of others are left alone. A folder that is
// itself a link or junction (the player moved it to another disk) is cleaned through it, of the
// same names only. A missing folder is success; one that cannot be listed is the error.
Result<Swept> sweepOwnFilesAt(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours,
                              std::chrono::seconds maxAge, TimePoint now);

// Files that hold anything personal (messages, mail, profiles, private pictures, settings with
// secrets): readable and writable by their owner only.
inline constexpr std::filesystem::perms kOwnerOnly = std::filesystem::perms(0600);
// writeXMLFile and writePNG for such files.
Error writePrivateXMLFile(const std::filesystem::path& path, const XmlElement& root, WriteKind kind);
Error writePrivatePNG(const std::filesystem::path& path, const Image& img, WriteKind kind);

}  // namespace tl
