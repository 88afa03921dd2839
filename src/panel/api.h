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

#include "core/config.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "request/documents.h"

namespace tl {

struct Live;

// Entry points of other units that the API calls. Each has a harmless default until the unit
// that owns it sets it at start-up, so the panel works on whatever has been built.
struct PanelHooks {
  // The live document in its JSON form (default: null).
  std::function<json(const Live&)> liveJSON;
  // Empties the key of the weather points cache (default: nothing).
  std::function<void()> resetPoints;
  // Parks the current hub account and restores one of the new hub address (default: nothing).
  std::function<void(Config&)> switchHubAccount;
  // Last phone request of another player's identity; creates its sync record (default: never).
  std::function<TimePoint(const std::string& key)> playerLastUse;
  // The current voice call, null when none; also notes that the panel is open (default: null).
  std::function<json()> voiceState;
  // Ends the process (default: flush and leave at once with the given status).
  std::function<void(int)> exitProcess;
};
PanelHooks& panelHooks();

// An answer of the API: a status and a plain text (empty for 204) or a JSON body.
struct ApiAnswer {
  int status = 200;
  std::string text;
};

// The whole status snapshot of /api/status.
json statusSnapshot();
// The settings as the panel may see them: secrets masked, identities left out.
json publicCfg(const Config& c);
// The hub summary of the snapshot.
json hubStatusJSON();

// POST /api/config with its body (already limited by the caller to what it read).
ApiAnswer saveSettings(std::string_view body);
// GET /api/hub/namecheck: the hub's answer or {"ok": false, "error": ...}.
json nameCheck(const std::string& name);
// POST /api/hub/leave.
void signOutHub();
// POST /api/refresh.
void refreshNow();
// POST /api/stop: logs, then ends the process after the delay (the answer goes out first).
void stopSoon(std::chrono::milliseconds delay = std::chrono::milliseconds(300));

// The radar picture file to serve for /radar.png?f=..., or nullopt for 404. Only a frame of the
// current live document's radar section, and only a plain name inside the link folder.
std::optional<std::filesystem::path> radarFile(const std::optional<std::string>& f);

// Largest settings body read; a longer one is cut and fails to decode.
inline constexpr size_t kMaxSettingsBody = 65536;

}  // namespace tl
