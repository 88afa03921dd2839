// The update check and its status: which copy of the mod is installed, the hub's latest signed
// release, the update state published as modupdate.xml and as answer fields, the updater loop and
// the phone's updater requests.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "base/error.h"
#include "core/xml.h"
#include "request/documents.h"
#include "request/table.h"
#include "updater/deps.h"

namespace tl {

inline constexpr const char* kModZipName = "QZ25_Tillvale_Mod.zip";
inline constexpr const char* kUpdateFolderName = "YeltTillvaleUpdate";
inline constexpr const char* kErrNoHubSet = "no Tillvale Hub server set in Tillvale Link";
inline constexpr uint64_t kModDescCap = 4u << 20;

struct InstalledMod {
  std::string kind;  // "folder", "zip" or "none"
  std::filesystem::path path;
  std::string version;
};

// The mod in the mods folder: its unzipped folder wins over its zip.
InstalledMod findInstalled(const std::filesystem::path& mods);
// The trimmed <version> of a modDesc.xml document whose root is modDesc.
Result<std::string> modDescVersionOf(std::string_view text);
// The version in the modDesc.xml at the top of a zip.
Result<std::string> zipVersion(const std::filesystem::path& zip);
// -1, 0 or 1: dotted parts compared as numbers where both read as integers, else as bytes.
int compareVersions(std::string_view a, std::string_view b);
// u resolved against hub + "/"; only http and https addresses.
Result<std::string> absURL(const std::string& hub, const std::string& u);
// <parent of mods>/YeltTillvaleUpdate.
std::filesystem::path updateFolder(const std::filesystem::path& mods);

// The status document and its answer fields.
XmlElement statusXML(const UpdStatus& st);
std::vector<Field> updFields(const UpdStatus& st);

// Stamps the time and writes the status to modupdate.xml in the link folder when that is known.
// Takes upd.mu only to copy the status; the copy is taken inside the section that serialises the
// writes, so the last write holds the newest status.
void updWrite(const UpdaterDeps& d) TL_EXCLUDES(d.upd.mu, d.upd.writeMu);

// Holds upd.mu for a scope. A status change marked with changed() is written (updWrite) once the
// lock is let go, so no reader of the status waits on the disk.
class TL_SCOPED_CAPABILITY UpdLock {
 public:
  explicit UpdLock(const UpdaterDeps& d) TL_ACQUIRE(d.upd.mu);
  ~UpdLock() TL_RELEASE();
  UpdLock(const UpdLock&) = delete;
  UpdLock& operator=(const UpdLock&) = delete;
  void changed() { changed_ = true; }

 private:
  const UpdaterDeps& d_;
  bool changed_ = false;
};
// Applies a change to the status and writes it.
void updSet(const UpdaterDeps& d, const std::function<void(UpdStatus&)>& change) TL_EXCLUDES(d.upd.mu);
// A copy of the status.
UpdStatus updStatus(UpdRecord& upd) TL_EXCLUDES(upd.mu);

// The settings and the game folder (looked for again when the last refresh did not find it).
struct CurrentEnv {
  Config cfg;
  std::filesystem::path game;
  bool ok = false;
};
CurrentEnv currentEnv(State& st);

// The latest release of the hub, verified, with the key that verified it.
struct CheckedRelease {
  ModRelease rel;
  std::string key;
};
Result<CheckedRelease> fetchRelease(const UpdaterDeps& d, const Config& c);

// Re-reads the installed mod and a staged update into the status and writes it.
InstalledMod refreshLocal(const UpdaterDeps& d, const std::filesystem::path& game) TL_EXCLUDES(d.upd.mu);
// One check; failures are recorded in the status.
void checkUpdate(const UpdaterDeps& d, const Config& c, const std::filesystem::path& game, bool manual)
    TL_EXCLUDES(d.upd.mu);

// Sets the first automatic check 2 to 12 minutes from now.
void scheduleFirstCheck(const UpdaterDeps& d) TL_EXCLUDES(d.upd.mu);
// One pass of the loop: a staged update is tried, then the check runs when it is due.
void updaterPass(const UpdaterDeps& d) TL_EXCLUDES(d.upd.mu);
// The updater task: the first pass after 8 seconds, then one every 20 seconds, until stopped.
void updaterLoop(const UpdaterDeps& d);

// The phone's updater kinds.
Error handleUpdater(const UpdaterDeps& d, const RequestContext& ctx, const Request& req, Response& res);
void registerUpdaterRequests(RequestTable& t, const UpdaterDeps& d);

}  // namespace tl
