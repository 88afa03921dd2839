// Installs that a kill at any instant cannot leave half done, on one disk or across two. Before
// the old file goes aside, a journal naming the target, the checked new file (with its size and
// SHA-256) and the backup is written into the updates folder's "installing" folder; it is removed
// once the new file is in place and the owner's own work after it is done. An install found cut
// short (its journal still there) is finished from the new file when that is whole, else rolled
// back from the backup.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/files.h"

namespace tl {

// <updates folder>/installing: the journals of installs under way.
std::filesystem::path journalFolder(const std::filesystem::path& mods);
// Whether an install is under way or was cut short and not settled yet (its backup may then hold
// the only copy of a mod).
bool installsPending(const std::filesystem::path& mods);

using MoveFn = std::function<Error(const std::filesystem::path& src, const std::filesystem::path& dst)>;
// moveFile without a cut point, as a MoveFn.
Error moveFileFn(const std::filesystem::path& src, const std::filesystem::path& dst);

// One install. The journal keeps the target as a name in the mods folder and the new file and the
// backup relative to the updates folder, so a journal names nothing outside those two folders.
struct InstallPlan {
  std::filesystem::path target;   // <mods>/<name>
  std::filesystem::path fresh;    // the checked new file, in the updates folder
  std::filesystem::path backup;   // where the old target goes, in the updates folder; empty: no old target
  std::string sha256;             // of fresh, lower case
  int64_t size = 0;               // of fresh
  std::string name, version, id;  // what is installed, for the log and the owner's record
};

enum class SwapStage { Done, Journal, Aside, In, Cut };
struct SwapResult {
  SwapStage failed = SwapStage::Done;  // Journal: nothing moved; Aside: the old file stays in place
  Error err;
  bool restored = true;  // after a failed move in: the old file is back in place
};

// Writes the journal, moves the old target to the backup (when there is one; a copy left by a
// failed move goes again while the old file is still in place), moves the new file in (the backup
// back when that fails: then err is "update failed and the old mod could not be put back - it is
// in <backup>: ..." and the journal stays for the next recovery), runs finish and removes the
// journal. cut stops it between steps as a kill would (tests).
SwapResult installFile(const std::filesystem::path& journal, const std::filesystem::path& mods,
                       const InstallPlan& plan, const MoveFn& move,
                       const std::function<void(const InstallPlan&)>& finish, const CutPoint& cut = {});

enum class Recovery { Finished, RolledBack, Failed };
struct Recovered {
  Recovery outcome = Recovery::Failed;
  InstallPlan plan;
  bool moved = false;     // a file was moved now (the new one in, or the old one back)
  bool repeated = false;  // Failed again for the reason already logged
  Error err;              // Failed: why
};

// Finishes or rolls back the install whose journal is `journal`; nullopt when there is none (or
// the mods folder is not there, as when its disk is not mounted). The new file, when whole, wins:
// it is moved in and finish runs (again); else the old file is moved back. Partial copies are
// removed. The journal goes unless a move failed that may work later.
std::optional<Recovered> recoverInstall(const std::filesystem::path& journal,
                                        const std::filesystem::path& mods, const MoveFn& move,
                                        const std::function<void(const InstallPlan&)>& finish);

// The log line of a recovery; what names the install ("the install of Yelt Tillvale 1.1").
std::string recoveryText(const Recovered& r, std::string_view what);

}  // namespace tl
