#include "media/pcmedia_mpris.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

// One playerctl call may take this long before it is ended (a player that does not answer on
// the bus would otherwise hold the runner).
constexpr std::chrono::seconds kToolLimit{5};
constexpr std::chrono::milliseconds kToolCheck{20};
constexpr size_t kToolOutCap = 64 * 1024;
// Covers are sent when they are smaller than this.
constexpr uint64_t kArtMaxBytes = 4ull * 1024 * 1024;
// The fields of one metadata answer, separated by the unit separator (which no title carries).
constexpr char kSep = '\x1f';
constexpr const char* kFormat =
    "{{playerName}}\x1f{{status}}\x1f{{title}}\x1f{{artist}}\x1f{{album}}\x1f{{position}}\x1f{{mpris:length}}"
    "\x1f{{mpris:artUrl}}";
constexpr size_t kFields = 8;
// The media session's playback status numbers that the bridge reads.
constexpr int kStatusStopped = 3;
constexpr int kStatusPlaying = 4;
constexpr int kStatusPaused = 5;

struct ToolRun {
  bool stopped = false;  // the stop signal closed while it ran
  std::string out;
  std::string errText;  // its error output, trimmed and on one line
  Error exit;           // a failed start, exit status or time-out
};

// Runs playerctl with args and waits for it, at most kToolLimit, or until the stop signal closes.
ToolRun runTool(const fs::path& program, const std::vector<std::string>& args, PCControl& ctl) {
  ToolRun r;
  auto started = platform::ChildProcess::start(program, args);
  if (!started) {
    r.exit = started.error();
    return r;
  }
  platform::ChildProcess& child = **started;
  child.closeIn();
  // Each is written by its thread only and read here after that thread was joined.
  LimitWriter out(kToolOutCap), errOut(kPCErrOutCap);
  Error exitErr;
  std::atomic<bool> ended{false};
  std::thread errReader = collectErrorOutput(child, errOut);
  std::thread outReader([&] {
    char buf[16384];
    for (;;) {
      auto n = child.readOut(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.write(std::string_view(buf, *n));
    }
    exitErr = child.wait();
    ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + kToolLimit;
  bool late = false;
  while (!ended) {
    if (!ctl.sleep(kToolCheck)) {
      r.stopped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      late = true;
      break;
    }
  }
  if (!ended) child.kill();
  outReader.join();
  errReader.join();
  r.out = out.text();
  r.errText = clip(oneLine(errOut.text()), 200);
  r.exit = late ? Error("playerctl did not answer") : exitErr;
  return r;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string errorLine(std::string_view err) { return dumpJSON(json{{"ok", false}, {"err", std::string(err)}}); }

std::string idleLine() { return dumpJSON(json{{"ok", true}, {"active", false}}); }

int64_t microsToMillis(std::string_view text) {
  int64_t us = 0;
  if (!parseInt(trimSpace(text), us) || us < 0) return 0;
  return us / 1000;
}

// What the last line told the bridge, so a cover is sent once per track and picture.
struct Sent {
  std::string key, artURL;
};

}  // namespace

std::optional<fs::path> mprisArtPath(std::string_view url) {
  if (!url.starts_with("file://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  // "file:///path" or "file://localhost/path".
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      path.push_back(char(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      break;
    } else {
      path.push_back(rest[i]);
    }
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return pathFromUTF8(path);
}

Result<std::string> mprisStatusLine(std::string_view metadata, int64_t nowMs, std::string* artURL) {
  std::string_view text = metadata;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::vector<std::string> f = splitText(text, kSep);
  if (f.size() != kFields) return fail("playerctl gave an answer of the wrong shape");
  const std::string& status = f[1];
  const int st = status == "Playing" ? kStatusPlaying : status == "Paused" ? kStatusPaused : kStatusStopped;
  const int64_t dur = microsToMillis(f[6]);
  json j{{"ok", true},
         {"active", true},
         {"status", st},
         {"app", f[0]},
         {"title", f[2]},
         {"artist", f[3]},
         {"album", f[4]},
         {"key", f[0] + "|" + f[2] + "|" + f[3] + "|" + f[4]},
         {"pos", microsToMillis(f[5])},
         {"dur", dur},
         {"upd", nowMs},
         {"next", true},
         {"prev", true},
         {"toggle", true},
         {"seek", dur > 0}};
  if (artURL) *artURL = f[7];
  return dumpJSON(j);
}

Result<std::vector<std::string>> mprisCommandArgs(std::string_view cmd) {
  if (cmd == "toggle") return std::vector<std::string>{"play-pause"};
  if (cmd == "play" || cmd == "pause" || cmd == "next") return std::vector<std::string>{std::string(cmd)};
  if (cmd == "prev") return std::vector<std::string>{"previous"};
  if (cmd.starts_with("seek ")) {
    int64_t ms = 0;
    if (!parseInt(cmd.substr(5), ms) || ms < 0) return fail("bad position");
    return std::vector<std::string>{"position", fmt::format("{}.{:03}", ms / 1000, ms % 1000)};
  }
  return fail(errorf("unknown command {}", quoteGo(cmd)));
}

Error pcMediaRunMpris(PCControl& ctl, const PCLineFn& line, const MprisOptions& opt) {
  if (platform::envText("DBUS_SESSION_BUS_ADDRESS").empty()) return errPCMediaUnsupported();
  fs::path program = opt.playerctl;
  if (program.empty()) {
    auto found = platform::findOnPath("playerctl");
    if (!found) return errPCMediaUnsupported();
    program = *found;
  }

  Sent sent;
  // One status line for the current player; false when the stop signal closed.
  auto poll = [&]() -> bool {
    ToolRun r = runTool(program, {"metadata", "--format", kFormat}, ctl);
    if (r.stopped) return false;
    if (r.exit) {
      // No player at all is not a failure: the card shows that nothing plays.
      ToolRun list = runTool(program, {"--list-all"}, ctl);
      if (list.stopped) return false;
      if (trimSpace(list.out).empty()) {
        sent = {};
        line(idleLine());
      } else {
        line(errorLine(!r.errText.empty() ? r.errText : r.exit.message()));
      }
      return true;
    }
    std::string artURL;
    auto status = mprisStatusLine(r.out, unixMillis(Clock::now()), &artURL);
    if (!status) {
      line(errorLine(status.error().message()));
      return true;
    }
    auto j = parseJSON(*status);
    const std::string key = j ? jstrOr(*j, "key") : "";
    if (j && (key != sent.key || artURL != sent.artURL)) {
      sent = {key, artURL};
      if (auto path = mprisArtPath(artURL)) {
        // Only a regular file: a pipe or device named by a player would never end.
        auto bytes = platform::isRegularFile(*path) ? readFile(*path, kArtMaxBytes - 1) : fail("not a file");
        if (bytes) {
          (*j)["art"] = encodeBase64(*bytes);
          *status = dumpJSON(*j);
        }
      }
    }
    line(*status);
    return true;
  };

  for (;;) {
    if (!poll()) return {};
    std::string cmd;
    switch (ctl.waitCommand(cmd, opt.poll)) {
      case PCControl::Woke::Stop:
        return {};
      case PCControl::Woke::Ended:
        break;
      case PCControl::Woke::Command: {
        // Unknown words and failed commands are ignored, as the helper's line protocol has it:
        // the next status line shows what the player does.
        auto args = mprisCommandArgs(cmd);
        if (!args) break;
        ToolRun r = runTool(program, *args, ctl);
        if (r.stopped) return {};
        // Let the player take the command in before it is read again.
        if (!ctl.sleep(opt.afterCommand)) return {};
        break;
      }
    }
  }
}

}  // namespace tl
