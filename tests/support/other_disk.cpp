#include "support/other_disk.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace tl::test {

namespace fs = std::filesystem;

namespace {

bool sameDisk(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

std::string uniqueName() {
  std::random_device rd;
  return "tl-other-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000000u);
}

}  // namespace

OtherDisk::OtherDisk(const fs::path& near) {
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0 && !sameDisk(shm, near)) {
    fs::path p = shm / uniqueName();
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  // A tmpfs of the test's own, mounted beside `near`.
  fs::path mp = near.parent_path() / uniqueName();
  if (!fs::create_directory(mp, ec)) {
    why_ = "no second file system: /dev/shm is not usable and " + mp.string() + " cannot be made";
    return;
  }
  if (::mount("tmpfs", mp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512m") != 0) {
    why_ = std::string(
               "no second file system: /dev/shm is on the test's own disk or missing, and mounting a "
               "tmpfs failed: ") +
           std::strerror(errno);
    fs::remove(mp, ec);
    return;
  }
  mountPoint_ = mp;
  path_ = mp;
}

OtherDisk::~OtherDisk() {
  std::error_code ec;
  if (path_.empty()) return;
  if (!mountPoint_.empty()) {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    fs::remove(mountPoint_, ec);
    return;
  }
  fs::remove_all(path_, ec);
}

}  // namespace tl::test
