// The wardrobe TV: mirrors the hub's shared video channel into the link folder's `tv` folder once
// a minute (the videos as OGV files and the list as channel.xml) and removes videos that left it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/retry_waits.h"
#include "base/error.h"
#include "base/mutex.h"
#include "core/state.h"
#include "core/wake.h"
#include "platform/clock.h"

namespace tl {

inline constexpr std::chrono::seconds kTvFirstTick{15};
inline constexpr std::chrono::seconds kTvEvery{60};
inline constexpr int64_t kTvVideoMax = 83886080;  // 80 MiB
inline constexpr std::chrono::hours kTvPartMaxAge{24};
// A video that failed is tried again after 1 minute, then after doubling waits up to an hour.
inline constexpr std::chrono::minutes kTvRetryFirst{1};
inline constexpr std::chrono::minutes kTvRetryMax{60};
inline constexpr size_t kTvTitleMax = 60;
inline constexpr size_t kTvByMax = 40;

// The mirror's record. Only the channel task writes it; others may read it.
struct TvState {
  Mutex mu;
  int64_t rev TL_GUARDED_BY(mu) = 0;        // the channel revision last mirrored
  TimePoint last TL_GUARDED_BY(mu){};       // the last attempt
  std::string lastErr TL_GUARDED_BY(mu);    // the last error ("" after a success)
  int64_t have TL_GUARDED_BY(mu) = 0;       // videos listed
  RetryWaits retry TL_GUARDED_BY(mu){kTvRetryFirst, kTvRetryMax};  // stems whose download failed
  Wake wake;  // ends the task's wait (the program stopping)
};

// What the channel task works with.
struct ChannelDeps {
  State& state;
  TvState& tv;
  const TimeSource& clock;
  std::string hubCAFile;  // certificates for hub calls ("" = the system's)
};

// Whether a stem is 16 lower-case hex digits.
bool tvStemOK(std::string_view stem);
// One mirror pass into dir with the settings c.
Error tvSync(const ChannelDeps& d, const std::filesystem::path& dir, const Config& c);
// One attempt: nothing without a game folder, a hub address and the host's token; a failure is
// logged when its text differs from the last one.
void tvTick(const ChannelDeps& d);
// The channel task: the first tick after 15 s, then one every 60 s, until stop is true (post
// d.tv.wake to end a wait early).
void channelLoop(const ChannelDeps& d, const std::atomic<bool>& stop);

}  // namespace tl
