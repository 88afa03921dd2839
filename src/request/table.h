// The request table: every subsystem registers the phone request kinds it serves here, all with
// one handler signature, and the dispatcher routes each request through it.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "base/error.h"
#include "platform/clock.h"
#include "request/documents.h"

namespace tl {

// What a handler knows about the request besides its fields: where it came from, the settings
// when it was taken, and the clock.
struct RequestContext {
  std::filesystem::path dir;   // the link folder
  std::filesystem::path game;  // the game folder
  Config cfg;                  // a copy of the settings (a hub step may swap in an identity's)
  const TimeSource* clock = nullptr;
};

// One signature for every handler: fills res (answers and items) or returns the failure.
using RequestHandler = std::function<Error(const RequestContext&, const Request&, Response&)>;

// Whether a kind can only be served while a hub address is set.
enum class NeedsHub { No, Yes };

// Where a kind runs, by what it waits on. Each lane has workers of its own, so a peer that stalls
// holds up only the kinds that wait on it: Local kinds call no outside service and are answered at
// bus speed whatever the peers do; Hub, AI and Archive kinds wait on that service; Long kinds (a
// film or mod download) can last hours.
enum class Lane { Local, Hub, AI, Archive, Long };
inline constexpr size_t kLaneCount = 5;

// A link of the hub chain: takes the kinds it claims ("not mine" for the rest).
struct HubLink {
  std::function<bool(std::string_view kind)> takes;
  RequestHandler handle;
};

// The step before every link of the hub chain: checks the asking identity and gives the
// context the links run with (for another player, that player's settings copy).
using HubStep = std::function<Result<RequestContext>(const RequestContext&, const Request&)>;

// The AI providers the "ai" kind chooses between. Each writes "answer" (and "left", "via" when
// it knows them) into the response it is given.
enum class AIProvider { Own, Family, Hub };

// The error for a kind nobody serves.
Error errUnknown(const std::string& kind);

class RequestTable {
 public:
  // Serves `kind` with h. A kind registered twice keeps the later handler.
  // Most kinds are the hub's: a kind waits on the hub unless its lane says otherwise.
  void add(std::string kind, RequestHandler h, NeedsHub needsHub = NeedsHub::No, Lane lane = Lane::Hub);
  // The step before the hub chain (at most one; a later one replaces it).
  void setHubStep(HubStep step) { hubStep_ = std::move(step); }
  // Appends a link to the end of the hub chain.
  void addHubLink(HubLink link) { links_.push_back(std::move(link)); }
  // Runs after a hub-chain request succeeded, with the asking player's key; `others` asks the
  // other identities' syncs to run too.
  void setAfterHub(std::function<void(const std::string& key, bool others)> f) { afterHub_ = std::move(f); }
  void setAI(AIProvider p, RequestHandler h) { ai_[p] = std::move(h); }
  // Whether the hub offers its AI now.
  void setHubHasAI(std::function<bool()> f) { hubHasAI_ = std::move(f); }

  struct Entry {
    RequestHandler handle;
    NeedsHub needsHub = NeedsHub::No;
    Lane lane = Lane::Hub;
  };
  // The direct handler of a kind, or null.
  const Entry* find(std::string_view kind) const;
  // The lane of a kind's entry (Hub for kinds the hub chain serves, and unknown ones).
  Lane laneOf(std::string_view kind) const;
  // Runs the hub chain: the step, then the first link that takes the kind; "unknown request
  // %q" at its end.
  Error runHubChain(const RequestContext& ctx, const Request& req, Response& res) const;
  // The provider's handler, or null when none registered.
  const RequestHandler* ai(AIProvider p) const;
  bool hubHasAI() const { return hubHasAI_ && hubHasAI_(); }
  void afterHub(const std::string& key, bool others) const {
    if (afterHub_) afterHub_(key, others);
  }

 private:
  std::map<std::string, Entry, std::less<>> kinds_;
  HubStep hubStep_;
  std::vector<HubLink> links_;
  std::function<void(const std::string&, bool)> afterHub_;
  std::map<AIProvider, RequestHandler> ai_;
  std::function<bool()> hubHasAI_;
};

}  // namespace tl
