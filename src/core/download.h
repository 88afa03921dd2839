// The one routine that streams an HTTP answer into a file: through "<name>.part", capped, checked
// against the length it should have, paced, stoppable, and moved over the final name only once it
// is whole and on the disk, so the final name never holds half a file. Callers word the outcome
// in their own terms and keep their own rules for when to try again.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "core/http.h"
#include "platform/clock.h"

namespace tl {

struct DownloadOptions {
  // The exchange, as in HttpRequest.
  Headers headers;
  std::chrono::milliseconds timeout{0};  // whole exchange; 0 = none
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds headerTimeout{0};
  std::chrono::milliseconds stallTimeout{0};
  std::string caFile;
  // Turning true ends the exchange within a poll step, also while the server sends nothing
  // (a Transport end, "...: canceled").
  const std::atomic<bool>* cancel = nullptr;
  // Asked before each piece of the body is written; true ends the download (Stopped).
  std::function<bool()> stopped;

  // -1: a plain download; only a 200 answer's body is kept and the part file starts empty.
  // >= 0: the part file already holds this many bytes of the file (above 0 "Range: bytes=N-" is
  // asked). A 206 whose Content-Range starts there is appended (elsewhere: RangeMisplaced); a
  // 200, a server ignoring the range, starts the part file over, or ends RangeIgnored when
  // restartIfRangeIgnored is false.
  int64_t resumeFrom = -1;
  bool restartIfRangeIgnored = true;

  // The most bytes the file may hold, resumed ones included; the piece that would pass it is not
  // written and the download ends TooBig. 0 = no cap.
  int64_t cap = 0;
  // The length the finished file must reach (0: unknown). An answer that declares its own length
  // is held to that instead (the server knows its file better than a catalogue); a body that ends
  // short of it ends Short.
  int64_t expectedSize = 0;
  // Called once a kept answer's head arrives, with its declared body length (0 when it gave none
  // or gave a compressed one) and the cap, which it may change; an error ends the download there
  // (Refused) before the part file is touched.
  std::function<Error(int64_t declared, int64_t& cap)> onLength;

  // Hears the bytes in the part file and the length it should reach (-1: unknown) after a piece
  // is written: the first piece when reportFirstPiece, then once progressEvery has passed.
  std::function<void(int64_t have, int64_t whole)> progress;
  std::chrono::milliseconds progressEvery{0};
  bool reportFirstPiece = false;
  // Most bytes a second taken from the server (0 = no limit), averaged from the answer's head.
  int64_t bytesPerSecond = 0;
  // Steady time for the progress interval and the pacing (the real clocks when null).
  const TimeSource* clock = nullptr;

  // On failure: false removes the part file; true keeps what reached it, for a later attempt
  // to resume.
  bool keepPartOnFailure = false;
};

enum class DownloadEnd {
  Done,            // the whole body is on the disk: under the final name, or in the part file
  Status,          // the answer's status is not one whose body is kept (see status, head)
  TooBig,          // the body would pass the cap
  Short,           // the body ended before the length it should reach
  RangeMisplaced,  // a 206 that does not start where the part file ends
  RangeIgnored,    // a 200 to a range request, with restartIfRangeIgnored false
  Refused,         // onLength refused the answer (err)
  Stopped,         // `stopped` said so
  FileError,       // the part file could not be made, written or synced (err)
  Transport,       // the exchange failed: no answer, a cut, a timeout, a cancel (err)
  NotPlaced,       // the whole part file could not be moved over the final name (err); it is kept
};

struct DownloadResult {
  DownloadEnd end = DownloadEnd::Done;
  Error err;          // why it failed: the cause for Refused, FileError, Transport and NotPlaced,
                      // a plain wording of the end otherwise
  int status = 0;     // the final answer's status (also when its body was cut); 0 when none came
  HttpResponse head;  // that answer's headers (Retry-After and the like); no body
  int64_t have = 0;   // bytes in the part file afterwards (0 when it is gone or was placed)
  bool ok() const { return end == DownloadEnd::Done; }
};

// Downloads url into part, then (when dest is not empty) moves it over dest. The part file's
// folder is made when the first byte is to be written; an empty kept body still makes an empty
// file. Safe to call from any number of threads for different part files.
DownloadResult download(const std::string& url, const std::filesystem::path& part, const std::filesystem::path& dest,
                  const DownloadOptions& opts);

// The part file of a download to path: path + ".part".
std::filesystem::path partOf(const std::filesystem::path& path);

}  // namespace tl
