// Leaderboards.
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

// One leaderboard row: {rank, player, value, me}; the id, name, farm and online state come from
// the entry's player.
struct xRow {
  int64_t rank = 0;
  std::string id, name, farm;
  std::string avatar;  // local file; left empty by the sync
  double value = 0;
  bool me = false;
  bool online = false;

  static xRow fromJSON(const json& j);
  XmlElement toXML() const;
};

// One leaderboard, built from a sync answer's board: {kind, myRank, total, rows: [{rank,
// player, value, me}]}.
struct xBoard {
  std::string kind;
  int64_t myRank = 0, total = 0;
  std::vector<xRow> rows;

  static xBoard fromJSON(const json& j);
  XmlElement toXML(std::string_view tag = "board") const;
};

}  // namespace tl
