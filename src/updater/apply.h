// Putting a staged update in place while the game is closed: the staged zip is checked again,
// the installed zip goes to the backup folder, the new one takes its place, and only the two
// newest backups stay.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/clock.h"
#include "updater/deps.h"

namespace tl {

inline constexpr const char* kBackupPrefix = "QZ25_Tillvale_Mod_v";

// Whether Farming Simulator 25 runs; true when the process list cannot be read.
bool gameRunning();
// The same test over a list of process names.
bool gameInProcessList(const Result<std::vector<std::string>>& names);

// A version made safe for a file name: characters outside letters, digits, ".", "_" and "-"
// become "_", cut to 32 characters; "unknown" when empty.
std::string safeVersion(std::string_view v);
// Renames, or copies through dst + ".yeltnew" and deletes src (which must succeed too).
Error moveFile(const std::filesystem::path& src, const std::filesystem::path& dst);
// Keeps the `keep` newest backups by modification time, and always `keepAlso` (the one just made).
void pruneBackups(const std::filesystem::path& dir, size_t keep, const std::filesystem::path& keepAlso = {});

// The local time t as year, month, day, sep, hour, minute, second ("20250301_140509" for '_').
std::string backupStamp(TimePoint t, char sep);

using MoveFn = std::function<Error(const std::filesystem::path& src, const std::filesystem::path& dst)>;
// Moves an installed file to its backup path; when that fails, whatever the move left at the
// backup path is removed as long as the file is still in place.
Error moveAside(const std::filesystem::path& src, const std::filesystem::path& backup, const MoveFn& move);
// Moves fresh to target after the old target went to backup; when that fails the backup is moved
// back. restored says whether the old file is in place again: then the move's own error is
// returned, else "update failed and the old mod could not be put back - it is in <backup>: ...".
Error moveInOrRestore(const std::filesystem::path& fresh, const std::filesystem::path& target,
                      const std::filesystem::path& backup, const MoveFn& move, bool& restored);

struct ApplyResult {
  std::string state;  // "" when nothing is staged
  Error err;
  std::filesystem::path backup;  // the old zip's copy, when one was made
};
// One install step; the caller holds the apply lock. move is moveFile unless a test replaces it.
ApplyResult applyUpdate(const std::filesystem::path& mods, const std::function<bool()>& running,
                        TimePoint now, const MoveFn& move = moveFile);

// One attempt, recorded in the status (written when the state changes or there is an error).
void tryApply(const UpdaterDeps& d, const std::filesystem::path& game) TL_EXCLUDES(d.upd.mu, d.upd.applyMu);

}  // namespace tl
