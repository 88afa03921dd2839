// Until the system watches are built, watching a folder fails and the callers' timed passes do
// the work.
#include "platform/watcher.h"

namespace tl::platform {

Result<std::unique_ptr<DirWatcher>> watchFolder(const std::filesystem::path& folder) {
  return std::unexpected(Error("watching folders is not available"));
}

}  // namespace tl::platform
