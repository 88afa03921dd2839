// The updater's shared record and what the updater is given when the program builds it.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "core/state.h"
#include "platform/clock.h"
#include "updater/trust.h"

namespace tl {

// Where the updater stands, as modupdate.xml, the answer fields and the panel show it.
enum class UpdState {
  Idle,         // nothing checked yet
  NoHub,        // no hub address to ask
  Checking,     // asking the hub for its latest release
  UpToDate,     // the installed mod is the latest
  Developer,    // the mod is installed as a folder: never replaced
  NotFound,     // no installed mod found
  Available,    // a newer release can be downloaded
  Downloading,  // the release is being downloaded
  Verifying,    // the download is being checked
  Ready,        // the release is downloaded and waits for the game to close
  Applied,      // the release was installed
  Error,        // the last check, download or install failed
};
// The state's text in the documents ("idle", "uptodate", ...).
std::string_view updStateText(UpdState s);

// The longest error text the status keeps (longer ones are cut).
inline constexpr size_t kMaxErrorLen = 240;

// The status document modupdate.xml, as last written.
struct UpdStatus {
  std::string time;
  UpdState state = UpdState::Idle;
  std::string installed;
  std::string kind;
  std::string latest;
  int64_t size = 0;
  int64_t date = 0;
  int64_t done = 0;
  double progress = 0;
  std::string error;
  std::string checked;
  std::string applied;
  std::string mods;
  std::string notes;
};

// The hub's latest-release answer.
struct ModRelease {
  std::string version;
  int64_t size = 0;
  std::string sha256;
  std::string notes;
  int64_t date = 0;
  std::string url;
  std::string sig;
  std::string keyId;
};

// Ends the updater's waits when the program stops.
class StopSignal {
 public:
  void stop() TL_EXCLUDES(mu_) {
    {
      Lock l(mu_);
      stopped_ = true;
    }
    cv_.notifyAll();
  }
  bool stopped() const TL_EXCLUDES(mu_) {
    Lock l(mu_);
    return stopped_;
  }
  // Waits d; false when the program stops first.
  template <class Rep, class Period>
  bool sleep(std::chrono::duration<Rep, Period> d) TL_EXCLUDES(mu_) {
    Lock l(mu_);
    return !cv_.waitFor(mu_, d, [this]() TL_REQUIRES(mu_) { return stopped_; });
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool stopped_ TL_GUARDED_BY(mu_) = false;
};

// The one download task: started by a request, joined when the next one starts or at the end.
class TaskSlot {
 public:
  TaskSlot() = default;
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;
  ~TaskSlot() { join(); }
  // Runs fn on a thread of its own, after joining the previous one (which has ended by then: a
  // new download starts only after the last one cleared its flag).
  void start(std::function<void()> fn) TL_EXCLUDES(mu_) {
    Lock l(mu_);
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(std::move(fn));
  }
  void join() TL_EXCLUDES(mu_) {
    Lock l(mu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  Mutex mu_;
  std::thread thread_ TL_GUARDED_BY(mu_);
};

// The updater record `upd`. The apply lock keeps installs and clearing the updates folder apart;
// it is taken before the others, and the log (the State lock) is written while it is held.
struct UpdRecord {
  Mutex applyMu TL_ACQUIRED_BEFORE(writeMu, mu, State::mu);
  // One write of modupdate.xml at a time (updWrite); taken before mu.
  Mutex writeMu TL_ACQUIRED_AFTER(applyMu) TL_ACQUIRED_BEFORE(mu);
  Mutex mu TL_ACQUIRED_AFTER(applyMu, writeMu);
  UpdStatus st TL_GUARDED_BY(mu);
  std::optional<ModRelease> rel TL_GUARDED_BY(mu);
  SteadyTime lastCheck TL_GUARDED_BY(mu){};
  SteadyTime nextCheck TL_GUARDED_BY(mu){};
  SteadyTime notBefore TL_GUARDED_BY(mu){};
  bool downloading TL_GUARDED_BY(mu) = false;
  std::filesystem::path linkDir TL_GUARDED_BY(mu);
  std::mt19937_64 rng TL_GUARDED_BY(mu){std::random_device{}()};
  StopSignal stop;
  TaskSlot task;
};

// The constants of one transfer attempt (tests shorten the waits).
struct TransferLimits {
  std::chrono::milliseconds headers{30000};  // until the response headers arrive
  std::chrono::milliseconds stall{60000};    // for any single read of the body
  int64_t bytesPerSecond = 6291456;          // 6 MiB/s
  std::chrono::milliseconds progressEvery{400};
};

struct UpdaterDeps {
  State& state;
  UpdRecord& upd;
  TrustStore& trust;
  const TimeSource& clock;
  UpdHTTP http;
  std::vector<std::string> pinned = builtInPinnedKeys();
  // Whether an address is the default hub's (hub/client's isDefaultHub).
  std::function<bool(std::string_view)> isDefaultHub;
  // Whether the game runs (gameRunning unless a test replaces it).
  std::function<bool()> gameRunningFn;
  // Finishes or rolls back the other subsystems' installs found cut short in the mods folder (the
  // mod store's); called with the apply lock held.
  std::function<void(const std::filesystem::path& mods)> recoverOtherInstalls;
  TransferLimits limits;
  std::chrono::seconds retryBase{10};
  // Waits between download attempts; false when the program stops (default: upd.stop).
  std::function<bool(std::chrono::seconds)> wait;

  KeyChoice keys() const { return KeyChoice{http, trust, pinned, isDefaultHub}; }
  bool pause(std::chrono::seconds d) const { return wait ? wait(d) : upd.stop.sleep(d); }
};

}  // namespace tl
