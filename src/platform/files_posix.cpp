// Files and folders on Linux: POSIX calls, with std::filesystem where it reports errors by code.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/file_errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tl::platform {

namespace fs = std::filesystem;

ErrKind fileErrKind(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ? ErrKind::NotFound
                                                                                          : ErrKind::None;
}

namespace {

Error osFail(std::string_view what, const fs::path& p, int code = errno) {
  return Error(fmt::format("{} {}: {}", what, pathToUTF8(p), std::strerror(code)),
               fileErrKind(std::error_code(code, std::generic_category())));
}

// Creates a file that did not exist, never through a link: a leftover under the name goes first.
int createNew(const fs::path& p, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST && ::unlink(p.c_str()) == 0)
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  return fd;
}

// Writes all of data; false with errno set on failure.
bool writeAll(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  return true;
}

}  // namespace

// Some file systems refuse fsync on a folder, which leaves the rename as safe as the system
// makes it.
void flushFolder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Error copyToNewFile(const fs::path& src, const fs::path& tmp) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return osFail("open", src);
  struct stat st {};
  const mode_t mode = ::fstat(in, &st) == 0 ? mode_t(st.st_mode & 0777) : mode_t(0644);
  int out = createNew(tmp, mode);
  if (out < 0) {
    Error err = osFail("open", tmp);
    ::close(in);
    return err;
  }
  auto abandon = [&](std::string_view what, const fs::path& p, int code) {
    Error err = osFail(what, p, code);
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(tmp.c_str());
    return err;
  };
  std::vector<char> buf(size_t(1) << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("read", src, errno);
    }
    if (n == 0) break;
    if (!writeAll(out, buf.data(), size_t(n))) return abandon("write", tmp, errno);
  }
  if (::fsync(out) != 0 && errno != EINVAL) return abandon("write", tmp, errno);
  int rc = ::close(out);
  out = -1;
  if (rc != 0) return abandon("write", tmp, errno);
  ::close(in);
  return {};
}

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

Error replaceFile(const fs::path& target, const fs::path& tmp, std::string_view data, fs::perms perms,
                  WriteKind kind) {
  const auto mode = static_cast<mode_t>(perms);
  // Exclusive creation never writes through a link or into someone else's file; a leftover of an
  // interrupted write under the same name goes first.
  int fd = createNew(tmp, mode);
  if (fd < 0) return osFail("open", tmp);
  ::fchmod(fd, mode);  // the umask may have taken bits away
  auto abandon = [&](std::string_view what, int code) {
    Error err = osFail(what, what == "rename" ? target : tmp, code);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (!writeAll(fd, data.data(), data.size())) return abandon("write", errno);
  const bool durable = kind == WriteKind::Durable;
  if (durable && ::fsync(fd) != 0 && errno != EINVAL) return abandon("write", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon("write", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon("rename", errno);
  if (durable) flushFolder(target.parent_path());
  return {};
}

Result<std::string> readWholeFile(const fs::path& path, uint64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osFail("open", path));
  std::string out;
  // Room for the whole file at once (it may still change while it is read).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && uint64_t(st.st_size) <= maxBytes) out.reserve(size_t(st.st_size));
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

Error OutputFile::sync() {
  if (!f_) return errorf("write {}: not open", pathToUTF8(path_));
  if (std::fflush(f_) != 0) return osFail("write", path_);
  // Some file systems cannot sync (EINVAL); the data is then as safe as they make it.
  if (::fsync(::fileno(f_)) != 0 && errno != EINVAL) return osFail("write", path_);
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
