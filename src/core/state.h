// The process-wide State record, the activity log and the log file.
#pragma once
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "core/timefmt.h"
#include "core/wake.h"

namespace tl {

struct Live;  // the live document (live/live.h)

inline constexpr size_t kLogLines = 60;

struct State {
  std::mutex mu;
  Config cfg;
  std::shared_ptr<const Live> live;
  TimePoint lastRun{};
  TimePoint nextRun{};
  bool running = false;
  std::string game;
  bool gameOK = false;
  std::deque<std::string> log;
  Wake wake;

  // Appends "HH:MM:SS  message" to the log file and the 60-line ring. Takes mu itself.
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) {
    logLine(fmt::format(f, std::forward<A>(a)...));
  }
  void logLine(const std::string& msg);
  // Copies of shared fields, taken under mu.
  Config config();
  std::vector<std::string> logCopy();
};

extern State S;

// Opens (creates, truncates) the log file; while none is open, lines go to standard error.
void openLogFile(const std::filesystem::path& path);
// One line to the log file only, without a time prefix.
void logFileLine(const std::string& line);
// Ends the process at once with this status, after flushing the log. No loop is wound down and
// no global is destroyed (workers may still be waiting on them); every document we write is
// replaced atomically, so none is left half-written.
[[noreturn]] void exitProcess(int status);

}  // namespace tl
