// The hub's social records. Each is read from the hub's JSON answers (member names matched
// regardless of letter case, an exact match first) and written into the mod's documents as an
// XML element. A picture is two fields: the hub's stem (JSON only) and the local file that the
// picture resolver fills in (XML only, relative to the document's folder, empty when no picture
// was fetched).
//
// XML forms: attributes in a fixed order; "omitted when empty" attributes are left out when the
// value is empty, zero or false; numbers in the documents' number forms.
#pragma once
#include <cstdint>
#include <map>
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

struct xReact {
  std::string k;
  int64_t n = 0;
  XmlElement toXML() const;
};

struct xTag {
  std::string id, name;
  static xTag fromJSON(const json& j);
  XmlElement toXML() const;
};

struct xComment {
  std::string id, author, name, text;
  int64_t time = 0;
  bool mine = false;
  static xComment fromJSON(const json& j);
  XmlElement toXML() const;
};

// One photo or video of a post.
struct xMedia {
  std::string kind;   // "video" for a video
  std::string stem;   // JSON only
  std::string file;   // local still picture
  std::string video;  // local video file
  int64_t w = 0, h = 0;
  double dur = 0;
  bool ready = false;

  bool isVideo() const { return kind == "video"; }
  static xMedia fromJSON(const json& j);
  XmlElement toXML() const;
};

// One post: feed, book page, clip, reel or a shared post.
struct xPost {
  // Shared posts nest no deeper than this; deeper ones are dropped when reading.
  static constexpr int kMaxShareDepth = 8;

  std::string id, kind, author, name, farm;
  std::string avatar, avFile;
  std::string caption;
  std::string image;  // stem, also passed to the mod
  std::string file;   // local picture
  int64_t time = 0;
  int64_t likes = 0;
  bool liked = false;
  std::string myReact, audience;
  bool mine = false;
  std::map<std::string, int64_t> reactions;
  std::vector<xReact> reacts;  // the reaction map sorted by key
  std::vector<xComment> comments;
  std::vector<xPost> shared;  // the post this one shares: none or one
  std::vector<xMedia> media;
  bool pending = false;
  std::string game, gameName, group, groupName, page, pageName;
  std::string pageAv, pageAvF;
  std::string credit, creditURL;
  bool clip = false;
  bool reel = false;
  std::string feeling, place;
  std::vector<xTag> tags;

  // Reads the post; `reacts` is built from `reactions` at once.
  static xPost fromJSON(const json& j);
  // Rebuilds `reacts` from `reactions`, sorted by reaction key.
  void sortReacts();
  XmlElement toXML(std::string_view tag = "post") const;

 private:
  static xPost fromJSONDepth(const json& j, int depth);
};

struct xStory {
  std::string id, author, name;
  std::string avatar, avFile;
  std::string image, file;
  std::string text;
  int64_t time = 0;
  bool seen = false;
  int64_t views = 0;
  bool mine = false;
  std::string song;
  bool studio = false;

  static xStory fromJSON(const json& j);
  XmlElement toXML(std::string_view tag = "story") const;
};

// One notification.
struct xNotif {
  std::string id, kind, from, name;
  std::string avatar, avFile;
  std::string post, text;
  int64_t time = 0;
  bool read = false;

  static xNotif fromJSON(const json& j);
  XmlElement toXML(std::string_view tag = "n") const;
};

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

// One leaderboard row.
struct xRow {
  int64_t rank = 0;
  std::string id, name, farm;
  std::string avatar;  // local file; left empty by the sync
  double value = 0;
  bool me = false;
  bool online = false;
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

// One direct message as the hub and the message store hold it.
struct hubMessage {
  std::string id, from, to, text;
  std::string img;   // not empty when the message carries a picture
  int64_t time = 0;  // Unix ms

  static hubMessage fromJSON(const json& j);
  // {id, from, to, text, img (left out when empty), time}
  ojson toJSON() const;
};

// A direct message as the mod sees it.
struct xMsg {
  std::string id;
  std::string with;  // the other player's id
  bool me = false;   // sent by this identity
  std::string text;
  int64_t time = 0;
  std::string pic;   // "1" when the message has a picture
  std::string file;  // local picture

  // From a stored message, seen by the identity with hub id myID. The picture fields stay empty.
  static xMsg fromMessage(const hubMessage& m, std::string_view myID);
  XmlElement toXML(std::string_view tag = "msg") const;
};

// One voice call.
struct xCall {
  std::string id, with, name;
  std::string avatar, avFile;
  std::string state;
  bool incoming = false;
  int64_t start = 0, answer = 0;

  static xCall fromJSON(const json& j);
  XmlElement toXML(std::string_view tag = "call") const;
};

// Reads the array member `key` of obj (matched regardless of case) as records; members that are
// not objects are skipped, and a missing or non-array member gives an empty list.
template <class T>
std::vector<T> recordsFromJSON(const json& obj, std::string_view key) {
  std::vector<T> out;
  const json* a = obj.is_object() ? jfind(obj, key) : nullptr;
  if (!a || !a->is_array()) return out;
  out.reserve(a->size());
  for (const json& e : *a)
    if (e.is_object()) out.push_back(T::fromJSON(e));
  return out;
}

// A list wrapper element holding one child per record (written even when empty).
template <class T>
XmlElement recordsToXML(std::string_view wrapper, const std::vector<T>& list) {
  XmlElement w{std::string(wrapper)};
  w.children.reserve(list.size());
  for (const T& r : list) w.add(r.toXML());
  return w;
}

}  // namespace tl
