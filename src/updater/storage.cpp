#include "updater/storage.h"

#include "core/own_files.h"
#include "core/files.h"
#include "core/folders.h"
#include "platform/files.h"
#include "updater/apply.h"
#include "updater/check.h"
#include "updater/download.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr auto kCacheMinAge = std::chrono::minutes(10);

void add(std::vector<Field>& out, const std::string& group, const fs::path& dir, FolderSize s) {
  out.push_back({group + "_path", pathToUTF8(dir)});
  out.push_back({group + "_bytes", std::to_string(s.bytes)});
  out.push_back({group + "_files", std::to_string(s.files)});
}

// Walks the regular files below root without following links; skip applies to root's own folders.
template <class F>
void walkFiles(const fs::path& root, const std::set<std::string>& skip, F&& visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    fs::file_status s = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(s)) {
      if (it.depth() == 0 && skip.count(pathToUTF8(it->path().filename()))) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(s)) visit(it->path());
  }
}

}  // namespace

FolderSize dirSize(const fs::path& root, const std::set<std::string>& skip) {
  FolderSize s;
  walkFiles(root, skip, [&](const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    if (ec) return;
    s.bytes += int64_t(n);
    s.files++;
  });
  return s;
}

std::vector<Field> storageInfo(const fs::path& game) {
  fs::path data = modDataFolder(game);
  fs::path link = linkFolder(game);
  fs::path mods = modsFolder(game);
  fs::path updates = updateFolder(mods);
  InstalledMod inst = findInstalled(mods);
  std::vector<Field> out;
  add(out, "settings", data, dirSize(data, {"photos", "music", "videos", "link"}));
  FolderSize photos = dirSize(data / "photos");
  if (inst.kind == "folder") {
    FolderSize cam = dirSize(inst.path / "camera");
    photos.bytes += cam.bytes;
    photos.files += cam.files;
  }
  add(out, "photos", data / "photos", photos);
  add(out, "music", data / "music", dirSize(data / "music"));
  add(out, "videos", data / "videos", dirSize(data / "videos"));
  FolderSize cache;
  for (std::string_view c : kLinkCacheDirs) {
    FolderSize s = dirSize(link / pathFromUTF8(std::string(c)));
    cache.bytes += s.bytes;
    cache.files += s.files;
  }
  add(out, "linkcache", link, cache);
  add(out, "link", link, dirSize(link));
  add(out, "updates", updates, dirSize(updates));
  if (inst.kind == "zip")
    if (auto n = platform::fileSize(inst.path)) out.push_back({"mod_bytes", std::to_string(*n)});
  out.push_back({"mod_kind", inst.kind});
  out.push_back({"mod_path", pathToUTF8(inst.path)});
  out.push_back({"mod_version", inst.version});
  return out;
}

int64_t clearOwnFiles(const fs::path& dir, const std::function<bool(std::string_view)>& ours,
                      std::chrono::seconds minAge, TimePoint now) {
  auto swept = sweepOwnFilesAt(dir, ours, minAge, now);
  return swept ? swept->bytes : 0;
}

bool isBackupName(std::string_view name) {
  // "<name>.zip", and what a move into the folder cut short may have left ("<name>.zip.<...>").
  return name.ends_with(".zip") || name.find(".zip.") != std::string_view::npos;
}

Result<int64_t> storageClear(const UpdaterDeps& d, const fs::path& game, const std::string& what) {
  TimePoint now = d.clock.wallNow();
  if (what == "linkcache") {
    int64_t freed = 0;
    for (std::string_view c : kLinkCacheDirs)
      freed += clearOwnFiles(linkFolder(game) / pathFromUTF8(std::string(c)),
                             [c](std::string_view name) { return isLinkCacheName(c, name); },
                             std::chrono::duration_cast<std::chrono::seconds>(kCacheMinAge), now);
    return freed;
  }
  if (what != "updates") return fail("only Tillvale Link's own downloads can be cleared from here");
  fs::path mods = modsFolder(game);
  fs::path dir = updateFolder(mods);
  // Kept apart from an install, which may be holding the only copy of the old zip in backup/.
  Lock apply(d.upd.applyMu);
  {
    Lock l(d.upd.mu);
    if (d.upd.downloading) return fail("a download is running");
  }
  // An install cut short is settled first; while one stays unsettled, or the mod's zip is
  // missing, the backup folder may hold the player's only copy.
  (void)recoverInstallsLocked(d, mods);
  int64_t freed = 0;
  // The release backups and, in a folder of their own, the mod store's; a link in it is never
  // followed.
  if (findInstalled(mods).kind != "none" && !installsPending(mods)) {
    const fs::path backups = dir / "backup";
    freed += clearOwnFiles(backups, isBackupName, std::chrono::seconds(-1), now);
    if (const fs::path store = backups / kStoreBackupFolder; !platform::isLink(store))
      freed += clearOwnFiles(store, isBackupName, std::chrono::seconds(-1), now);
  }
  for (const char* name : {kPartName, kDownloadInfo}) {
    fs::path p = dir / name;
    if (!platform::isRegularFile(p)) continue;
    auto n = platform::fileSize(p);
    if (n && !platform::removeFile(p)) freed += int64_t(*n);
  }
  return freed;
}

}  // namespace tl
