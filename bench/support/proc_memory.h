// What a running process costs, read from /proc: its CPU time, its memory as the kernel counts it
// (smaps_rollup and status, in kB), the resident size of each file it maps, and its threads.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tl::bench {

inline std::filesystem::path procPath(pid_t pid, const std::string& file) {
  return std::filesystem::path("/proc") / std::to_string(pid) / file;
}

// User + system CPU seconds of a process (all its threads).
inline double cpuSeconds(pid_t pid) {
  std::ifstream f(procPath(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name start at number 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// "Name: value kB" lines of a /proc file (smaps_rollup, status), as numbers in kB; "Threads" too.
inline std::map<std::string, long long> kbFields(const std::filesystem::path& file) {
  std::map<std::string, long long> out;
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (line.find(" kB") != std::string::npos || name == "Threads") out[name] = std::atoll(line.c_str() + colon + 1);
  }
  return out;
}

// Resident kB of each mapped file, largest first; anonymous memory (heaps, thread stacks) counts
// as "[anonymous]", the kernel's named areas under their names ("[stack]", "[heap]").
inline std::vector<std::pair<long long, std::string>> residentByFile(pid_t pid) {
  std::ifstream f(procPath(pid, "smaps"));
  std::map<std::string, long long> kb;
  std::string line, name;
  while (std::getline(f, line)) {
    if (!line.empty() && std::isxdigit(uint8_t(line[0])) && line.find('-') < 17) {
      std::istringstream in(line);
      std::string range, perms, off, dev, inode;
      in >> range >> perms >> off >> dev >> inode;
      std::getline(in, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anonymous]";
    } else if (line.rfind("Rss:", 0) == 0) {
      kb[name] += std::atoll(line.c_str() + 4);
    }
  }
  std::vector<std::pair<long long, std::string>> out;
  for (auto& [n, k] : kb) out.emplace_back(k, n);
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Stacks of the threads other than the first: anonymous writable areas of exactly the default
// stack size (RLIMIT_STACK, as glibc makes them). How many there are and their resident kB.
inline std::pair<int, long long> threadStacks(pid_t pid, long long stackKB) {
  std::ifstream f(procPath(pid, "smaps"));
  std::string line;
  bool candidate = false;
  int count = 0;
  long long rss = 0;
  while (std::getline(f, line)) {
    if (!line.empty() && std::isxdigit(uint8_t(line[0])) && line.find('-') < 17) {
      std::istringstream in(line);
      std::string range, perms, off, dev, inode, name;
      in >> range >> perms >> off >> dev >> inode >> name;
      candidate = name.empty() && perms.rfind("rw", 0) == 0;
    } else if (candidate && line.rfind("Size:", 0) == 0) {
      candidate = std::atoll(line.c_str() + 5) == stackKB;
      if (candidate) count++;
    } else if (candidate && line.rfind("Rss:", 0) == 0) {
      rss += std::atoll(line.c_str() + 4);
    }
  }
  return {count, rss};
}

// The names of the process's threads (/proc/<pid>/task/*/comm), in thread id order.
inline std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::pair<long, std::string>> found;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(procPath(pid, "task"), ec)) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    std::getline(f, name);
    found.emplace_back(std::atol(t.path().filename().c_str()), name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [id, n] : found) out.push_back(n);
  return out;
}

}  // namespace tl::bench
