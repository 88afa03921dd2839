// Temporary folders and environment guards for tests.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"

namespace tl::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes a file (creating its folders) and returns its path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables for the life of the guard, restoring them afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  void save(const std::string& name);
};

// Sets the PC's time zone (TZ) for a test and puts the old one back afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* tz);
  ~LocalZone();
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<EnvGuard> env_;
};

// The user's folders of a private world under root, as the environment would name them there:
// the settings folder <root>/appdata/TillvaleLink, the home folder <root>/home (the game roots
// home/OneDrive and home), the Startup folder under <root>/appdata and the configuration folder
// <root>/config. Nothing is created.
Folders foldersUnder(const std::filesystem::path& root);

// Reads a whole file ("" when missing).
std::string slurp(const std::filesystem::path& p);
// The fixtures folder (tests/fixtures; see its SOURCES.md).
std::filesystem::path fixtures();

}  // namespace tl::test
