// The resumable release download: the transfer attempt with its range, deadlines and throttle,
// the attempts with their waits, the checks of the finished file and the staged update.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/config.h"
#include "base/error.h"
#include "updater/deps.h"

namespace tl {

inline constexpr const char* kPartName = "QZ25_Tillvale_Mod.zip.part";
inline constexpr const char* kDownloadInfo = "download.json";
inline constexpr const char* kReadyInfo = "ready.json";

// download.json and ready.json.
struct ReadyInfo {
  std::string version;
  std::string sha256;
  int64_t size = 0;
  std::string url;  // left out when empty
};

// What one transfer needs besides its address.
struct Transfer {
  const UpdHTTP& http;
  TransferLimits limits;
  const StopSignal* stop = nullptr;  // ends the transfer when the program stops
  const TimeSource* clock = nullptr;  // times the progress reports and the throttle (real clocks when null)
};

using ProgressFn = std::function<void(int64_t bytes)>;

struct PartResult {
  int64_t have = 0;  // bytes in the part file afterwards
  Error err;
};

// One attempt: continues the part file with a range request (200 starts over, 206 appends at the
// held length, 416 or a 206 elsewhere deletes it), never more than size bytes; what reached the
// disk stays for the next attempt.
PartResult fetchPart(const Transfer& t, const std::string& u, const std::filesystem::path& part, int64_t size,
                     const ProgressFn& progress);

// Up to six attempts with growing waits, then the size, SHA-256 and zip version checks, then the
// part file staged as the update with ready.json.
Error downloadRelease(const UpdaterDeps& d, const std::string& u, const ModRelease& rel,
                      const std::filesystem::path& dir, const ProgressFn& progress,
                      const std::function<void()>& verifying);

// The staged update when ready.json reads and the staged zip has its size.
std::optional<ReadyInfo> readReady(const std::filesystem::path& dir);
Result<ReadyInfo> readReadyInfo(const std::filesystem::path& file);
Error writeReadyInfo(const std::filesystem::path& file, const ReadyInfo& info);

struct FileHash {
  std::string hex;  // lower case
  int64_t bytes = 0;
};
Result<FileHash> fileSHA256(const std::filesystem::path& path);

// Starts the download of the checked release in a task of its own, or says why not.
Error startDownload(const UpdaterDeps& d, const Config& c, const std::filesystem::path& game)
    TL_EXCLUDES(d.upd.mu);

}  // namespace tl
