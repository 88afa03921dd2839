// A child process with piped standard input, output and error, started without a window: the
// media helper runs this way. Each stream may be used from a thread of its own.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl::platform {

class ChildProcess {
 public:
  // Starts program (a full path, or a bare name looked up on the search path) with args. On
  // Windows the process gets no console window.
  static Result<std::unique_ptr<ChildProcess>> start(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);
  // Kills a process that still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Up to n bytes of its output or error output; 0 at the end of the stream.
  Result<size_t> readOut(char* buf, size_t n);
  Result<size_t> readErr(char* buf, size_t n);
  // Writes all of data to its input.
  Error writeIn(std::string_view data);
  // Ends its input (it reads end of file).
  void closeIn();
  // Ends the process at once; nothing happens once it has been reaped.
  void kill();
  // Waits for the end and reaps it: no error for exit code 0, else "exit status N" (or how it
  // was ended).
  Error wait();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A program found on the search path (PATH) by its file name, or nullopt.
std::optional<std::filesystem::path> findOnPath(std::string_view name);
// Windows PowerShell by its full path: %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe
// when that file exists, else powershell.exe on the search path. nullopt where there is none
// (always on systems other than Windows).
std::optional<std::filesystem::path> windowsPowerShell();

}  // namespace tl::platform
