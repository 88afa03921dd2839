// The link folder bus: the phone's requests come in as files in `outbox`, each is answered with
// `inbox/<id>.xml`, and `status.xml` tells the phone that the program runs and what it offers.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/config.h"
#include "core/timefmt.h"
#include "core/xml.h"
#include "base/mutex.h"
#include "core/state.h"
#include "link/request_budget.h"
#include "platform/clock.h"
#include "request/documents.h"
#include "request/hub_summary.h"
#include "request/table.h"

namespace tl {

// The most request ids remembered; the set starts afresh when a new id arrives while it is full.
inline constexpr size_t kMaxDoneIDs = 20000;
inline constexpr std::chrono::milliseconds kBusPause{700};
inline constexpr std::chrono::seconds kStatusEvery{3};
// A request file that does not parse (or has no id) is given this long to be finished.
inline constexpr std::chrono::seconds kUnfinishedGrace{30};
inline constexpr std::chrono::seconds kAnswerMaxAge{600};
inline constexpr std::chrono::seconds kThumbMaxAge{86400};
// Request files larger than this are never read whole: only their first kRequestHeadBytes, for
// the id to answer with the refusal. The phone's requests take a few kilobytes.
inline constexpr uint64_t kMaxRequestBytes = 4ull << 20;
inline constexpr size_t kRequestHeadBytes = 64 << 10;

// The bus record. Its lock may be taken while the State lock is held (the status snapshot); no
// other lock is taken while it is held.
struct BusRecord {
  Mutex mu TL_ACQUIRED_AFTER(State::mu);
  std::unordered_set<std::string> done TL_GUARDED_BY(mu);        // request ids already taken
  std::map<std::string, Download> downloads TL_GUARDED_BY(mu);   // film downloads by id
  std::vector<std::string> order TL_GUARDED_BY(mu);              // download ids, oldest first
  int64_t aiCount TL_GUARDED_BY(mu) = 0;  // questions sent to the user's own AI service
  SteadyTime lastStatus TL_GUARDED_BY(mu){};  // last status.xml write
  RequestBudget queued;  // bytes of requests taken and not yet answered (its own lock)
};

// Stores a film download record under the bus lock: a new id joins the end of the order, a known
// one is replaced in its place.
void putDownload(BusRecord& bus, const Download& d) TL_EXCLUDES(bus.mu);

// Runs an accepted request (the program hands it to its workers).
using RequestRunner = std::function<void(const RequestContext& ctx, const Request& req)>;

// What the bus task works with.
struct BusDeps {
  State& state;
  BusRecord& bus;
  HubSummaryFn hub;  // the hub connection as status.xml shows it
  const TimeSource& clock;
  RequestRunner run;
  // Runs after every pass with its link folder (empty when no game folder is known): the PC
  // media bridge follows its watch file from here.
  std::function<void(const std::filesystem::path& linkDir)> afterPass;
};

// Empties the done set and the download records and forgets the last status write (before the
// first pass).
void busInit(BusRecord& bus);
// The bus task: a pass, then a pause of 700 ms before the next; requests that land in the outbox
// during the pause are taken at once (takeLandedRequests). Returns once stop is true.
void busLoop(const BusDeps& d, const std::atomic<bool>& stop);
// One pass over the link folder of the current game folder (the body of busLoop). Returns the
// link folder, or an empty path when no game folder is known.
std::filesystem::path busPass(const BusDeps& d);

// Whether a request id is acceptable: 1 to 64 of A-Z a-z 0-9 _ -.
bool validBusID(std::string_view id);
// Records an id as taken; true when it had not been taken before.
bool takeRequestID(BusRecord& bus, const std::string& id);

// The status document as it would be written at `now`.
XmlElement statusDocument(BusRecord& bus, const HubSummary& hub, const Config& cfg, TimePoint now);
// Writes dir/status.xml unless the last write was less than 3 s before `steady` (the steady
// clock); `wall` is the time written into it. True when written.
bool writeStatus(BusRecord& bus, const HubSummaryFn& hub, const std::filesystem::path& dir, const Config& cfg, TimePoint wall,
                 SteadyTime steady);

// Takes every finished request out of base.dir/outbox, in name order, and runs each new id once
// with the context base. Files that do not parse are left to their writer for 30 seconds by
// their modification time against the wall clock of `clock`. A request over a cap (bytes of the
// file, fields, or the bytes held by requests not yet answered) is answered at once with the
// refusal instead of being run.
void scanOutbox(BusRecord& bus, const RequestContext& base, const TimeSource& clock, const RequestRunner& run);
// Takes the named files of base.dir/outbox (names within it, as a folder watch reports what
// landed) by the same rules as scanOutbox: names ending in ".xml", in name order, each regular
// file read once; links, folders and names already gone are left alone.
void takeLandedRequests(BusRecord& bus, const RequestContext& base, const TimeSource& clock, const RequestRunner& run,
                        const std::vector<std::filesystem::path>& landed);
// Deletes answers older than 10 minutes and film thumbnails older than 24 hours (and temporary
// files of their writes), and temporary files of documents and pictures in the link folder
// older than 10 minutes, by their modification time against the wall clock of `clock`. Only the
// program's own names are deleted, also in a folder that is a link (never following a link in
// it); a folder that cannot be listed is the error.
Error cleanInbox(const std::filesystem::path& dir, const TimeSource& clock);

}  // namespace tl
