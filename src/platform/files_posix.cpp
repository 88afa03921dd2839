// Files and folders on Linux: POSIX calls, with std::filesystem where it reports errors by code.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/file_errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tl::platform {

namespace fs = std::filesystem;

namespace {

Error osFail(std::string_view what, const fs::path& p, int code = errno) {
  return errorf("{} {}: {}", what, pathToUTF8(p), std::strerror(code));
}

// Flushes a folder's entries (a rename inside it) to the disk. Best effort: some file systems
// refuse fsync on a folder, which leaves the rename as safe as the system makes it.
void syncFolder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<uint64_t> fileSize(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(osFail("stat", p));
  if (!S_ISREG(st.st_mode)) return fail(errorf("stat {}: not a file", pathToUTF8(p)));
  return uint64_t(st.st_size);
}

Result<TimePoint> modifiedTime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(osFail("stat", p));
  return Clock::from_time_t(st.st_mtim.tv_sec) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool isLink(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// Opens a folder for listing or removing in it. A folder the player linked elsewhere is opened
// through its link; the names in it are then looked at without following any further link.
int openOwnFolder(const fs::path& dir) {
  return ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

Result<std::vector<OwnFile>> listOwnFiles(const fs::path& dir) {
  int fd = openOwnFolder(dir);
  if (fd < 0) return fail(osFail("list", dir));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    Error err = osFail("list", dir);
    ::close(fd);
    return fail(err);
  }
  std::vector<OwnFile> out;
  while (struct dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({fs::path(e->d_name), Clock::from_time_t(st.st_mtim.tv_sec) +
                                             std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec))});
  }
  ::closedir(d);  // closes fd
  return out;
}

Error removeOwnFile(const fs::path& dir, const fs::path& name) {
  int fd = openOwnFolder(dir);
  if (fd < 0) return osFail("remove in", dir);
  Error err;
  struct stat st {};
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) err = osFail("remove", dir / name);
  } else if (!S_ISREG(st.st_mode)) {
    err = errorf("remove {}: not a regular file", pathToUTF8(dir / name));
  } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    err = osFail("remove", dir / name);
  }
  ::close(fd);
  return err;
}

Error renamePath(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osFail("rename", to);
  return {};
}

Error replaceFile(const fs::path& target, const fs::path& tmp, std::string_view data, fs::perms perms) {
  const auto mode = static_cast<mode_t>(perms);
  // Exclusive creation never writes through a link or into someone else's file; a leftover of an
  // interrupted write under the same name goes first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return osFail("open", tmp);
  ::fchmod(fd, mode);  // the umask may have taken bits away
  auto abandon = [&](std::string_view what, int code) {
    Error err = osFail(what, what == "rename" ? target : tmp, code);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    p += n;
    left -= size_t(n);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) return abandon("write", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon("write", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon("rename", errno);
  syncFolder(target.parent_path());
  return {};
}

Result<std::string> readWholeFile(const fs::path& path, uint64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osFail("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = osFail("read", path);
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    if (out.size() + uint64_t(n) > maxBytes) {
      ::close(fd);
      return fail(errorf("{} is too large", pathToUTF8(path.filename())));
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

OutputFile::~OutputFile() {
  if (f_) std::fclose(f_);
}

Error OutputFile::open(const fs::path& p, Mode mode) {
  if (f_) std::fclose(f_);
  path_ = p;
  f_ = std::fopen(p.c_str(), mode == Append ? "abe" : "wbe");
  if (!f_) return osFail("open", p);
  return {};
}

Error OutputFile::write(std::string_view data) {
  if (!f_) return errorf("write {}: not open", pathToUTF8(path_));
  if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) return osFail("write", path_);
  return {};
}

Error OutputFile::close() {
  if (!f_) return {};
  bool bad = std::ferror(f_) != 0;
  int rc = std::fclose(f_);
  f_ = nullptr;
  if (bad || rc != 0) return osFail("write", path_);
  return {};
}

InputFile::~InputFile() {
  if (f_) std::fclose(f_);
}

Error InputFile::open(const fs::path& p) {
  if (f_) std::fclose(f_);
  path_ = p;
  f_ = std::fopen(p.c_str(), "rbe");
  if (!f_) return osFail("open", p);
  return {};
}

Result<size_t> InputFile::read(std::string& out, size_t n) {
  if (!f_) return fail(errorf("read {}: not open", pathToUTF8(path_)));
  const size_t had = out.size();
  out.resize(had + n);
  const size_t got = std::fread(out.data() + had, 1, n, f_);
  out.resize(had + got);
  if (got < n && std::ferror(f_)) return fail(osFail("read", path_));
  return got;
}

unsigned processId() { return static_cast<unsigned>(::getpid()); }

}  // namespace tl::platform
