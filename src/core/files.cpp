#include "core/files.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tl {

std::string osError(const std::error_code& ec) { return ec.message(); }

std::string slashPath(const fs::path& p) {
  std::string s = p.generic_string();
  return s;
}

namespace {

std::string tempSuffix() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}();
  uint64_t n = counter.fetch_add(1) ^ (seed << 20);
  return fmt::format(".{:x}.{:x}.tmp", static_cast<unsigned>(::getpid()), n);
}

}  // namespace

Error writeFileAtomic(const fs::path& path, std::string_view data, fs::perms perms) {
  fs::path tmp = path;
  tmp += tempSuffix();
  return writeFileVia(path, tmp, data, perms);
}

Error writeFileVia(const fs::path& path, const fs::path& tmp, std::string_view data, fs::perms perms) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return errorf("open {}: {}", tmp.string(), std::strerror(errno));
  ::fchmod(fd, static_cast<mode_t>(perms));  // also when the temporary file existed already
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = errorf("write {}: {}", tmp.string(), std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    p += n;
    left -= size_t(n);
  }
  if (::close(fd) != 0) {
    Error err = errorf("write {}: {}", tmp.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = errorf("rename {}: {}", path.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

Result<std::string> readFile(const fs::path& path, uint64_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return fail(fmt::format("open {}: {}", path.string(), ec.message()));
  }
  std::string out;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (out.size() + uint64_t(n) > maxBytes) return fail(fmt::format("{} is too large", path.filename().string()));
    out.append(buf, size_t(n));
  }
  if (in.bad()) return fail(fmt::format("read {}: error", path.string()));
  return out;
}

Error makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) return errorf("mkdir {}: {}", dir.string(), ec.message());
  return {};
}

Result<std::chrono::seconds> fileAge(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - mtime);
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace tl
