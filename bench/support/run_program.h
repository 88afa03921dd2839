// Runs another program as a child process of a benchmark and measures it whole: wall time, CPU
// time and peak resident size (from wait4).
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tl::bench {

struct Run {
  double ms = -1;       // wall time
  double cpuMs = -1;    // user and system time of the process
  double peakMiB = -1;  // peak resident size
  bool ok() const { return peakMiB >= 0; }
};

inline double cpuMillis(const struct rusage& ru) {
  return (double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) /
         1000.0;
}

// Runs argv (no shell; argv[0] is a path) with its output to /dev/null unless `quiet` is false;
// a failed run has negative figures.
inline Run runProgram(const std::vector<std::string>& argv, bool quiet = true) {
  std::fflush(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      FILE* null = std::fopen("/dev/null", "w");
      if (null) ::dup2(::fileno(null), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {ms, cpuMillis(ru), double(ru.ru_maxrss) / 1024.0};
}

}  // namespace tl::bench
