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

void scanOutbox(BusRecord& bus, const RequestContext& base, const TimeSource& clock, const RequestRunner& run) {
  const fs::path outbox = base.dir / "outbox";
  std::vector<std::string> names;
  // Only the outbox's own regular files: links are neither read nor deleted.
  auto entries = platform::listOwnFiles(outbox);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string name = pathToUTF8(e.name);
    if (endsWith(name, ".xml")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());

  const TimePoint now = clock.wallNow();
  for (const auto& name : names) {
    const fs::path p = outbox / pathFromUTF8(name);
    std::optional<Request> req;
    auto size = platform::fileSize(p);
    if (!size) continue;  // cannot look at it: try again next pass
    const bool tooLarge = *size > kMaxRequestBytes;
    if (tooLarge) {
      req = readRequestHead(p);
    } else {
      auto text = readFile(p, kMaxRequestBytes);
      if (!text) continue;  // unreadable (still locked by the writer?): next pass
      req = parseRequest(*text);
    }

    if (req && !req->id.empty() && !validBusID(req->id)) {
      (void)platform::removeOwnFile(outbox, pathFromUTF8(name));
      continue;
    }
    if (!req || req->id.empty()) {
      // Perhaps still being written: give the writer time before giving up on it.
      if (olderThan(p, kUnfinishedGrace, now)) (void)platform::removeOwnFile(outbox, pathFromUTF8(name));
      continue;
    }
    (void)platform::removeOwnFile(outbox, pathFromUTF8(name));
    if (!takeRequestID(bus, req->id)) continue;
    if (Error refused = refusal(bus, *req, tooLarge))
      answerWith(base, *req, refused);
    else
      run(base, *req);
  }
}

Error cleanInbox(const fs::path& dir, const TimeSource& clock) {
  Error inbox = sweepOwnFiles(dir / "inbox", ownOrTemp<isAnswerName>, kAnswerMaxAge, clock);
  Error thumbs = sweepOwnFiles(dir / "thumbs", ownOrTemp<isThumbName>, kThumbMaxAge, clock);
  // A write cut short (the program killed, the PC losing power) leaves its temporary file
  // beside the document; the mod never reads those, and they go once they are old.
  ignore(sweepOwnFiles(dir, [](std::string_view name) { return isTempOf(name, isDocumentName); }, kAnswerMaxAge, clock));
  return inbox ? inbox : thumbs;
}

fs::path busPass(const BusDeps& d) {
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
  return dir;
}

void busLoop(const BusDeps& d, const std::atomic<bool>& stop) {
  busInit(d.bus);
  std::unique_ptr<platform::DirWatcher> watcher;
  while (!stop) {
    fs::path dir;
    runGuarded([&] { dir = busPass(d); }, [&](const std::string& what) { d.state.logf("bus: {}", what); });
    if (d.afterPass)
      runGuarded([&] { d.afterPass(dir); }, [&](const std::string& what) { d.state.logf("bus: {}", what); });
    // Watch the outbox of the current link folder; without a watch the timed pass does it all.
    const fs::path outbox = dir.empty() ? fs::path() : dir / "outbox";
    if (!watcher || watcher->folder() != outbox) {
      watcher.reset();
      if (!outbox.empty())
        if (auto w = platform::watchFolder(outbox)) watcher = std::move(*w);
    }
    if (stop) break;
    if (watcher)
      watcher->wait(kBusPause);
    else
      std::this_thread::sleep_for(kBusPause);
  }
}

}  // namespace tl
