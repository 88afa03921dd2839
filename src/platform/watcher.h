// Wakes a loop when a file lands in a folder: inotify on Linux, ReadDirectoryChangesW on Windows.
// A file counts as landed when it is closed after writing or moved/renamed into the folder, so a
// request written in pieces wakes the loop once it is whole. The caller's timed pass stays the
// fallback: a watcher that cannot be opened, or a missed event, only delays work.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.h"

namespace tl::platform {

// What landed in a watched folder since the last wait.
struct Landings {
  // Names (within the folder) of the files that landed, in the order they landed, each once. A
  // name may be gone again, or may not be a regular file: the caller looks before it reads.
  std::vector<std::filesystem::path> names;
  // The system dropped events (its queue or buffer overflowed): more landed than is named, and
  // the caller should look at the whole folder.
  bool lost = false;
  // Whether the wait was woken by a landing.
  explicit operator bool() const { return lost || !names.empty(); }
};

class DirWatcher {
 public:
  virtual ~DirWatcher() = default;
  // Waits until something landed in the folder since the last call, or until `timeout`, and
  // tells what landed (empty on a time-out). Pending events are drained so one burst wakes once.
  virtual Landings wait(std::chrono::milliseconds timeout) = 0;
  // The watched folder.
  virtual const std::filesystem::path& folder() const = 0;
};

// Starts watching `folder` (which must exist). Fails when the system offers no watch for it.
Result<std::unique_ptr<DirWatcher>> watchFolder(const std::filesystem::path& folder);

}  // namespace tl::platform
