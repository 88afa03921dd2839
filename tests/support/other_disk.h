// A folder on another file system than the test's own temporary folders, for moves that cannot be
// a rename: below /dev/shm when that is a tmpfs of its own, else a tmpfs mounted for the test
// (which needs root). Removed (and unmounted) when the object goes.
#pragma once
#include <filesystem>
#include <string>

namespace tl::test {

class OtherDisk {
 public:
  // near: a folder of the test, whose file system the new folder must not be on.
  explicit OtherDisk(const std::filesystem::path& near);
  ~OtherDisk();
  OtherDisk(const OtherDisk&) = delete;
  OtherDisk& operator=(const OtherDisk&) = delete;

  bool ok() const { return !path_.empty(); }
  // The folder (empty when there is none).
  const std::filesystem::path& path() const { return path_; }
  // Why there is none (for GTEST_SKIP).
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path mountPoint_;
  std::string why_;
};

}  // namespace tl::test
