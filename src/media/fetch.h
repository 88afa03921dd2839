// A plain streaming download into a file (not resumable), for films that can take hours: a
// deadline for the whole transfer, a watchdog for a stalled one, and a ceiling on what is kept.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace tl {

inline constexpr const char* kErrBiggerThanSaid = "the download is bigger than it said";
inline constexpr const char* kErrEndedEarly = "the download ended before it was complete";

struct FetchOptions {
  std::chrono::milliseconds deadline = std::chrono::hours(8);      // the whole transfer
  std::chrono::milliseconds stall = std::chrono::seconds(120);     // no data for this long ends it
  std::chrono::milliseconds handshake = std::chrono::seconds(20);  // connection and TLS handshake
  std::chrono::milliseconds headers = std::chrono::seconds(60);    // until the response headers
  // The ceiling when the expected size is not known: 16 GiB unless a caller has a limit of its
  // own, which also refuses a declared length over it; `overLimit` is the error then.
  int64_t unknownCeiling = 16ll << 30;
  std::string overLimit = kErrBiggerThanSaid;
  std::chrono::milliseconds progressEvery{300};
  // Set to true to stop the transfer (the program is stopping); it fails "canceled".
  const std::atomic<bool>* cancel = nullptr;
};

// Downloads url into path through path + ".part" (created or truncated) and renames it into
// place only when the whole body has arrived. size: the expected byte count (not positive:
// unknown, the answer's declared length is taken). More than size + 1 MiB fails with
// kErrBiggerThanSaid; a body that ends short of the declared or expected size fails with
// kErrEndedEarly. progress (when set) hears the fraction done at most every 300 ms while the size
// is known. On every failure but the rename's, the .part file is removed.
Error fetchToFile(const std::string& url, const std::filesystem::path& path, int64_t size,
                  const std::function<void(double)>& progress, const FetchOptions& opts = {});

}  // namespace tl
