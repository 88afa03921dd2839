// Putting a staged update in place while the game is closed: the staged zip is checked again,
// the installed zip goes to the backup folder, the new one takes its place, and only the two
// newest backups stay.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"
#include "updater/deps.h"
#include "updater/install.h"

namespace tl {

inline constexpr const char* kBackupPrefix = "QZ25_Tillvale_Mod_v";

// Whether Farming Simulator 25 runs; true when the process list cannot be read.
bool gameRunning();
// The same test over a list of process names.
bool gameInProcessList(const Result<std::vector<std::string>>& names);

// A version made safe for a file name: characters outside letters, digits, ".", "_" and "-"
// become "_", cut to 32 characters; "unknown" when empty.
std::string safeVersion(std::string_view v);
// Keeps the `keep` newest backups by modification time, and always `keepAlso` (the one just made).
void pruneBackups(const std::filesystem::path& dir, size_t keep, const std::filesystem::path& keepAlso = {});

// The local time t as year, month, day, sep, hour, minute, second ("20250301_140509" for '_').
std::string backupStamp(TimePoint t, char sep);

struct ApplyResult {
  std::optional<UpdState> state;  // none when nothing is staged
  Error err;
  std::filesystem::path backup;  // the old zip's copy, when one was made
};
// The journal of an update's install (see updater/install.h).
std::filesystem::path updateJournal(const std::filesystem::path& mods);
// One install step; the caller holds the apply lock. move is moveFile and cut empty unless a test
// replaces them.
ApplyResult applyUpdate(const std::filesystem::path& mods, const std::function<bool()>& running,
                        TimePoint now, const MoveFn& move = moveFileFn, const CutPoint& cut = {});
// What an install of an update does once the new zip is in place: ready.json goes and the backups
// are pruned (the one just made kept).
void finishUpdate(const InstallPlan& plan);

// Finishes or rolls back every install found cut short in the mods folder (the update's own and,
// through recoverOtherInstalls, the mod store's) and logs which; the update's own outcome, if any.
std::optional<Recovered> recoverInstallsLocked(const UpdaterDeps& d, const std::filesystem::path& mods)
    TL_REQUIRES(d.upd.applyMu);
// The same under the apply lock, for the game folder: at start-up and before each check.
void recoverInstalls(const UpdaterDeps& d, const std::filesystem::path& game) TL_EXCLUDES(d.upd.applyMu);

// One attempt, recorded in the status (written when the state changes or there is an error). An
// install found cut short is finished or rolled back first.
void tryApply(const UpdaterDeps& d, const std::filesystem::path& game) TL_EXCLUDES(d.upd.mu, d.upd.applyMu);

}  // namespace tl
