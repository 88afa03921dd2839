#include "core/state.h"

#include <cstdlib>

#include "platform/files.h"

namespace tl {

LogFile::~LogFile() {
  Lock l(mu_);
  if (file_) std::fclose(file_);
}

void LogFile::open(const std::filesystem::path& path) {
  Lock l(mu_);
  if (file_) std::fclose(file_);
  file_ = platform::openLogFile(path);
}

void LogFile::line(const std::string& text) {
  Lock l(mu_);
  std::FILE* f = file_ ? file_ : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void State::logLine(const std::string& msg) {
  std::string line = localClock(Clock::now()) + "  " + msg;
  file.line(line);
  Lock l(mu);
  log.push_back(std::move(line));
  while (log.size() > kLogLines) log.pop_front();
}

Config State::config() {
  Lock l(mu);
  return cfg;
}

Error State::saveConfigCopy(const Config& copy, uint64_t gen) {
  Lock saving(saveMu);
  if (gen <= savedGen) return {};  // a newer copy is on disk already
  if (auto err = saveConfig(copy)) return err;
  savedGen = gen;
  return {};
}

std::vector<std::string> State::logCopy() {
  Lock l(mu);
  return {log.begin(), log.end()};
}

}  // namespace tl
