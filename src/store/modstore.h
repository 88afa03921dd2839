// The mod store: the phone's list of other mods the hub offers (with icon and screenshot
// pictures saved for the phone), and the download that checks a signed mod zip and puts it in the
// game's mods folder. A zip the store did not put there is never replaced: the store remembers
// what it installed in a manifest beside its partial downloads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "base/error.h"
#include "core/json.h"
#include "base/mutex.h"
#include "hub/deps.h"
#include "request/documents.h"
#include "request/table.h"
#include "updater/apply.h"
#include "updater/deps.h"

namespace tl {

inline constexpr size_t kMsMaxListings = 50;
inline constexpr int64_t kMsMaxShots = 8;
inline constexpr int kMsAttempts = 4;
inline constexpr int64_t kMsMaxZipSize = 2147483648;
inline constexpr const char* kMsFolder = "modstore";
inline constexpr const char* kMsManifest = "installed.json";

inline constexpr const char* kErrMsNotHost = "mods are downloaded by your own Tillvale Link";
inline constexpr const char* kErrMsAlreadyDownloading = "that mod is already downloading";

// A listing id: exactly 10 characters from a to z and 0 to 9.
bool isMsListID(std::string_view id);
// A zip name the store may write: 1 to 64 letters, digits, "_" or "-" before a lower-case ".zip",
// and not the main mod's zip in any letter case.
bool isMsZipName(std::string_view name);

// One entry of the manifest.
struct MsInstalled {
  std::string id, version, sha256;
  int64_t time = 0;
};
using MsManifest = std::map<std::string, MsInstalled>;  // by lower-cased zip name

// A download under way, for the control panel.
struct MsProgress {
  std::string name;
  int64_t done = 0;
  int64_t size = 0;
};

// The store's record: the manifest lock and the downloads under way, one per lower-cased zip
// name. The manifest lock is never held while mu is taken, nor the other way round; an install
// takes it with the updater's apply lock held.
struct ModStoreRecord {
  Mutex manifestMu TL_ACQUIRED_AFTER(UpdRecord::applyMu);  // msManifestMu
  Mutex mu;
  std::map<std::string, MsProgress> running TL_GUARDED_BY(mu);
};

struct ModStoreDeps {
  const HubDeps& hub;
  const UpdaterDeps& upd;  // the trust store, transfer limits, waits and clock of the updater
  ModStoreRecord& ms;
  MoveFn move = moveFileFn;  // replaced by tests
  CutPoint cut;              // stops an install between its steps as a kill would (tests)
};

// <updates folder>/modstore/installed.json.
std::filesystem::path msManifestPath(const std::filesystem::path& mods);
// The manifest; a missing or unreadable one is empty. The caller holds the manifest lock.
MsManifest msManifest(const std::filesystem::path& mods);
// Allowed when <mods>/<name> does not exist, or when the manifest says the store put it there for
// this same listing; else "<name> is already in your mods folder and wasn't installed by the mod
// store - not replaced".
Error msMayWrite(ModStoreRecord& ms, const std::filesystem::path& mods, const std::string& name,
                 const std::string& id) TL_EXCLUDES(ms.manifestMu);
// Records an install (a failed save is only logged).
void msRemember(const ModStoreDeps& d, const std::filesystem::path& mods, const std::string& name,
                const std::string& id, const std::string& version, const std::string& sha)
    TL_EXCLUDES(d.ms.manifestMu);

// Checks a mod's signature: a pinned key, else the hub's own key (trust on first use) when the hub
// may sign.
Error verifyModStore(const KeyChoice& k, const std::string& name, const std::string& version,
                     const std::string& sha, int64_t size, const std::string& sig, const Config& c);

// The cached picture "modstore/<id>_<f>_<w>x<h>.png" of the link folder dir (any size), else
// fetched from the hub; "" when it cannot be had.
std::string msPicture(const ModStoreDeps& d, const Config& c, const std::filesystem::path& dir,
                      const std::string& id, const std::string& f);

// The picture field of listing id, picture f ("icon", "shot1" ... "shot8").
using MsPictureFn = std::function<std::string(const std::string& id, const std::string& f)>;
// The fields of a catalog answer (an object): enabled, allowMoney, the first kMsMaxListings
// listings with a valid id numbered without gaps, their pictures when picture is set, then n.
void msCatalogFields(const json& cat, Response& res, const MsPictureFn& picture);

// The catalog's answer fields; pictures only when `pictures` is set (the host, game folder known).
Error modStoreCatalog(const ModStoreDeps& d, const Config& c, const std::filesystem::path& dir, bool pictures,
                      Response& res);
// Downloads, checks and installs one listing; returns the zip name put in the mods folder.
Result<std::string> modStoreDownload(const ModStoreDeps& d, const Config& c, const std::filesystem::path& game,
                                     const std::string& id)
    TL_EXCLUDES(d.ms.mu, d.ms.manifestMu, d.upd.upd.applyMu);

// Finishes or rolls back the mod store's installs found cut short in the mods folder, and logs
// which.
void msRecoverInstalls(const ModStoreDeps& d, const std::filesystem::path& mods)
    TL_REQUIRES(d.upd.upd.applyMu) TL_EXCLUDES(d.ms.manifestMu);

// The downloads under way, for the control panel.
std::vector<MsProgress> msDownloads(ModStoreRecord& ms) TL_EXCLUDES(ms.mu);

Error handleModStore(const ModStoreDeps& d, const RequestContext& ctx, const Request& req, Response& res);
// Joins modStoreCatalog and modStoreDownload (on the long lane) to the table; both need a hub
// address. d must outlive the table.
void registerModStoreRequests(RequestTable& table, const ModStoreDeps& d);

}  // namespace tl
