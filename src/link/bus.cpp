#include "link/bus.h"

#include <algorithm>
#include <exception>
#include <thread>


#include "core/own_files.h"
#include "core/workers.h"
#include "core/env.h"
#include "base/mutex.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/state.h"
#include "core/text.h"
#include "link/dispatch.h"
#include "platform/files.h"
#include "platform/watcher.h"

namespace tl {

namespace {

namespace fs = std::filesystem;

// The hub's feature switches mirrored into status.xml, in attribute order.
constexpr const char* kStatusFeatures[] = {"gram", "messages", "boards", "dealer", "book", "stories", "calls", "games"};

// Whether the file was last modified more than maxAge before `now` (wall time, as file times
// are). False when its time cannot be read.
bool olderThan(const fs::path& p, std::chrono::seconds maxAge, TimePoint now) {
  auto t = platform::modifiedTime(p);
  return t && now - *t > maxAge;
}

// Answers the bus wrote: "<request id>.xml".
bool isAnswerName(std::string_view name) {
  return name.ends_with(".xml") && validBusID(name.substr(0, name.size() - 4));
}

// Documents and pictures the program writes into the link folder.
bool isDocumentName(std::string_view name) { return name.ends_with(".xml") || name.ends_with(".png"); }

template <bool (*Own)(std::string_view)>
bool ownOrTemp(std::string_view name) {
  return Own(name) || isTempOf(name, Own);
}

// The id and kind of a request file too large to read whole, from its start.
std::optional<Request> readRequestHead(const fs::path& p) {
  platform::InputFile in;
  if (in.open(p)) return std::nullopt;
  std::string head;
  if (!in.read(head, kRequestHeadBytes)) return std::nullopt;
  return parseRequestHead(head);
}

// Why a taken request is not run, or no error: over the bytes or fields of one request, or no
// room beside the requests not yet answered. On success the request holds its share of the
// budget.
Error refusal(BusRecord& bus, Request& req, bool tooLarge) {
  if (tooLarge) return errorf("the request is larger than {} MiB", kMaxRequestBytes >> 20);
  if (req.tooManyFields) return errorf("the request has more than {} fields", kMaxRequestFields);
  req.hold = bus.queued.take(req.heldBytes());
  if (!req.hold) return Error(kErrBusy, ErrKind::Busy);
  return {};
}

}  // namespace

void putDownload(BusRecord& bus, const Download& d) {
  Lock l(bus.mu);
  if (!bus.downloads.contains(d.id)) bus.order.push_back(d.id);
  bus.downloads[d.id] = d;
}

void busInit(BusRecord& bus) {
  Lock l(bus.mu);
  bus.done.clear();
  bus.downloads.clear();
  bus.order.clear();
  bus.lastStatus = SteadyTime{};
}

bool validBusID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool takeRequestID(BusRecord& bus, const std::string& id) {
  Lock l(bus.mu);
  bool seen = bus.done.count(id) > 0;
  if (bus.done.size() >= kMaxDoneIDs) bus.done.clear();
  bus.done.insert(id);
  return !seen;
}

XmlElement statusDocument(BusRecord& bus, const HubSummary& hub, const Config& cfg, TimePoint now) {
  bool ai = cfg.aiOn && !trimSpace(cfg.aiKey).empty();
  std::string aiName = cfg.aiProvider == "openai" ? "ChatGPT" : "Claude";
  std::map<std::string, bool> features = hub.features;
  if (!ai && features["ai"]) {
    ai = true;
    aiName = hub.name;
  }

  std::vector<Download> downloads;
  {
    Lock l(bus.mu);
    for (const auto& id : bus.order) {
      auto it = bus.downloads.find(id);
      if (it != bus.downloads.end()) downloads.push_back(it->second);
    }
  }

  XmlElement st("status");
  st.attr("time", localDateTime(now)).attr("version", kVersion).attr("ai", ai).attr("aiName", aiName);
  st.attr("video", cfg.videoOn).attr("hub", hub.inSync).attr("hubName", hub.name);
  st.attr("hubCode", hub.inSync ? cfg.hubCode : "");
  for (const char* f : kStatusFeatures) st.attr(f, features[f]);
  st.attrInt("aiLeft", hub.aiLeft).attrIf("hubBlocked", hub.blocked);
  for (const auto& d : downloads) st.add(d.toXML());
  return st;
}

bool writeStatus(BusRecord& bus, const HubSummaryFn& hub, const fs::path& dir, const Config& cfg, TimePoint wall,
                 SteadyTime steady) {
  {
    Lock l(bus.mu);
    if (bus.lastStatus != SteadyTime{} && steady - bus.lastStatus < kStatusEvery) return false;
    bus.lastStatus = steady;
  }
  // A failed write waits for the next one.
  ignore(writeXMLFile(dir / "status.xml", statusDocument(bus, hub(), cfg, wall), WriteKind::Replaced));
  return true;
}

namespace {

// Takes one request file of the outbox (a regular file found without following links), as one
// pass takes each: a file that cannot be read waits for a later look, one that does not parse is
// left to its writer for 30 seconds, a bad id is dropped, and a new id is run once (or refused).
void takeRequestFile(BusRecord& bus, const RequestContext& base, TimePoint now, const RequestRunner& run,
                     const fs::path& outbox, const std::string& name) {
  const fs::path p = outbox / pathFromUTF8(name);
  std::optional<Request> req;
  auto size = platform::fileSize(p);
  if (!size) return;  // cannot look at it (or already taken): try again next pass
  const bool tooLarge = *size > kMaxRequestBytes;
  if (tooLarge) {
    req = readRequestHead(p);
  } else {
    auto text = readFile(p, kMaxRequestBytes);
    if (!text) return;  // unreadable (still locked by the writer?): next pass
    req = parseRequest(*text);
  }

  if (req && !req->id.empty() && !validBusID(req->id)) {
    (void)platform::removeOwnFile(outbox, pathFromUTF8(name));
    return;
  }
  if (!req || req->id.empty()) {
    // Perhaps still being written: give the writer time before giving up on it.
    if (olderThan(p, kUnfinishedGrace, now)) (void)platform::removeOwnFile(outbox, pathFromUTF8(name));
    return;
  }
  (void)platform::removeOwnFile(outbox, pathFromUTF8(name));
  if (!takeRequestID(bus, req->id)) return;
  if (Error refused = refusal(bus, *req, tooLarge))
    answerWith(base, *req, refused);
  else
    run(base, *req);
}

// Takes request files of the outbox by name: those ending in ".xml", in name order, each once.
void takeRequestFiles(BusRecord& bus, const RequestContext& base, const TimeSource& clock, const RequestRunner& run,
                      std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return !endsWith(n, ".xml"); });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const fs::path outbox = base.dir / "outbox";
  const TimePoint now = clock.wallNow();
  for (const auto& name : names) takeRequestFile(bus, base, now, run, outbox, name);
}

}  // namespace

void scanOutbox(BusRecord& bus, const RequestContext& base, const TimeSource& clock, const RequestRunner& run) {
  std::vector<std::string> names;
  // Only the outbox's own regular files: links are neither read nor deleted.
  auto entries = platform::listOwnFiles(base.dir / "outbox");
  if (!entries) return;
  for (const auto& e : *entries) names.push_back(pathToUTF8(e.name));
  takeRequestFiles(bus, base, clock, run, std::move(names));
}

void takeLandedRequests(BusRecord& bus, const RequestContext& base, const TimeSource& clock, const RequestRunner& run,
                        const std::vector<fs::path>& landed) {
  const fs::path outbox = base.dir / "outbox";
  std::vector<std::string> names;
  for (const auto& n : landed) {
    // A name of the outbox itself that is a regular file there, as the listing of a pass finds
    // them: a link (or a name with a folder in it) is neither read nor deleted.
    if (n.empty() || n.has_parent_path() || n.filename() != n) continue;
    const fs::path p = outbox / n;
    if (platform::isLink(p) || !platform::isRegularFile(p)) continue;
    names.push_back(pathToUTF8(n));
  }
  takeRequestFiles(bus, base, clock, run, std::move(names));
}

Error cleanInbox(const fs::path& dir, const TimeSource& clock) {
  Error inbox = sweepOwnFiles(dir / "inbox", ownOrTemp<isAnswerName>, kAnswerMaxAge, clock);
  Error thumbs = sweepOwnFiles(dir / "thumbs", ownOrTemp<isThumbName>, kThumbMaxAge, clock);
  // A write cut short (the program killed, the PC losing power) leaves its temporary file
  // beside the document; the mod never reads those, and they go once they are old.
  ignore(sweepOwnFiles(dir, [](std::string_view name) { return isTempOf(name, isDocumentName); }, kAnswerMaxAge, clock));
  return inbox ? inbox : thumbs;
}

namespace {

// The pass proper; returns its request context (an empty link folder when no game folder is
// known), which the requests that land before the next pass are taken with.
RequestContext runPass(const BusDeps& d) {
  auto [cfg, game, gameOK] = d.state.view();
  if (!gameOK) {
    GameFolder g = findGameFolder(cfg, d.state.folders);
    if (!g.found) return {};
    game = g.path;
  }
  migrateModFolderOnce(d.state, game);
  const fs::path dir = linkFolder(game);
  // A folder that cannot be made shows as failed reads and writes below; the next pass tries again.
  ignore(makeDirs(dir / "outbox"));
  ignore(makeDirs(dir / "inbox"));

  writeStatus(d.bus, d.hub, dir, cfg, d.clock.wallNow(), d.clock.steadyNow());
  // A subfolder the player moved elsewhere and replaced by a link or junction is used through
  // it: requests are read and answered there, and the sweeps delete only the program's own
  // names in it, never following a further link.
  RequestContext base{dir, game, std::move(cfg), &d.clock};
  scanOutbox(d.bus, base, d.clock, d.run);
  ignore(cleanInbox(dir, d.clock));
  // The PC media bridge's tick joins the pass here when it is built.
  return base;
}

}  // namespace

fs::path busPass(const BusDeps& d) { return runPass(d).dir; }

void busLoop(const BusDeps& d, const std::atomic<bool>& stop) {
  busInit(d.bus);
  std::unique_ptr<platform::DirWatcher> watcher;
  const auto logFault = [&](const std::string& what) { d.state.logf("bus: {}", what); };
  while (!stop) {
    RequestContext base;
    runGuarded([&] { base = runPass(d); }, logFault);
    if (d.afterPass) runGuarded([&] { d.afterPass(base.dir); }, logFault);
    // Watch the outbox of the current link folder; without a watch the timed pass does it all.
    const fs::path outbox = base.dir.empty() ? fs::path() : base.dir / "outbox";
    if (!watcher || watcher->folder() != outbox) {
      watcher.reset();
      if (!outbox.empty())
        if (auto w = platform::watchFolder(outbox)) watcher = std::move(*w);
    }
    if (!watcher) {
      if (!stop) std::this_thread::sleep_for(kBusPause);
      continue;
    }
    // The pause before the next pass. Requests that land meanwhile are taken at once, with the
    // settings as they are then, by the pass's own rules; the rest of the pass (status, sweeps)
    // keeps its time. When the system lost events the pass comes early to look at the folder.
    const auto due = std::chrono::steady_clock::now() + kBusPause;
    while (!stop) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      platform::Landings landed = watcher->wait(left);
      if (stop || landed.lost) break;
      if (landed.names.empty()) continue;
      runGuarded(
          [&] {
            base.cfg = d.state.view().cfg;
            takeLandedRequests(d.bus, base, d.clock, d.run, landed.names);
          },
          logFault);
    }
  }
}

}  // namespace tl
