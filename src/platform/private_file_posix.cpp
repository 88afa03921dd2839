#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tl::platform {

std::FILE* openPrivateFile(const std::filesystem::path& p, PrivateOpen mode) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == PrivateOpen::Truncate ? O_TRUNC : O_APPEND);
  int fd = ::open(p.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  // A file made by an older version keeps its old permissions unless they are set here.
  (void)::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, mode == PrivateOpen::Truncate ? "w" : "a");
  if (!f) ::close(fd);
  return f;
}

Error createPrivateFile(const std::filesystem::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("create " + p.string() + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  bool ok = off == data.size() && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(p.c_str());
    return Error("write " + p.string() + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace tl::platform
