#include "link/bus.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/env.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/state.h"
#include "core/text.h"
#include "hub/status.h"
#include "link/dispatch.h"
#include "platform/files.h"

namespace tl {

BusRecord bus;

namespace {

namespace fs = std::filesystem;

// Steady time of the last status write; used by the bus task alone.
SteadyTime lastStatus{};

// The hub's feature switches mirrored into status.xml, in attribute order.
constexpr const char* kStatusFeatures[] = {"gram", "messages", "boards", "dealer", "book", "stories", "calls", "games"};

// Whether the file was last modified more than maxAge before `now` (wall time, as file times
// are). False when its time cannot be read.
bool olderThan(const fs::path& p, std::chrono::seconds maxAge, TimePoint now) {
  auto t = platform::modifiedTime(p);
  return t && now - *t > maxAge;
}

void sweep(const fs::path& folder, std::chrono::seconds maxAge, const TimeSource& clock) {
  auto entries = platform::listFolder(folder);
  if (!entries) return;
  const TimePoint now = clock.wallNow();
  std::vector<fs::path> old;
  for (const auto& e : *entries)
    if (olderThan(folder / e.name, maxAge, now)) old.push_back(folder / e.name);
  for (const auto& p : old) (void)platform::removeFile(p);
}

}  // namespace

void busInit() {
  std::lock_guard<std::mutex> l(bus.mu);
  bus.done.clear();
  bus.downloads.clear();
  bus.order.clear();
  lastStatus = SteadyTime{};
}

bool validBusID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool takeRequestID(const std::string& id) {
  std::lock_guard<std::mutex> l(bus.mu);
  bool seen = bus.done.count(id) > 0;
  if (bus.done.size() >= kMaxDoneIDs) bus.done.clear();
  bus.done.insert(id);
  return !seen;
}

XmlElement statusDocument(const Config& cfg, TimePoint now) {
  bool ai = cfg.aiOn && !trimSpace(cfg.aiKey).empty();
  std::string aiName = cfg.aiProvider == "openai" ? "ChatGPT" : "Claude";

  bool inSync = false;
  std::string hubName, hubCode, blocked;
  std::map<std::string, bool> features;
  int64_t aiLeft = 0;
  {
    std::lock_guard<std::mutex> l(hub.mu);
    inSync = !hub.err && hub.lastSync != TimePoint{};
    if (hub.err.is(ErrKind::Banned))
      blocked = "banned";
    else if (hub.err.is(ErrKind::Suspended))
      blocked = "suspended";
    if (inSync) {
      hubCode = cfg.hubCode;
      if (hub.info.is_object()) {
        auto it = hub.info.find("name");
        if (it != hub.info.end() && it->is_string()) hubName = it->get<std::string>();
      }
      features = hub.features;
      aiLeft = hub.aiLeft;
      if (!ai && features["ai"]) {
        ai = true;
        aiName = hubName;
      }
    }
  }

  std::vector<Download> downloads;
  {
    std::lock_guard<std::mutex> l(bus.mu);
    for (const auto& id : bus.order) {
      auto it = bus.downloads.find(id);
      if (it != bus.downloads.end()) downloads.push_back(it->second);
    }
  }

  XmlElement st("status");
  st.attr("time", localDateTime(now)).attr("version", kVersion).attr("ai", ai).attr("aiName", aiName);
  st.attr("video", cfg.videoOn).attr("hub", inSync).attr("hubName", hubName).attr("hubCode", hubCode);
  for (const char* f : kStatusFeatures) st.attr(f, features[f]);
  st.attrInt("aiLeft", aiLeft).attrIf("hubBlocked", blocked);
  for (const auto& d : downloads) st.add(d.toXML());
  return st;
}

bool writeStatus(const fs::path& dir, const Config& cfg, const TimeSource& time) {
  const SteadyTime now = time.steadyNow();
  if (lastStatus != SteadyTime{} && now - lastStatus < kStatusEvery) return false;
  lastStatus = now;
  // A failed write waits for the next one.
  ignore(writeXMLFile(dir / "status.xml", statusDocument(cfg, time.wallNow())));
  return true;
}

void runOnOwnThread(const fs::path& dir, const fs::path& game, const Config& cfg, const Request& req) {
  try {
    std::thread([dir, game, cfg, req] { handle(dir, game, cfg, req); }).detach();
  } catch (const std::exception&) {
    // No thread to be had: answer on this one rather than lose the request.
    handle(dir, game, cfg, req);
  }
}

void scanOutbox(const fs::path& dir, const fs::path& game, const Config& cfg, const TimeSource& clock,
                const RequestRunner& run) {
  const fs::path outbox = dir / "outbox";
  std::vector<std::string> names;
  auto entries = platform::listFolder(outbox);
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
    if (*size <= kMaxRequestBytes) {
      auto text = readFile(p, kMaxRequestBytes);
      if (!text) continue;  // unreadable (still locked by the writer?): next pass
      req = parseRequest(*text);
    }

    if (req && !req->id.empty() && !validBusID(req->id)) {
      (void)platform::removeFile(p);
      continue;
    }
    if (!req || req->id.empty()) {
      // Perhaps still being written: give the writer time before giving up on it.
      if (olderThan(p, kUnfinishedGrace, now)) (void)platform::removeFile(p);
      continue;
    }
    (void)platform::removeFile(p);
    if (takeRequestID(req->id)) run(dir, game, cfg, *req);
  }
}

void cleanInbox(const fs::path& dir, const TimeSource& clock) {
  sweep(dir / "inbox", kAnswerMaxAge, clock);
  sweep(dir / "thumbs", kThumbMaxAge, clock);
}

void busPass() {
  Config cfg;
  fs::path game;
  bool gameOK = false;
  {
    std::lock_guard<std::mutex> l(S.mu);
    cfg = S.cfg;
    game = pathFromUTF8(S.game);
    gameOK = S.gameOK;
  }
  if (!gameOK) {
    GameFolder g = findGameFolder(cfg);
    if (!g.found) return;
    game = g.path;
  }
  const fs::path dir = linkFolder(game);
  // A folder that cannot be made shows as failed reads and writes below; the next pass tries again.
  ignore(makeDirs(dir / "outbox"));
  ignore(makeDirs(dir / "inbox"));

  const SystemTime clock;
  writeStatus(dir, cfg);
  scanOutbox(dir, game, cfg, clock);
  cleanInbox(dir, clock);
  // The PC media bridge's tick joins the pass here when it is built.
}

void busLoop() {
  busInit();
  for (;;) {
    try {
      busPass();
    } catch (const std::exception& e) {
      logFileLine(std::string("bus: ") + e.what());
    }
    std::this_thread::sleep_for(kBusPause);
  }
}

}  // namespace tl
