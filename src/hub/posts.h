// Posts of the feeds and books with their reactions, tags, comments and media, and stories.
// Read from the hub's JSON answers and written as XML elements of the documents (see
// hub/record_form.h for the shared rules).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/xml.h"

namespace tl {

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

}  // namespace tl
