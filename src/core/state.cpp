#include "core/state.h"

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"

namespace tl {

State S;

namespace {

std::mutex logFileMu;
std::FILE* logFile = nullptr;

}  // namespace

void openLogFile(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> l(logFileMu);
  if (logFile) std::fclose(logFile);
  logFile = platform::openLogFile(path);
}

void logFileLine(const std::string& line) {
  std::lock_guard<std::mutex> l(logFileMu);
  std::FILE* f = logFile ? logFile : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void State::logLine(const std::string& msg) {
  std::string line = localClock(Clock::now()) + "  " + msg;
  logFileLine(line);
  std::lock_guard<std::mutex> l(mu);
  log.push_back(std::move(line));
  while (log.size() > kLogLines) log.pop_front();
}

Config State::config() {
  std::lock_guard<std::mutex> l(mu);
  return cfg;
}

std::vector<std::string> State::logCopy() {
  std::lock_guard<std::mutex> l(mu);
  return {log.begin(), log.end()};
}

}  // namespace tl
