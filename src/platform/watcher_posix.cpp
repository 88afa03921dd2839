// Folder watch on Linux: inotify, woken by a file closed after writing or moved into the folder.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/watcher.h"

namespace tl::platform {

namespace fs = std::filesystem;

namespace {

class InotifyWatcher final : public DirWatcher {
 public:
  InotifyWatcher(int fd, fs::path folder) : fd_(fd), folder_(std::move(folder)) {}
  ~InotifyWatcher() override { ::close(fd_); }
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  bool wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      if (drain()) return true;
      // Only events that do not count (the watch itself going away): wait on.
      if (left.count() == 0) return false;
    }
  }

  const fs::path& folder() const override { return folder_; }

 private:
  // Reads every queued event without blocking; true when one of them is a landed file.
  bool drain() {
    alignas(inotify_event) char buf[16384];
    bool landed = false;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: the queue is empty
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // A full queue drops events: treat it as a wake so the caller scans the folder.
        if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_Q_OVERFLOW)) landed = true;
        at += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
    return landed;
  }

  int fd_;
  fs::path folder_;
};

}  // namespace

Result<std::unique_ptr<DirWatcher>> watchFolder(const fs::path& folder) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(errorf("watch {}: {}", pathToUTF8(folder), std::strerror(errno)));
  if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    Error err = errorf("watch {}: {}", pathToUTF8(folder), std::strerror(errno));
    ::close(fd);
    return fail(err);
  }
  return std::unique_ptr<DirWatcher>(std::make_unique<InotifyWatcher>(fd, folder));
}

}  // namespace tl::platform
