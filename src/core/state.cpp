#include "core/state.h"

#include <cstdlib>

#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/private_file.h"

namespace tl {

LogFile::~LogFile() {
  Lock l(mu_);
  if (file_) std::fclose(file_);
}

bool LogFile::open(const std::filesystem::path& path, Mode mode) {
  Lock l(mu_);
  if (file_) std::fclose(file_);
  path_ = path;
  file_ = platform::openPrivateFile(
      path, mode == Mode::Append ? platform::PrivateOpen::Append : platform::PrivateOpen::Truncate);
  size_ = 0;
  if (file_ && mode == Mode::Append) {
    std::fseek(file_, 0, SEEK_END);
    long at = std::ftell(file_);
    size_ = at > 0 ? uint64_t(at) : 0;
  }
  return file_ != nullptr;
}

void LogFile::line(const std::string& text) {
  // One line per call whatever the text holds: a line break in a message cannot forge a line.
  std::string one = text.size() > kLogLineCap ? clip(text, kLogLineCap) : text;
  for (char& ch : one)
    if (ch == '\n' || ch == '\r') ch = ' ';
  Lock l(mu_);
  if (file_ && size_ + one.size() + 1 > cap_) {
    std::fclose(file_);
    std::filesystem::path old = path_;
    old += ".old";
    (void)platform::renamePath(path_, old);
    file_ = platform::openPrivateFile(path_, platform::PrivateOpen::Truncate);
    size_ = 0;
  }
  std::FILE* f = file_ ? file_ : stderr;
  std::fwrite(one.data(), 1, one.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
  if (file_) size_ += one.size() + 1;
}

void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void State::logLine(const std::string& msg) {
  std::string line = localClock(Clock::now()) + "  " + msg;
  if (line.size() > kLogLineCap) line = clip(line, kLogLineCap);
  for (char& ch : line)
    if (ch == '\n' || ch == '\r') ch = ' ';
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
  if (auto err = saveConfig(folders.settings, copy)) return err;
  savedGen = gen;
  return {};
}

StateView State::view() {
  StateView v;
  std::string found;
  {
    Lock l(mu);
    v.cfg = cfg;
    found = game;
    v.gameOK = gameOK;
  }
  v.game = platform::pathFromUTF8(found);
  return v;
}

std::vector<std::string> State::logCopy() {
  Lock l(mu);
  return {log.begin(), log.end()};
}

}  // namespace tl
