// The PC media bridge: while the phone's now-playing card is open (the mod keeps the watch file
// fresh), a supervisor runs the media helper, restarting it with back-off, turns its status
// lines into pcmedia.xml and a cover PNG in the link folder, and passes the phone's buttons on.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "core/image.h"
#include "base/mutex.h"
#include "core/state.h"
#include "core/xml.h"
#include "media/pcmedia_runner.h"
#include "platform/clock.h"
#include "request/documents.h"
#include "request/table.h"

namespace tl {

// The watch file counts as fresh for this long after its last write.
inline constexpr std::chrono::seconds kPCWatchFresh{30};
// Longest track taken as a real duration (under 48 hours), and the furthest seek.
inline constexpr int64_t kPCMaxDurMs = 172'799'999;
inline constexpr int64_t kPCMaxSeekMs = 172'800'000;
// A position reported longer ago than this is not moved on.
inline constexpr int64_t kPCMaxDriftMs = 21'600'000;
inline constexpr int kPCArtSide = 256;
// Covers are small pictures: a 4 MiB file of a sane format never needs more.
inline constexpr int64_t kPCArtPixels = 16ll * 1024 * 1024;

inline constexpr const char* kErrPCNotHost = "PC media only works for the player on this PC";
inline constexpr const char* kErrPCBadPosition = "bad position";
inline constexpr const char* kErrPCNotRunning = "PC media is not running";
inline constexpr const char* kErrPCBusy = "PC media is busy";

// One status line of the helper.
struct PCLine {
  bool ok = false;
  std::string err;
  bool active = false;
  int64_t status = 0;  // 4: playing
  std::string app, title, artist, album, key;
  int64_t pos = 0, dur = 0, upd = 0;  // ms from the track start, ms, Unix ms
  bool next = false, prev = false, toggle = false, seek = false;
  std::string art;  // base64 of the cover file, on some lines
};

// pcmedia.xml.
struct PCState {
  bool ok = false, active = false, playing = false;
  std::string app, title, artist, album;
  int64_t pos = 0, dur = 0;
  bool canNext = false, canPrev = false, canSeek = false, canToggle = false;
  std::string art, err;
  // The document, with `time` the local time of writing.
  XmlElement toXML(TimePoint now) const;
};

// The waits of the supervisor between failed runs (tests shorten them).
struct PCBackoff {
  std::chrono::milliseconds first{3000};      // the first wait, and the one after a long run
  std::chrono::milliseconds growBelow{60000};  // a wait under this is doubled for the next one
  std::chrono::milliseconds longRun{120000};   // a run longer than this resets the waits
};

// The bridge's record `pcm`. taskMu is taken before mu, and mu before the control's own lock (a
// command is queued with mu held).
struct PCMedia {
  Mutex taskMu TL_ACQUIRED_BEFORE(mu);
  std::thread task TL_GUARDED_BY(taskMu);  // the supervisor

  Mutex mu TL_ACQUIRED_AFTER(taskMu) TL_ACQUIRED_BEFORE(PCControl::mu_);
  bool running TL_GUARDED_BY(mu) = false;     // wanted: the watch file is fresh
  bool ended TL_GUARDED_BY(mu) = true;        // the last supervisor wrote its stop document and ended
  bool helperUp TL_GUARDED_BY(mu) = false;    // a runner runs now and takes commands
  std::shared_ptr<PCControl> ctl TL_GUARDED_BY(mu);  // stop signal and queue of the supervisor
  std::filesystem::path dir TL_GUARDED_BY(mu);
  std::string key TL_GUARDED_BY(mu);      // the track last seen
  std::string art TL_GUARDED_BY(mu);      // relative path of the current cover
  std::string artHash TL_GUARDED_BY(mu);  // its 10 hex digits
  std::string lastErr TL_GUARDED_BY(mu);  // the helper's last error line since its last ok line
};

struct PCMediaDeps {
  State& state;
  PCMedia& pcm;
  const TimeSource& clock;
  PCRunner runner = pcMediaRunPlatform;
  DecodeSlots* decodes = nullptr;  // the program's decode turns (none: no waiting)
  PCBackoff backoff;
};

// Called by the bus on every pass: starts the supervisor while linkDir/pcmedia_watch.xml is
// younger than 30 s (once the previous one has finished), stops it when the file grows stale.
// An empty linkDir (no game folder) means not wanted.
void pcMediaTick(const PCMediaDeps& d, const std::filesystem::path& linkDir);
// Stops the supervisor and waits for it (program end).
void pcMediaShutdown(const PCMediaDeps& d);

// The supervisor task: runs the runner with back-off until ctl's stop signal closes.
void pcMediaSupervise(const PCMediaDeps& d, const std::filesystem::path& linkDir, PCControl& ctl);
// The wait after a run: the back-off's first wait after a long run, else `delay`.
std::chrono::milliseconds pcWaitAfter(const PCBackoff& b, std::chrono::milliseconds delay,
                                      std::chrono::milliseconds ran);
// The delay kept for the run after a wait of `wait`: doubled while under growBelow, else the same.
std::chrono::milliseconds pcDelayAfter(const PCBackoff& b, std::chrono::milliseconds wait);

// A helper line; "not a status line" when it is not a JSON object.
Result<PCLine> parsePCLine(std::string_view text);
PCState pcStateFrom(int64_t nowMs, const PCLine& line);
// A friendly name for a player's app identifier.
std::string pcAppName(std::string_view id);
// Handles one helper line: state, cover, pcmedia.xml.
void pcMediaLine(const PCMediaDeps& d, const std::filesystem::path& linkDir, std::string_view text);
Error pcMediaWrite(const std::filesystem::path& linkDir, const PCState& state, TimePoint now);

struct PCArt {
  std::string path;  // pcmedia/art_<hash>_<w>x<h>.png
  std::string hash;
};
// Decodes a base64 cover, squares and shrinks it to 256 and writes it as the one current cover
// (an unchanged cover is recognised by its hash and not written again).
Result<PCArt> pcMediaArt(const PCMediaDeps& d, const std::filesystem::path& linkDir, std::string_view base64);

// The helper's command line for a phone button.
Result<std::string> pcMediaCmdLine(std::string_view cmd, std::string_view ms);
// The `pcMediaCmd` request: queues the command for the running helper.
Error pcMediaCommand(const PCMediaDeps& d, const Request& req);
void registerPCMediaRequests(RequestTable& t, const PCMediaDeps& d);

}  // namespace tl
