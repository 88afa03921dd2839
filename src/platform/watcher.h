// Wakes a loop when a file lands in a folder: inotify on Linux, ReadDirectoryChangesW on Windows.
// A file counts as landed when it is closed after writing or moved/renamed into the folder, so a
// request written in pieces wakes the loop once it is whole. The caller's timed pass stays the
// fallback: a watcher that cannot be opened, or a missed event, only delays work.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/error.h"

namespace tl::platform {

class DirWatcher {
 public:
  virtual ~DirWatcher() = default;
  // Waits until something landed in the folder since the last call, or until `timeout`. True
  // when woken by a file. Pending events are drained so one burst wakes once.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // The watched folder.
  virtual const std::filesystem::path& folder() const = 0;
};

// Starts watching `folder` (which must exist). Fails when the system offers no watch for it.
Result<std::unique_ptr<DirWatcher>> watchFolder(const std::filesystem::path& folder);

}  // namespace tl::platform
