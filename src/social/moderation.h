// Moderation from the phone: hub staff look players up, see the open flags and act on a player.
// The hub decides who may; requests go out with the asking identity's token, and the answers
// become mod.xml in that identity's folder.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "base/error.h"
#include "core/json.h"
#include "core/xml.h"
#include "hub/deps.h"
#include "request/table.h"

namespace tl {

// Players whose avatars are fetched in mod.xml; the rest are written without.
inline constexpr size_t kModAvatars = 80;
// Matched words kept per flag.
inline constexpr size_t kFlagHits = 8;

// A recent warning of a player.
struct xWarning {
  int64_t time = 0;     // Unix ms (JSON only)
  int64_t agoMins = 0;  // worked out from time (XML only)
  std::string by, text;
  static xWarning fromJSON(const json& j);
  XmlElement toXML(std::string_view tag = "warning") const;
};

// A player as moderators see them.
struct xModPlayer {
  std::string id, name, farm, code;
  std::string avatar, avFile;
  int64_t lastSeen = 0;  // Unix seconds
  bool online = false;
  std::string ip;
  std::vector<std::string> ips;
  std::string ipList;  // ips joined with blanks (XML only)
  bool banned = false;
  std::string banReason;
  int64_t muteUntil = 0, suspendUntil = 0;  // Unix ms
  int64_t warnings = 0, reports = 0, posts = 0;
  bool ai = false;
  std::string staff, discord;
  int64_t strikes = 0, openFlags = 0;
  std::string muteReason, suspReason;
  int64_t seenMins = 0, muteMins = 0, suspMins = 0;  // worked out (XML only)
  std::vector<xWarning> last;

  static xModPlayer fromJSON(const json& j);
  // Sets the worked-out fields for the time nowMs (Unix ms).
  void setTimes(int64_t nowMs);
  XmlElement toXML(std::string_view tag = "player") const;
};

// An open flag: something a filter or a player flagged.
struct xFlag {
  std::string id;
  int64_t time = 0;  // Unix ms (JSON only)
  int64_t ago = 0;   // minutes since time (XML only)
  std::string player, name, where, target, text;
  std::vector<std::string> hits;
  int64_t level = 0;
  std::string source, autoAction;
  int64_t strikes = 0, flags = 0;
  int64_t muteUntil = 0;  // Unix ms (JSON only)
  int64_t muteMins = 0;   // XML only
  bool banned = false;

  static xFlag fromJSON(const json& j);
  // Sets the worked-out fields for the time nowMs and keeps the first kFlagHits hits.
  void setTimes(int64_t nowMs);
  XmlElement toXML(std::string_view tag = "flag") const;
};

// The open flags; any failure gives none.
std::vector<xFlag> modFlags(const HubDeps& deps, const Config& c);
bool modKind(std::string_view kind);
// Serves modPlayers and modAct with the asking identity's settings.
Error handleModeration(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res);
// Joins the moderation kinds to the hub chain. deps must outlive the table.
void registerModerationRequests(RequestTable& table, const HubDeps& deps);

}  // namespace tl
