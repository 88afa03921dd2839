/*
 * Runs the media helper as a child process, or hands over to the MPRIS poller where no Windows
 * PowerShell is found, and gives the status lines to the caller's callback. PCControl carries the
 * stop signal and the queued commands between threads under one lock. In runHelperProcess one
 * thread cuts the helper's output into lines, another collects its error output, and the calling
 * thread waits for a stop, a command or the helper's end. Both threads borrow locals of that
 * function, so they are joined before it returns.
 */
#include "media/pcmedia_runner.h"

#include <atomic>
#include <thread>

#include "core/assets.h"
#include "core/digest.h"
#include "core/text.h"
#include "media/pcmedia_mpris.h"
#include "platform/process.h"

namespace tl {

Error errPCMediaUnsupported() { return Error(kErrPCMediaUnsupported, ErrKind::PCMediaUnsupported); }

void PCControl::stop() {
  {
    Lock l(mu_);
    stopped_ = true;
  }
  cv_.notifyAll();
}

bool PCControl::stopped() {
  Lock l(mu_);
  return stopped_;
}

// False means kPCCmdRoom commands already wait and this one was not queued.
bool PCControl::push(std::string line) {
  {
    Lock l(mu_);
    if (cmds_.size() >= kPCCmdRoom) return false;
    cmds_.push_back(std::move(line));
  }
  cv_.notifyAll();
  return true;
}

void PCControl::clear() {
  Lock l(mu_);
  cmds_.clear();
}

void PCControl::notify() {
  // Taking the lock orders this wake-up after a waiter's test of its condition.
  { Lock l(mu_); }
  cv_.notifyAll();
}

// A stop wins over queued commands, and these win over the end. `ended` runs with mu_ held, so it
// must not call back into this object; whoever makes it true must call notify().
PCControl::Woke PCControl::waitNext(std::string& cmd, const std::function<bool()>& ended) {
  Lock l(mu_);
  cv_.wait(mu_, [&]() TL_REQUIRES(mu_) { return stopped_ || !cmds_.empty() || ended(); });
  if (stopped_) return Woke::Stop;
  if (!cmds_.empty()) {
    cmd = std::move(cmds_.front());
    cmds_.pop_front();
    return Woke::Command;
  }
  return Woke::Ended;
}

// Here Ended means that d passed without a command, which is the caller's cue to poll again.
PCControl::Woke PCControl::waitCommand(std::string& cmd, std::chrono::milliseconds d) {
  Lock l(mu_);
  cv_.waitFor(mu_, d, [&]() TL_REQUIRES(mu_) { return stopped_ || !cmds_.empty(); });
  if (stopped_) return Woke::Stop;
  if (cmds_.empty()) return Woke::Ended;
  cmd = std::move(cmds_.front());
  cmds_.pop_front();
  return Woke::Command;
}

// True after the full time, false once stopped. A pushed command does not cut the sleep short and
// stays queued.
bool PCControl::sleep(std::chrono::milliseconds d) {
  Lock l(mu_);
  return !cv_.waitFor(mu_, d, [&]() TL_REQUIRES(mu_) { return stopped_; });
}

// Input may be cut anywhere: "ab" and then "c\r\nd" passes on "abc" and keeps "d" in buf_ for the
// next call.
void LineSplitter::feed(std::string_view data, const PCLineFn& line) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view part = data.substr(0, nl);
    if (!skipping_) {
      if (buf_.size() + part.size() > max_) {
        // Too long for a status line: drop it and everything up to its end.
        buf_.clear();
        skipping_ = true;
      } else {
        buf_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) {
      if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
      line(buf_);
    }
    buf_.clear();
    skipping_ = false;
    data.remove_prefix(nl + 1);
  }
}

// Passes on a last line that had no newline; an overlong one is still dropped.
void LineSplitter::finish(const PCLineFn& line) {
  if (!skipping_ && !buf_.empty()) {
    if (buf_.back() == '\r') buf_.pop_back();
    line(buf_);
  }
  buf_.clear();
  skipping_ = false;
}

std::thread collectErrorOutput(platform::ChildProcess& child, LimitWriter& to) {
  return std::thread([&child, &to] {
    char buf[4096];
    for (;;) {
      auto n = child.readErr(buf, sizeof buf);
      if (!n || *n == 0) break;
      to.write(std::string_view(buf, *n));
    }
  });
}

Error runHelperProcess(const HelperCommand& cmd, PCControl& ctl, const PCLineFn& line) {
  auto started = platform::ChildProcess::start(cmd.program, cmd.args);
  if (!started) return started.error();
  platform::ChildProcess& child = **started;

  // Each of these is written by its thread only, and read here after that thread was joined.
  LimitWriter errOut(kPCErrOutCap);
  Error exitErr;
  std::atomic<bool> ended{false};

  std::thread errReader = collectErrorOutput(child, errOut);
  std::thread outReader([&] {
    LineSplitter split;
    std::string buf(kPCLineStart, '\0');
    for (;;) {
      auto n = child.readOut(buf.data(), buf.size());
      if (!n || *n == 0) break;
      split.feed(std::string_view(buf.data(), *n), line);
    }
    split.finish(line);
    exitErr = child.wait();
    // Set before notify(), so the woken waiter finds it true; exitErr is already written by then.
    ended = true;
    ctl.notify();
  });
  auto joinReaders = [&] {
    outReader.join();
    errReader.join();
  };

  for (;;) {
    std::string command;
    switch (ctl.waitNext(command, [&] { return ended.load(); })) {
      case PCControl::Woke::Stop:
        child.closeIn();
        // Ending the child ends the blocking reads, without which the joins could hang.
        child.kill();
        joinReaders();
        return {};
      case PCControl::Woke::Command:
        if (Error e = child.writeIn(command + "\n")) {
          child.kill();
          joinReaders();
          return e;
        }
        break;
      case PCControl::Woke::Ended: {
        joinReaders();
        // The helper's own error text is preferred to its exit status. Even a plain exit gives an
        // error, so only a stop returns an empty one.
        std::string text = trimSpace(errOut.text());
        if (!text.empty()) return Error(clip(oneLine(text), 200));
        if (exitErr) return exitErr;
        return Error("the helper quit");
      }
    }
  }
}

// PowerShell's -EncodedCommand takes base64 of UTF-16 with the low byte first.
std::string psEncode(std::string_view script) {
  std::string utf16;
  utf16.reserve(script.size() * 2);
  auto unit = [&](uint32_t u) {
    utf16.push_back(char(u & 0xff));
    utf16.push_back(char(u >> 8 & 0xff));
  };
  for (size_t i = 0; i < script.size();) {
    char32_t r = decodeRune(script, i);
    // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves v = 0xF600, giving 0xD83D and
    // 0xDE00.
    if (r >= 0x10000) {
      uint32_t v = uint32_t(r) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3ff));
    } else {
      unit(uint32_t(r));
    }
  }
  return encodeBase64(utf16);
}

std::vector<std::string> powerShellArgs(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", psEncode(script)};
}

Error pcMediaRunPlatform(PCControl& ctl, const PCLineFn& line) {
  if (auto ps = platform::windowsPowerShell()) {
    auto script = asset("pcmedia/helper.ps1");
    if (!script) return Error("the media helper script is missing from this build");
    return runHelperProcess({*ps, powerShellArgs(*script)}, ctl, line);
  }
  return pcMediaRunMpris(ctl, line, MprisOptions{});
}

}  // namespace tl
