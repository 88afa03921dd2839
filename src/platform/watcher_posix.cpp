// Folder watch on Linux: inotify, woken by a file closed after writing or moved into the folder.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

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

  Landings wait(std::chrono::milliseconds timeout) override {
    Landings got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return got;
      drain(got);
      if (got) return got;
      // Only events that do not count (the watch itself going away): wait on.
      if (left.count() == 0) return got;
    }
  }

  const fs::path& folder() const override { return folder_; }

 private:
  // Reads every queued event without blocking into `got`: the names of landed files, each once.
  void drain(Landings& got) {
    alignas(inotify_event) char buf[16384];
    std::unordered_set<std::string> seen;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: the queue is empty
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // A full queue drops events: the caller has to look at the whole folder.
        if (ev->mask & IN_Q_OVERFLOW) got.lost = true;
        if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && ev->len > 0) {
          std::string name(ev->name, ::strnlen(ev->name, ev->len));
          if (!name.empty() && seen.insert(name).second) got.names.emplace_back(std::move(name));
        }
        at += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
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
