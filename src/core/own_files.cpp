#include "core/own_files.h"

#include <algorithm>

#include "core/files.h"
#include "core/png.h"
#include "platform/files.h"

namespace tl {

namespace {

bool ownInFolder(std::string_view folder, std::string_view name) {
  if (folder == "thumbs") return isThumbName(name);
  if (folder == "blinkly" || folder == "msgpics") return isIdPictureName(name);
  // The TV channel keeps its list beside its videos.
  if (folder == "tv" && name == "channel.xml") return true;
  return isPictureCacheFile(name);
}

}  // namespace

bool isLowerHex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isSizedName(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + 1 + 4 || !name.starts_with(prefix) || name[prefix.size()] != '_' ||
      !name.ends_with(".png"))
    return false;
  std::string_view mid = name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - 4);
  return mid.find('x') != std::string_view::npos;
}

bool isThumbName(std::string_view name) { return name.starts_with("thumb_") && name.ends_with(".png"); }

bool isPictureCacheFile(std::string_view name) {
  if (name.size() < 17 || !isLowerHex(name.substr(0, 16), 16)) return false;
  std::string_view rest = name.substr(16);
  return (rest.starts_with("_") && rest.ends_with(".png")) || rest == ".ogv" || rest == ".ogv.part";
}

bool isIdPictureName(std::string_view name) {
  return name.size() > 13 && isLowerHex(name.substr(0, 12), 12) && isSizedName(name, name.substr(0, 12));
}

bool isLinkCacheName(std::string_view folder, std::string_view name) {
  return ownInFolder(folder, name) || isTempOf(name, [&](std::string_view n) { return ownInFolder(folder, n); });
}

Result<Swept> sweepOwnFilesAt(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours,
                              std::chrono::seconds maxAge, TimePoint now) {
  Swept swept;
  if (!platform::pathExists(dir)) return swept;
  auto files = platform::listOwnFiles(dir);
  if (!files) return fail(files.error());
  for (const auto& f : *files) {
    if ((maxAge.count() >= 0 && now - f.modified <= maxAge) || !ours(pathToUTF8(f.name))) continue;
    auto bytes = platform::fileSize(dir / f.name);
    // A file that cannot be removed now is tried again on the next sweep.
    if (platform::removeOwnFile(dir, f.name)) continue;
    swept.files++;
    swept.bytes += bytes ? int64_t(*bytes) : 0;
  }
  return swept;
}

Error writePrivateXMLFile(const std::filesystem::path& path, const XmlElement& root, WriteKind kind) {
  return writeFileAtomic(path, renderXML(root), kind, kOwnerOnly);
}

Error writePrivatePNG(const std::filesystem::path& path, const Image& img, WriteKind kind) {
  return writePNG(path, img, kind, kOwnerOnly);
}

}  // namespace tl
