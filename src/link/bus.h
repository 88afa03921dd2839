// The link folder bus: the phone's requests come in as files in `outbox`, each is answered with
// `inbox/<id>.xml`, and `status.xml` tells the phone that the program runs and what it offers.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/config.h"
#include "core/timefmt.h"
#include "core/xml.h"
#include "platform/clock.h"
#include "request/documents.h"
#include "platform/clock.h"

namespace tl {

// The most request ids remembered; the set starts afresh when a new id arrives while it is full.
inline constexpr size_t kMaxDoneIDs = 20000;
inline constexpr std::chrono::milliseconds kBusPause{700};
inline constexpr std::chrono::seconds kStatusEvery{3};
// A request file that does not parse (or has no id) is given this long to be finished.
inline constexpr std::chrono::seconds kUnfinishedGrace{30};
inline constexpr std::chrono::seconds kAnswerMaxAge{600};
inline constexpr std::chrono::seconds kThumbMaxAge{86400};
// Request files larger than this are never read whole; they count as unparsable.
inline constexpr uint64_t kMaxRequestBytes = 16ull << 20;

// The process-wide bus record. `mu` guards every field and is never held while another lock is
// taken.
struct BusRecord {
  std::mutex mu;
  std::unordered_set<std::string> done;        // request ids already taken
  std::map<std::string, Download> downloads;   // film downloads by id
  std::vector<std::string> order;              // download ids, oldest first
  int64_t aiCount = 0;                         // questions sent to the user's own AI service
};

extern BusRecord bus;

// Empties the done set and the download records and forgets the last status write (before the
// first pass).
void busInit();
// The bus task: a pass every 700 ms, forever.
[[noreturn]] void busLoop();
// One pass over the link folder of the current game folder (the body of busLoop).
void busPass();

// Whether a request id is acceptable: 1 to 64 of A-Z a-z 0-9 _ -.
bool validBusID(std::string_view id);
// Records an id as taken; true when it had not been taken before.
bool takeRequestID(const std::string& id);

// The status document as it would be written at `now`.
XmlElement statusDocument(const Config& cfg, TimePoint now);
// Writes dir/status.xml unless the last write was less than 3 s ago on the steady clock (a wall
// clock stepped back must not stop it). The document carries the wall time. True when written.
bool writeStatus(const std::filesystem::path& dir, const Config& cfg, const TimeSource& time = SystemTime{});

// Runs an accepted request (by default: the dispatcher on a detached thread of its own).
using RequestRunner = std::function<void(const std::filesystem::path& dir, const std::filesystem::path& game,
                                         const Config& cfg, const Request& req)>;
void runOnOwnThread(const std::filesystem::path& dir, const std::filesystem::path& game, const Config& cfg,
                    const Request& req);
// Takes every finished request out of dir/outbox, in name order, and runs each new id once.
// Files that do not parse are left to their writer for 30 seconds by their modification time
// against the wall clock of `clock`.
void scanOutbox(const std::filesystem::path& dir, const std::filesystem::path& game, const Config& cfg,
                const TimeSource& clock, const RequestRunner& run = runOnOwnThread);
// Deletes answers older than 10 minutes and film thumbnails older than 24 hours, by their
// modification time against the wall clock of `clock`.
void cleanInbox(const std::filesystem::path& dir, const TimeSource& clock);

}  // namespace tl
