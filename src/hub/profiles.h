// Profiles: the about section, groups, pages, group members and game scores.
// Read from the hub's JSON answers and written as XML elements of the documents (see
// hub/record_form.h for the shared rules).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/xml.h"
#include "hub/players.h"

namespace tl {

// The about section of a profile.
struct xAbout {
  std::string rel, relWith, relWithName;
  int64_t age = 0;
  std::string location, hometown, work, song;
  std::vector<std::string> traits;

  static xAbout fromJSON(const json& j);
  XmlElement toXML(std::string_view tag = "about") const;
};

struct xGroup {
  std::string id, name, about;
  std::string cover, coverFile;
  bool isPrivate = false;
  int64_t members = 0, posts = 0;
  bool member = false, admin = false, owner = false, requested = false;
  int64_t requests = 0;
  std::string ownerName;
  int64_t last = 0;

  static xGroup fromJSON(const json& j);
  void writeAttrs(XmlElement& e) const;
  XmlElement toXML(std::string_view tag = "group") const;
};

struct xPage {
  std::string id, name, category, about;
  std::string avatar, avFile;
  std::string cover, coverFile;
  int64_t followers = 0;
  bool following = false, admin = false, owner = false;
  std::string ownerName;
  int64_t posts = 0;

  static xPage fromJSON(const json& j);
  void writeAttrs(XmlElement& e) const;
  XmlElement toXML(std::string_view tag = "page") const;
};

// A member of a group: a player and whether they administer it.
struct xMember {
  xPlayer player;
  bool admin = false;
  XmlElement toXML(std::string_view tag = "player") const;
};

// One game score of a profile.
struct xGame {
  std::string id;
  int64_t score = 0;
  // The profile's map of game id to score, sorted by game id.
  static std::vector<xGame> listFromJSON(const json& games);
  XmlElement toXML(std::string_view tag = "game") const;
};

}  // namespace tl
