#include "updater/apply.h"

#include <algorithm>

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
constexpr const char* kChangedOnDisk = "the downloaded update changed on disk - download it again";

bool safeChar(char32_t r) {
  return (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || r == '.' || r == '_' ||
         r == '-';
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

fs::path updateJournal(const fs::path& mods) { return journalFolder(mods) / "QZ25_Tillvale_Mod.zip.json"; }

void finishUpdate(const InstallPlan& plan) {
  const fs::path dir = plan.fresh.parent_path();
  // ready.json goes only while it still describes the zip just put in place.
  if (auto ready = readReadyInfo(dir / kReadyInfo); ready && equalFoldASCII(ready->sha256, plan.sha256))
    removeQuietly(dir / kReadyInfo);
  pruneBackups(plan.backup.parent_path(), 2, plan.backup);
}

ApplyResult applyUpdate(const fs::path& mods, const std::function<bool()>& running, TimePoint now,
                        const MoveFn& move, const CutPoint& cut) {
  fs::path dir = updateFolder(mods);
  auto ready = readReady(dir);
  if (!ready) return {};
  InstalledMod inst = findInstalled(mods);
  if (inst.kind == "none") return {UpdState::NotFound, {}, {}};
  if (inst.kind == "folder") return {UpdState::Developer, {}, {}};
  fs::path staged = dir / kModZipName;
  auto dropStaged = [&] {
    removeQuietly(staged);
    removeQuietly(dir / kReadyInfo);
  };
  if (compareVersions(ready->version, inst.version) < 1) {
    dropStaged();
    return {UpdState::UpToDate, {}, {}};
  }
  if (running()) return {UpdState::Ready, {}, {}};
  auto h = fileSHA256(staged);
  if (!h || h->bytes != ready->size || !equalFoldASCII(h->hex, ready->sha256)) {
    dropStaged();
    return {UpdState::Error, Error(kChangedOnDisk), {}};
  }
  fs::path backups = dir / "backup";
  if (auto err = makeDirs(backups)) return {UpdState::Ready, err, {}};
  fs::path backup = backups / pathFromUTF8(fmt::format("{}{}_{}.zip", kBackupPrefix,
                                                       safeVersion(inst.version), backupStamp(now, '_')));
  const InstallPlan plan{inst.path, staged, backup, h->hex, h->bytes, kModZipName, ready->version, ""};
  SwapResult r = installFile(updateJournal(mods), mods, plan, move, finishUpdate, cut);
  switch (r.failed) {
    case SwapStage::Done:
      return {UpdState::Applied, {}, backup};
    case SwapStage::Journal:
      return {UpdState::Ready, r.err, {}};
    case SwapStage::Aside:
      return {UpdState::Ready, errorf("could not move the old mod aside (is the game still running?): {}", r.err.message()),
              {}};
    case SwapStage::In:
      if (!r.restored) return {UpdState::Error, r.err, backup};
      return {UpdState::Ready, errorf("could not put the new mod in place: {}", r.err.message()), {}};
    case SwapStage::Cut:
      break;
  }
  return {UpdState::Error, r.err, backup};
}

std::optional<Recovered> recoverInstallsLocked(const UpdaterDeps& d, const fs::path& mods) {
  // Journals whose writing was cut short never took their names: their temporaries go.
  ignore(sweepOwnFiles(
      journalFolder(mods), [](std::string_view n) { return isTempOf(n, [](std::string_view t) { return endsWith(t, ".json"); }); },
      std::chrono::seconds(0), d.clock));
  auto r = recoverInstall(updateJournal(mods), mods, moveFileFn, finishUpdate);
  if (r && !r->repeated) {
    const std::string& v = r->plan.version;
    d.state.logf("{}", recoveryText(*r, v.empty() ? std::string("an install of Yelt Tillvale")
                                                  : "the install of Yelt Tillvale " + v));
  }
  if (d.recoverOtherInstalls) d.recoverOtherInstalls(mods);
  return r;
}

void recoverInstalls(const UpdaterDeps& d, const fs::path& game) {
  if (game.empty()) return;
  Lock apply(d.upd.applyMu);
  (void)recoverInstallsLocked(d, modsFolder(game));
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
  auto recovered = recoverInstallsLocked(d, mods);
  ApplyResult r = applyUpdate(mods, d.gameRunningFn ? d.gameRunningFn : std::function<bool()>(gameRunning),
                              d.clock.wallNow());
  // An install finished from its staged zip is recorded like one made now.
  if (!r.state && recovered && recovered->outcome == Recovery::Finished)
    r = {UpdState::Applied, {}, recovered->plan.backup};
  if (!r.state) return;
  InstalledMod inst = findInstalled(mods);
  {
    UpdLock l(d);
    UpdStatus& st = d.upd.st;
    UpdState prev = st.state;
    st.state = *r.state;
    st.installed = inst.version;
    st.kind = inst.kind;
    st.error.clear();
    if (r.err) st.error = clip(r.err.message(), kMaxErrorLen);
    if (r.state == UpdState::Applied) st.applied = inst.version;
    if (*r.state != prev || r.err) l.changed();
  }
  if (r.state == UpdState::Applied)
    d.state.logf("Yelt Tillvale {} installed (the old one is in {})", inst.version,
                 pathToUTF8(r.backup.parent_path()));
}

}  // namespace tl
