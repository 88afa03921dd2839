// The control panel's JSON API: the status snapshot, the settings save and the small actions.
// The HTTP side (routes, guards) is in panel/server.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/voice.h"
#include "core/config.h"
#include "core/json.h"
#include "core/env.h"
#include "core/state.h"
#include "core/timefmt.h"
#include "hub/status.h"
#include "link/bus.h"
#include "platform/clock.h"
#include "request/documents.h"

namespace tl {

struct Live;
class LiveRecord;
struct SignInFlows;

// What the panel asks of other units. Each has a harmless default, so the panel works on
// whatever has been built; the program gives its own.
class PanelActions {
 public:
  virtual ~PanelActions() = default;
  // The live document in its JSON form (default: null).
  virtual json liveJSON(const Live&) { return nullptr; }
  // Empties the key of the weather points cache (default: nothing).
  virtual void resetPoints() {}
  // Parks the current hub account and restores one of the new hub address (default: nothing).
  // Runs under the State lock: it must only change c.
  virtual void switchHubAccount(Config&) {}
  // The host's hub account was replaced or removed; called without any lock held (default:
  // nothing).
  virtual void hostAccountChanged() {}
  // Last phone request of another player's identity; creates its sync record (default: never).
  virtual TimePoint playerLastUse(const std::string&) { return {}; }
  // The current voice call, null when none; also notes that the panel is open (default: null).
  virtual json voiceState() { return nullptr; }
  // The mod update's state and download progress (default: null).
  virtual json updateState() { return nullptr; }
  // The mod store's downloads under way: name, done, size, progress (default: null).
  virtual json modStoreState() { return nullptr; }
  // Opens a web address in the user's browser (default: nothing).
  virtual void openBrowser(const std::string&) {}
  // Ends the process (default: flush and leave at once with the given status).
  virtual void exitProcess(int status);
};

// What the API works with.
struct PanelDeps {
  State& state;
  LiveRecord& live;
  HubStatus& hub;
  BusRecord& bus;
  const Services& services;
  const TimeSource& clock;
  PanelActions& actions;
  SignInFlows& signin;
  // The voice call routes; without it they are not served.
  const VoiceDeps* voice = nullptr;
};

// An answer of the API: a status and a plain text (empty for 204) or a JSON body.
struct ApiAnswer {
  int status = 200;
  std::string text;
};

// The whole status snapshot of /api/status.
json statusSnapshot(const PanelDeps& d);
// The settings as the panel may see them: secrets masked, identities left out.
json publicCfg(const Config& c);
// The hub summary of the snapshot.
json hubStatusJSON(const PanelDeps& d);

// POST /api/config with its body (already limited by the caller to what it read).
ApiAnswer saveSettings(const PanelDeps& d, std::string_view body);
// GET /api/hub/namecheck: the hub's answer or {"ok": false, "error": ...}.
json nameCheck(const PanelDeps& d, const std::string& name);
// POST /api/hub/leave.
void signOutHub(const PanelDeps& d);
// POST /api/refresh.
void refreshNow(const PanelDeps& d);
// Runs a job after a delay on a loop the caller owns.
using RunLater = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
// POST /api/stop: logs, then has later end the process after the delay (the answer goes out
// first).
void stopSoon(const PanelDeps& d, const RunLater& later,
              std::chrono::milliseconds delay = std::chrono::milliseconds(300));

// The radar picture file to serve for /radar.png?f=..., or nullopt for 404. Only a frame of the
// current live document's radar section, and only a plain name inside the link folder.
std::optional<std::filesystem::path> radarFile(const PanelDeps& d, const std::optional<std::string>& f);

// Largest settings body read; a longer one is cut and fails to decode.
inline constexpr size_t kMaxSettingsBody = 65536;

}  // namespace tl
