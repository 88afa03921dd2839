#include "support/temp_dir.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "support/env.h"

namespace tl::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (;;) {
    fs::path p = fs::temp_directory_path() / ("tl-test-" + std::to_string(gen() % 100000000000ull));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so folders a test locked can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ig;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ig);
  }
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& rel, const std::string& content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

void EnvGuard::save(const std::string& name) {
  for (auto& s : saved_)
    if (s.first == name) return;
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  save(name);
  putEnv(name, value);
}

void EnvGuard::unset(const std::string& name) {
  save(name);
  putEnv(name, std::nullopt);
}

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) putEnv(it->first, it->second);
}

Folders foldersUnder(const fs::path& root) {
  Folders f;
  f.settings = root / "appdata" / "TillvaleLink";
  f.home = root / "home";
  f.gameRoots = {f.home / "OneDrive", f.home};
  f.startup = root / "appdata" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  f.userConfig = root / "config";
  return f;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path fixtures() { return fs::path(TL_FIXTURES); }

LocalZone::LocalZone(const char* tz) {
  env_.emplace();
  env_->set("TZ", tz);
  tzset();
}

LocalZone::~LocalZone() {
  env_.reset();
  tzset();
}

}  // namespace tl::test
