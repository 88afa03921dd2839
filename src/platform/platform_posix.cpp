// POSIX (Linux) side of the platform interface.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <fcntl.h>

#include "platform/platform.h"
#include "platform/files.h"
#include "platform/user_dirs.h"

extern char** environ;

namespace tl::platform {

namespace fs = std::filesystem;

fs::path envPath(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fs::path();
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

fs::path userConfigDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x && fs::path(x).is_absolute()) return x;
  const char* h = std::getenv("HOME");
  if (h && *h) return fs::path(h) / ".config";
  return {};
}

Result<fs::path> executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the program's own path: " + ec.message());
  return p;
}

Error startDetached(const std::string& program, const std::vector<std::string>& args) {
  // Children are reaped by the system: we never wait for them.
  static const bool ignoreChildren = [] {
    ::signal(SIGCHLD, SIG_IGN);
    return true;
  }();
  (void)ignoreChildren;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // In a session of its own: closing the terminal the program was started from (which hangs up
  // its session) leaves the browser it opened alone.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return errorf("start {}: {}", program, std::strerror(rc));
  return {};
}

Error openBrowser(const std::string& url) { return startDetached("xdg-open", {url}); }

namespace {

// Whether gid is the user's own group of the user-private-group scheme (named after the user, no
// other members), which makes folders group-writable under a umask of 002 without opening them
// to anyone else.
bool ownGroup(gid_t gid) {
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw || !pw->pw_name || pw->pw_gid != gid) return false;
  const std::string user = pw->pw_name;
  const group* gr = ::getgrgid(gid);
  return gr && gr->gr_name && user == gr->gr_name && (!gr->gr_mem || !gr->gr_mem[0]);
}

// A folder of this user's that no other user may write to: another user who could rename a
// file of ours there could put a page of theirs in its place.
bool ownedPrivately(const fs::path& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH)) return false;
  return !(st.st_mode & S_IWGRP) || ownGroup(st.st_gid);
}

}  // namespace

fs::path browserPageDir(const fs::path& settings) {
  const fs::path home = homeDir();
  if (home.empty()) return settings;
  std::string text;
  if (const fs::path config = userConfigDir(); !config.empty()) {
    std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const fs::path& dir : {userDirFromConfig(text, "DOWNLOAD", home), home / "Downloads", home})
    if (ownedPrivately(dir)) return dir;
  return settings;
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::vector<std::string> processNames() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && !comm.empty()) out.push_back(comm);
  }
  return out;
}

Result<std::vector<std::string>> runningProcessNames() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return fail("cannot list the running programs: " + ec.message());
  std::vector<std::string> out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    {
      std::ifstream in(it->path() / "comm");
      if (!std::getline(in, comm)) continue;  // the process ended meanwhile
    }
    std::string argv0;
    {
      std::ifstream in(it->path() / "cmdline", std::ios::binary);
      std::getline(in, argv0, '\0');
    }
    size_t cut = argv0.find_last_of("/\\");
    std::string cmdName = cut == std::string::npos ? argv0 : argv0.substr(cut + 1);
    out.push_back(!comm.empty() && cmdName.size() > comm.size() && cmdName.starts_with(comm) ? cmdName : comm);
  }
  if (ec) return fail("cannot list the running programs: " + ec.message());
  return out;
}

Result<NativeAutoStart> nativeAutoStart(const fs::path& exe, const fs::path& dir) {
  if (dir.empty()) return fail("no autostart folder");
  return NativeAutoStart{dir / "autostart" / "tillvalelink.desktop",
                         "[Desktop Entry]\nType=Application\nName=Tillvale Link\nExec=\"" + exe.string() +
                             "\" --background\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n"};
}

}  // namespace tl::platform
