// The hub's players: a player, the identity's own account and the hub's feature switches.
// Read from the hub's JSON answers and written as XML elements of the documents (see
// hub/record_form.h for the shared rules).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/xml.h"

namespace tl {

// One player.
struct xPlayer {
  std::string id, name, farm, code;
  std::string avatar;  // stem
  std::string avFile;  // local circular avatar
  double money = 0;
  double hectares = 0;
  int64_t munchie = 0;
  std::string map;
  int64_t posts = 0;
  bool online = false;
  bool ai = false;

  static xPlayer fromJSON(const json& j);
  // Writes this record's attributes onto e, in order.
  void writeAttrs(XmlElement& e) const;
  XmlElement toXML(std::string_view tag = "player") const;
};

// The identity's own player, with the account details of the sync answer.
struct xMe {
  xPlayer player;
  std::string mod;         // moderator role
  int64_t mutedUntil = 0;  // Unix ms
  int64_t mutedMins = 0;
  std::string bio;
  std::string cover;      // stem
  std::string coverFile;  // local cover picture
  int64_t followers = 0;
  int64_t following = 0;

  // From a sync answer: `me` plus the top-level `mod`, `mutedUntil`, `bio`, `cover`,
  // `followers`, `following`. mutedMins is left to the caller (it depends on the clock).
  static xMe fromSync(const json& resp);
  // Sets mutedMins: the whole minutes until mutedUntil plus one, when it lies ahead of nowMs.
  void setMutedMins(int64_t nowMs);
  XmlElement toXML(std::string_view tag = "me") const;
};

// The hub's feature switches.
struct xFeatures {
  bool gram = false, book = false, stories = false, messages = false, calls = false, boards = false,
       games = false, dealer = false, ai = false;

  static xFeatures fromJSON(const json& j);
  XmlElement toXML(std::string_view tag = "features") const;
};

}  // namespace tl
