// The PC media helper and what runs it: the signals a supervisor shares with its runner (the
// stop signal and the command queue), the runner interface, and the runner that starts a helper
// process speaking the line protocol (JSON status lines out, command lines in).
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace tl {

inline constexpr const char* kErrPCMediaUnsupported = "unsupported";
// Where there is no media session to read.
Error errPCMediaUnsupported();

// Command lines that may wait for the helper.
inline constexpr size_t kPCCmdRoom = 8;
// The helper's error output kept for the failure message.
inline constexpr size_t kPCErrOutCap = 2000;
// One output line of the helper: a base64 cover under 4 MiB fits.
inline constexpr size_t kPCLineStart = 64 * 1024;
inline constexpr size_t kPCLineMax = 8 * 1024 * 1024;

struct PCMedia;

// The stop signal (closed once) and the command queue of one supervisor, shared with its runner.
class PCControl {
 public:
  // Closes the stop signal and wakes every wait.
  void stop() TL_EXCLUDES(mu_);
  bool stopped() TL_EXCLUDES(mu_);
  // Queues a command line without waiting; false when kPCCmdRoom lines wait already.
  bool push(std::string line) TL_EXCLUDES(mu_);
  // Drops the waiting command lines.
  void clear() TL_EXCLUDES(mu_);
  // Wakes a waitNext whose `ended` test may have changed.
  void notify() TL_EXCLUDES(mu_);

  enum class Woke { Stop, Command, Ended };
  // Waits for whichever comes first: the stop signal, a command (taken into cmd), or ended()
  // turning true. The stop signal wins over the others.
  Woke waitNext(std::string& cmd, const std::function<bool()>& ended) TL_EXCLUDES(mu_);
  // Waits for the stop signal or a command (taken into cmd) for at most d: Ended when d passed.
  Woke waitCommand(std::string& cmd, std::chrono::milliseconds d) TL_EXCLUDES(mu_);
  // Waits d; false when the stop signal closed first (or was closed already).
  bool sleep(std::chrono::milliseconds d) TL_EXCLUDES(mu_);

 private:
  friend struct PCMedia;  // whose lock is ordered before mu_ (a command is queued under it)
  Mutex mu_;
  CondVar cv_;
  bool stopped_ TL_GUARDED_BY(mu_) = false;
  std::deque<std::string> cmds_ TL_GUARDED_BY(mu_);
};

// Called with each line the helper prints.
using PCLineFn = std::function<void(std::string_view line)>;
// Runs the helper until it ends (its failure) or the stop signal closes (no error). Commands
// arrive through the control's queue.
using PCRunner = std::function<Error(PCControl& ctl, const PCLineFn& line)>;

// A writer that keeps the first n bytes it is given and swallows the rest.
class LimitWriter {
 public:
  explicit LimitWriter(size_t n) : n_(n) {}
  void write(std::string_view data) { text_.append(data.substr(0, n_ - std::min(n_, text_.size()))); }
  const std::string& text() const { return text_; }

 private:
  size_t n_;
  std::string text_;
};

namespace platform {
class ChildProcess;
}
// Copies the child's error output into `to` on a thread of its own until the pipe closes; join
// the thread before reading `to`.
std::thread collectErrorOutput(platform::ChildProcess& child, LimitWriter& to);

// Splits a stream into lines ("\n", a "\r" before it dropped). A line longer than max is dropped
// whole, and what follows it up to its line break is skipped.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max = kPCLineMax) : max_(max) { buf_.reserve(kPCLineStart); }
  void feed(std::string_view data, const PCLineFn& line);
  // The last line when the stream ended without a line break.
  void finish(const PCLineFn& line);

 private:
  size_t max_;
  std::string buf_;
  bool skipping_ = false;
};

// A helper process: its program and arguments.
struct HelperCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// Starts the helper with piped input and output and runs it: every output line goes to line;
// the control's commands are written to its input, each with a line break. Ends on:
// - the process ending: its error output (trimmed, one line, cut to 200) when there is any, else
//   its exit error, else "the helper quit";
// - the stop signal: input closed, process killed, no error;
// - a failed command write: process killed, the write error.
Error runHelperProcess(const HelperCommand& cmd, PCControl& ctl, const PCLineFn& line);

// The script's text as base64 of its UTF-16 little-endian code units (PowerShell's
// -EncodedCommand form).
std::string psEncode(std::string_view script);
// The PowerShell command line of the embedded helper script.
std::vector<std::string> powerShellArgs(std::string_view script);

// The runner of this system: the Windows media session through PowerShell where PowerShell
// exists, else the desktop's players over MPRIS (pcmedia_mpris.h), else unsupported.
Error pcMediaRunPlatform(PCControl& ctl, const PCLineFn& line);

}  // namespace tl
