// Folder watch on Windows: ReadDirectoryChangesW on an overlapped handle. A new name or a write
// counts as a landing; the caller reads a file only once its writer has closed it (an
// unfinished request fails to parse and waits for the next pass).
#include "platform/win32.h"

#include <string>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/watcher.h"

namespace tl::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

class ChangesWatcher final : public DirWatcher {
 public:
  ChangesWatcher(HANDLE dir, HANDLE event, fs::path folder) : dir_(dir), event_(event), folder_(std::move(folder)) {
    overlapped_.hEvent = event_;
  }
  ~ChangesWatcher() override {
    if (pending_) {
      ::CancelIoEx(dir_, &overlapped_);
      DWORD n = 0;
      ::GetOverlappedResult(dir_, &overlapped_, &n, TRUE);
    }
    ::CloseHandle(dir_);
    ::CloseHandle(event_);
  }
  ChangesWatcher(const ChangesWatcher&) = delete;
  ChangesWatcher& operator=(const ChangesWatcher&) = delete;

  // Queues the next read of changes; false when the system refuses.
  bool arm() {
    if (pending_) return true;
    ::ResetEvent(event_);
    pending_ = ::ReadDirectoryChangesW(dir_, buf_, sizeof buf_, FALSE, kFilter, nullptr, &overlapped_, nullptr) != 0;
    return pending_;
  }

  Landings wait(std::chrono::milliseconds timeout) override {
    Landings got;
    if (!arm()) {
      ::Sleep(DWORD(timeout.count()));
      return got;
    }
    DWORD rc = ::WaitForSingleObject(event_, DWORD(std::min<int64_t>(timeout.count(), INFINITE - 1)));
    if (rc != WAIT_OBJECT_0) return got;
    std::unordered_set<std::wstring> seen;
    collect(got, seen);
    // Drain what came in meanwhile so one burst wakes once.
    while (arm() && ::WaitForSingleObject(event_, 0) == WAIT_OBJECT_0) collect(got, seen);
    return got;
  }

  const fs::path& folder() const override { return folder_; }

 private:
  // Takes the finished read into `got`: the names of landed files, each once. An overflowed
  // buffer (a finished read with no entries) names nothing: the caller looks at the folder.
  void collect(Landings& got, std::unordered_set<std::wstring>& seen) {
    DWORD n = 0;
    bool ok = ::GetOverlappedResult(dir_, &overlapped_, &n, FALSE) != 0;
    pending_ = false;
    if (!ok) return;
    if (n == 0) {
      got.lost = true;
      return;
    }
    for (DWORD at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf_ + at);
      if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
          info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
        std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
        if (!name.empty() && seen.insert(name).second) got.names.emplace_back(std::move(name));
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  HANDLE dir_;
  HANDLE event_;
  fs::path folder_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  alignas(DWORD) BYTE buf_[32768];
};

}  // namespace

Result<std::unique_ptr<DirWatcher>> watchFolder(const fs::path& folder) {
  HANDLE dir = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return fail(errorf("watch {}: {}", pathToUTF8(folder), lastErrorText()));
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) {
    Error err = errorf("watch {}: {}", pathToUTF8(folder), lastErrorText());
    ::CloseHandle(dir);
    return fail(err);
  }
  auto w = std::make_unique<ChangesWatcher>(dir, event, folder);
  // Changes are recorded from the first read on: start it now so nothing landing before the
  // first wait is missed.
  if (!w->arm()) return fail(errorf("watch {}: {}", pathToUTF8(folder), lastErrorText()));
  return std::unique_ptr<DirWatcher>(std::move(w));
}

}  // namespace tl::platform
