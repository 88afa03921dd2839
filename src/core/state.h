// The State record (settings, game folder, activity log, refresh wake-up) and the
// log file behind the activity log.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "base/mutex.h"
#include "core/env.h"
#include "core/timefmt.h"
#include "core/wake.h"

namespace tl {

inline constexpr size_t kLogLines = 60;

// Largest log file; past it the file is renamed to "<name>.old" (replacing an older one) and a
// new one is started, so a long run keeps at most twice this on disk.
inline constexpr uint64_t kLogFileCap = 4ull << 20;
// Longest log line; the rest of a longer message is cut.
inline constexpr size_t kLogLineCap = 2000;

// The log file (owner-only); lines go to standard error while none is open.
class LogFile {
 public:
  enum class Mode { Truncate, Append };
  explicit LogFile(uint64_t cap = kLogFileCap) : cap_(cap) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();
  // Opens (creates, truncates or appends to) the file, closing any open one. False when it could
  // not be opened (lines then go to standard error).
  bool open(const std::filesystem::path& path, Mode mode = Mode::Truncate) TL_EXCLUDES(mu_);
  // One line, without a time prefix.
  void line(const std::string& text) TL_EXCLUDES(mu_);

 private:
  const uint64_t cap_;
  Mutex mu_;
  std::FILE* file_ TL_GUARDED_BY(mu_) = nullptr;
  std::filesystem::path path_ TL_GUARDED_BY(mu_);
  uint64_t size_ TL_GUARDED_BY(mu_) = 0;
};

// The settings and the game folder as the last pass found it, copied together under the State lock.
struct StateView {
  Config cfg;
  std::filesystem::path game;  // empty until a game folder was found
  bool gameOK = false;
};

// Lock order: the hub status, trust store, voice and updater apply locks may be held while mu is
// taken (each says so on its own mutex); the bus lock is the only one taken while mu is held. No
// disk or network work is done while mu is held.
struct State {
  // folders: the user's folders (none: settings are kept in memory only, and no game folder is
  // searched for).
  State() = default;
  explicit State(Folders folders) : folders(std::move(folders)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Where the settings are saved and the game folder is looked for; set once at creation.
  const Folders folders;
  // Held while a copy of the settings is written, so saves never overlap.
  Mutex saveMu TL_ACQUIRED_BEFORE(mu);
  Mutex mu TL_ACQUIRED_AFTER(saveMu);
  Config cfg TL_GUARDED_BY(mu);
  TimePoint lastRun TL_GUARDED_BY(mu){};
  TimePoint nextRun TL_GUARDED_BY(mu){};
  bool running TL_GUARDED_BY(mu) = false;
  std::string game TL_GUARDED_BY(mu);
  bool gameOK TL_GUARDED_BY(mu) = false;
  std::deque<std::string> log TL_GUARDED_BY(mu);
  Wake wake;
  LogFile file;
  std::once_flag modFolderMoved;  // the older mod folder has been moved over

  // Appends "HH:MM:SS  message" to the log file and the 60-line ring. Takes mu itself.
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) TL_EXCLUDES(mu) {
    logLine(fmt::format(f, std::forward<A>(a)...));
  }
  void logLine(const std::string& msg) TL_EXCLUDES(mu);
  // Copies of shared fields, taken under mu.
  Config config() TL_EXCLUDES(mu);
  StateView view() TL_EXCLUDES(mu);
  std::vector<std::string> logCopy() TL_EXCLUDES(mu);
  // Changes the settings under mu with `edit`, then saves the changed copy with the lock
  // released. `edit` runs with mu held and must do no slow work; when it returns bool, false
  // means it changed nothing and nothing is saved.
  template <class F>
  Error editConfig(F&& edit) TL_EXCLUDES(mu, saveMu) {
    Config copy;
    uint64_t gen = 0;
    {
      Lock l(mu);
      if constexpr (std::is_same_v<std::invoke_result_t<F, Config&>, bool>) {
        if (!edit(cfg)) return {};
      } else {
        edit(cfg);
      }
      copy = cfg;
      gen = ++cfgGen;
    }
    return saveConfigCopy(copy, gen);
  }
  // Saves a copy of the settings taken under mu together with its generation (cfgGen then). A
  // copy older than one already saved is dropped, so two savers racing each other never leave
  // the older settings on disk.
  Error saveConfigCopy(const Config& copy, uint64_t gen) TL_EXCLUDES(mu, saveMu);

 private:
  // The generation of the settings in cfg: raised by every edit that is saved.
  uint64_t cfgGen TL_GUARDED_BY(mu) = 0;
  // The generation of the copy last written to disk.
  uint64_t savedGen TL_GUARDED_BY(saveMu) = 0;
};

// Ends the process at once with this status, after flushing every open file. No loop is wound
// down (workers may still be waiting); every document we write is replaced atomically, so none
// is left half-written.
[[noreturn]] void exitProcess(int status);

}  // namespace tl
