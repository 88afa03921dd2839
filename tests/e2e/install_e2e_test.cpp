// The real program killed (SIGKILL) at each step of putting a staged update in place, with the
// mods folder on another file system than the updates folder, so every move is a copy: after the
// next start the mod's zip is there whole (the new one, or the old one and then the new one),
// nothing half-copied is left, and the log says whether the install was finished or rolled back.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <set>

#include "core/digest.h"
#include "support/app_runner.h"
#include "support/other_disk.h"
#include "updater/updater_world.h"

namespace tl::test {
namespace {

namespace fs = std::filesystem;

// Waits for an entry event in one folder, as the program makes it.
class Tripwire {
 public:
  Tripwire(const fs::path& dir, uint32_t mask) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) wd_ = ::inotify_add_watch(fd_, dir.c_str(), mask);
  }
  ~Tripwire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Tripwire(const Tripwire&) = delete;
  Tripwire& operator=(const Tripwire&) = delete;
  bool ok() const { return fd_ >= 0 && wd_ >= 0; }
  // True as soon as an event for a name that `match` accepts arrives; false after the deadline.
  bool wait(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    alignas(inotify_event) std::array<char, 8192> buf;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      for (ssize_t i = 0; i < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + i);
        if (e->len > 0 && match(e->name)) return true;
        i += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  int wd_ = -1;
};

struct Step {
  const char* what;
  const char* folder;  // "mods", "updates", "backup" or "installing"
  uint32_t mask;
  std::function<bool(const std::string&)> name;
};

std::vector<fs::path> strayCopies(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().ends_with(".yeltnew")) out.push_back(it->path());
  return out;
}

TEST(InstallE2E, KilledAtEachStepOfAnInstallAcrossDisks) {
  // Big enough that each copy takes a while: the kill lands inside the step it was aimed at.
  const std::string old = modZip("1.0", 24u << 20), fresh = modZip("1.1", 24u << 20);
  const std::string freshSHA = sha256Hex(fresh);
  const auto is = [](const char* n) { return [n](const std::string& s) { return s == n; }; };
  const std::vector<Step> steps = {
      {"the journal is written", "installing", IN_MOVED_TO, is("QZ25_Tillvale_Mod.zip.json")},
      {"the old zip is being copied aside", "backup", IN_CREATE,
       [](const std::string& s) { return s.ends_with(".yeltnew"); }},
      {"the old zip's copy took its name", "backup", IN_MOVED_TO,
       [](const std::string& s) { return s.starts_with("QZ25_Tillvale_Mod_v1.0_"); }},
      {"the old zip left the mods folder", "mods", IN_DELETE, is("QZ25_Tillvale_Mod.zip")},
      {"the new zip is being copied in", "mods", IN_CREATE, is("QZ25_Tillvale_Mod.zip.yeltnew")},
      {"the new zip took its name", "mods", IN_MOVED_TO, is("QZ25_Tillvale_Mod.zip")},
  };
  std::set<std::string> said;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A kill that comes only after the install ended (the machine was slow to tell us) is tried
    // again.
    bool cutShort = false;
    for (int attempt = 0; attempt < 3 && !cutShort; ++attempt) {
      AppRunner app;
      OtherDisk other(app.root());
      if (!other.ok()) GTEST_SKIP() << other.why();
      const fs::path mods = app.gameFolder() / "mods", updates = app.gameFolder() / "YeltTillvaleUpdate";
      fs::create_directories(other.path() / "mods");
      fs::create_directory_symlink(other.path() / "mods", mods);
      { std::ofstream(mods / "QZ25_Tillvale_Mod.zip", std::ios::binary) << old; }
      fs::create_directories(updates / "backup");
      fs::create_directories(updates / "installing");
      { std::ofstream(updates / "QZ25_Tillvale_Mod.zip", std::ios::binary) << fresh; }
      {
        std::ofstream(updates / "ready.json")
            << R"({"version": "1.1", "sha256": ")" << freshSHA << R"(", "size": )" << fresh.size() << "}";
      }
      const std::string folder = step.folder;
      const fs::path watched = folder == "mods" ? mods : folder == "updates" ? updates : updates / folder;
      Tripwire wire(watched, step.mask);
      ASSERT_TRUE(wire.ok());

      // The updater's first pass (8 s after the start) puts the staged update in place.
      ASSERT_TRUE(app.start()) << app.childOutput();
      ASSERT_TRUE(wire.wait(step.name, 40s)) << app.logText();
      ::kill(app.pid(), SIGKILL);
      ASSERT_TRUE(app.waitExit(10s).has_value());
      cutShort = fs::exists(updates / "installing" / "QZ25_Tillvale_Mod.zip.json");

      ASSERT_TRUE(app.start()) << app.childOutput();
      if (cutShort) {
        ASSERT_TRUE(app.waitLog("the install of Yelt Tillvale 1.1 was cut short", 20s)) << app.logText();
        const std::string log = app.logText();
        const size_t at = log.find("the install of Yelt Tillvale 1.1 was cut short");
        said.insert(log.substr(at, log.find('\n', at) - at));
        // Settled at start-up, before the updater's first pass: the zip is whole, old or new.
        const std::string now = slurp(mods / "QZ25_Tillvale_Mod.zip");
        EXPECT_TRUE(now == old || now == fresh)
            << "the mod's zip is missing or torn (" << now.size() << " bytes)";
        EXPECT_EQ(strayCopies(other.path()), std::vector<fs::path>{});
        EXPECT_EQ(strayCopies(updates), std::vector<fs::path>{});
      }
      // A rolled-back install goes in again on the next pass.
      EXPECT_TRUE(waitUntil([&] { return slurp(mods / "QZ25_Tillvale_Mod.zip") == fresh; }, 40s))
          << app.logText();
      EXPECT_TRUE(
          waitUntil([&] { return !fs::exists(updates / "installing" / "QZ25_Tillvale_Mod.zip.json"); }, 5s));
      EXPECT_FALSE(fs::exists(updates / "ready.json"));
      app.stop();
      if (HasFailure()) return;
    }
    EXPECT_TRUE(cutShort) << "every kill came after the install had ended";
  }
  for (const auto& s : said) RecordProperty("recovery", s);
  // Both ways out were taken.
  bool finished = false, rolledBack = false;
  for (const auto& s : said) {
    finished = finished || s.find("finished it") != std::string::npos;
    rolledBack = rolledBack || s.find("rolled back") != std::string::npos;
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(rolledBack);
}

}  // namespace
}  // namespace tl::test
