#include "updater/apply.h"

#include <algorithm>
#include <fstream>

#include "core/files.h"
#include "core/folders.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "updater/check.h"
#include "updater/download.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGamePrefix = "farmingsimulator2025";
constexpr size_t kKernelNameLen = 15;  // Linux cuts a process's short name here
constexpr size_t kMaxErrorLen = 240;
constexpr const char* kChangedOnDisk = "the downloaded update changed on disk - download it again";

bool safeChar(char32_t r) {
  return (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || r == '.' || r == '_' ||
         r == '-';
}

void removeQuietly(const fs::path& p) { ignore(platform::removeFile(p)); }  // tried again on the next pass

Error copyInto(const fs::path& src, const fs::path& tmp) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return errorf("open {}: cannot read the file", pathToUTF8(src));
  platform::OutputFile out;
  if (auto err = out.open(tmp)) return err;
  std::vector<char> buf(1 << 16);
  Error copyErr;
  while (in && !copyErr) {
    in.read(buf.data(), std::streamsize(buf.size()));
    if (in.gcount() > 0) copyErr = out.write(std::string_view(buf.data(), size_t(in.gcount())));
  }
  if (!copyErr && in.bad()) copyErr = errorf("read {}: failed", pathToUTF8(src));
  Error closeErr = out.close();
  return copyErr ? copyErr : closeErr;
}

}  // namespace

bool gameInProcessList(const Result<std::vector<std::string>>& names) {
  if (!names) return true;  // in doubt, the game runs
  for (const auto& n : *names) {
    std::string lower = asciiLower(n);
    if (lower.starts_with(kGamePrefix)) return true;
    // A short name cut by the kernel that may be the game's.
    if (lower.size() == kKernelNameLen && kGamePrefix.starts_with(lower)) return true;
  }
  return false;
}

bool gameRunning() { return gameInProcessList(platform::runningProcessNames()); }

std::string safeVersion(std::string_view v) {
  if (v.empty()) return "unknown";
  std::string out;
  for (size_t i = 0; i < v.size();) {
    size_t start = i;
    char32_t r = decodeRune(v, i);
    if (safeChar(r) && i - start == 1)
      out.push_back(char(r));
    else
      out.push_back('_');
  }
  return clip(out, 32);
}

Error moveFile(const fs::path& src, const fs::path& dst) {
  if (!platform::renamePath(src, dst)) return {};
  fs::path tmp = pathFromUTF8(pathToUTF8(dst) + ".yeltnew");
  if (auto err = copyInto(src, tmp)) {
    removeQuietly(tmp);
    return err;
  }
  if (auto err = platform::renamePath(tmp, dst)) {
    removeQuietly(tmp);
    return err;
  }
  return platform::removeFile(src);
}

std::string backupStamp(TimePoint t, char sep) {
  std::string s = localDateTime(t);  // YYYY-MM-DD HH:MM:SS
  std::string out;
  for (char c : s) {
    if (c == ' ')
      out.push_back(sep);
    else if (c != '-' && c != ':')
      out.push_back(c);
  }
  return out;
}

Error moveAside(const fs::path& src, const fs::path& backup, const MoveFn& move) {
  Error err = move(src, backup);
  // A copy that was made before the old file refused to go stays out of the backup folder.
  if (err && platform::isRegularFile(src)) {
    removeQuietly(backup);
    removeQuietly(pathFromUTF8(pathToUTF8(backup) + ".yeltnew"));
  }
  return err;
}

Error moveInOrRestore(const fs::path& fresh, const fs::path& target, const fs::path& backup, const MoveFn& move,
                      bool& restored) {
  restored = true;
  Error err = move(fresh, target);
  if (!err) return {};
  if (move(backup, target)) {
    restored = false;
    return errorf("update failed and the old mod could not be put back - it is in {}: {}", pathToUTF8(backup),
                  err.message());
  }
  return err;
}

void pruneBackups(const fs::path& dir, size_t keep, const fs::path& keepAlso) {
  auto list = platform::listFolder(dir);
  if (!list) return;
  struct Backup {
    fs::path path;
    TimePoint mtime;
  };
  std::vector<Backup> found;
  for (const auto& e : *list) {
    if (e.isFolder || !startsWith(pathToUTF8(e.name), kBackupPrefix)) continue;
    fs::path p = dir / e.name;
    if (!keepAlso.empty() && e.name == keepAlso.filename()) continue;
    auto t = platform::modifiedTime(p);
    if (!t) continue;
    found.push_back({p, *t});
  }
  std::sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) { return a.mtime > b.mtime; });
  size_t room = keepAlso.empty() ? keep : (keep > 0 ? keep - 1 : 0);
  for (size_t i = room; i < found.size(); ++i) removeQuietly(found[i].path);
}

ApplyResult applyUpdate(const fs::path& mods, const std::function<bool()>& running, TimePoint now,
                        const MoveFn& move) {
  fs::path dir = updateFolder(mods);
  auto ready = readReady(dir);
  if (!ready) return {};
  InstalledMod inst = findInstalled(mods);
  if (inst.kind == "none") return {"notfound", {}, {}};
  if (inst.kind == "folder") return {"developer", {}, {}};
  fs::path staged = dir / kModZipName;
  auto dropStaged = [&] {
    removeQuietly(staged);
    removeQuietly(dir / kReadyInfo);
  };
  if (compareVersions(ready->version, inst.version) < 1) {
    dropStaged();
    return {"uptodate", {}, {}};
  }
  if (running()) return {"ready", {}, {}};
  auto h = fileSHA256(staged);
  if (!h || h->bytes != ready->size || !equalFoldASCII(h->hex, ready->sha256)) {
    dropStaged();
    return {"error", Error(kChangedOnDisk), {}};
  }
  fs::path backups = dir / "backup";
  if (auto err = makeDirs(backups)) return {"ready", err, {}};
  fs::path backup = backups / pathFromUTF8(fmt::format("{}{}_{}.zip", kBackupPrefix,
                                                       safeVersion(inst.version), backupStamp(now, '_')));
  if (auto err = moveAside(inst.path, backup, move))
    return {"ready",
            errorf("could not move the old mod aside (is the game still running?): {}", err.message()),
            {}};
  bool restored = true;
  if (auto err = moveInOrRestore(staged, inst.path, backup, move, restored)) {
    if (!restored) return {"error", err, backup};
    return {"ready", errorf("could not put the new mod in place: {}", err.message()), {}};
  }
  removeQuietly(dir / kReadyInfo);
  pruneBackups(backups, 2, backup);
  return {"applied", {}, backup};
}

void tryApply(const UpdaterDeps& d, const fs::path& game) {
  fs::path mods = modsFolder(game);
  {
    Lock l(d.upd.mu);
    if (d.upd.downloading) return;
  }
  Lock apply(d.upd.applyMu);
  {
    Lock l(d.upd.mu);
    if (d.upd.downloading) return;  // started meanwhile
  }
  ApplyResult r = applyUpdate(mods, d.gameRunningFn ? d.gameRunningFn : std::function<bool()>(gameRunning),
                              d.clock.wallNow());
  if (r.state.empty()) return;
  InstalledMod inst = findInstalled(mods);
  {
    UpdLock l(d);
    UpdStatus& st = d.upd.st;
    std::string prev = st.state;
    st.state = r.state;
    st.installed = inst.version;
    st.kind = inst.kind;
    st.error.clear();
    if (r.err) st.error = clip(r.err.message(), kMaxErrorLen);
    if (r.state == "applied") st.applied = inst.version;
    if (r.state != prev || r.err) l.changed();
  }
  if (r.state == "applied")
    d.state.logf("Yelt Tillvale {} installed (the old one is in {})", inst.version,
                 pathToUTF8(r.backup.parent_path()));
}

}  // namespace tl
