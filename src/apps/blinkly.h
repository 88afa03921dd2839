// The phone's picture chat: snaps (pictures with a caption and a view timer), short text chats and
// stories between friends, all kept on the hub. The bus kinds beginning with "bl" become hub
// calls; a sync mirrors the hub's state into blinkly.xml, and for the host the pictures the phone
// may show are kept beside it as blinkly/<id>_<w>x<h>.png. A received snap's picture is deleted
// as soon as the player opens it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/json.h"
#include "core/xml.h"
#include "hub/deps.h"
#include "hub/uploads.h"
#include "request/table.h"

namespace tl {

// The picture folder beside blinkly.xml.
inline constexpr const char* kBlinklyFolder = "blinkly";
// The largest snap or story picture fetched.
inline constexpr int64_t kBlinklyPictureMaxBytes = 12ll << 20;

// A picture id: 12 lower-case hex digits.
bool isBlinklyID(std::string_view id);

struct blXFriend {
  std::string id, name;
  std::string avatar, avFile;  // the hub's picture stem (JSON) and the local avatar file (XML)
  int64_t streak = 0;
  bool hourglass = false;
  static blXFriend fromJSON(const json& j);
  XmlElement toXML() const;
};

struct blXSnap {
  std::string id, from, caption;
  int64_t timer = 0, time = 0;
  std::string file;  // the local picture (XML only)
  static blXSnap fromJSON(const json& j);
  XmlElement toXML() const;
};

struct blXSent {
  std::string id, to;
  int64_t time = 0, opened = 0;
  static blXSent fromJSON(const json& j);
  XmlElement toXML() const;
};

struct blXChat {
  std::string id, from, to, text;
  int64_t time = 0, seen = 0;
  bool saved = false, mine = false;
  static blXChat fromJSON(const json& j);
  XmlElement toXML() const;
};

struct blXStory {
  std::string id, author, caption;
  int64_t time = 0;
  bool seen = false;
  int64_t views = 0;
  bool mine = false;
  std::string file;  // the local picture (XML only)
  static blXStory fromJSON(const json& j);
  XmlElement toXML() const;
};

// blinkly.xml, and the hub's sync answer it is read from (`pictures` is never read).
struct blXDoc {
  std::string me;
  int64_t time = 0;
  bool pictures = false;  // this program fetches the pictures of this identity (the host)
  std::vector<blXFriend> friends;
  std::vector<blXSnap> inbox;
  std::vector<blXSent> sent;
  std::vector<blXChat> chats;
  std::vector<blXStory> stories;
  static blXDoc fromJSON(const json& j);
  XmlElement toXML() const;
};

// The local picture of a snap or story in folder (an identity's folder), as the relative path
// "blinkly/<id>_<w>x<h>.png": the one already there, else fetched from the hub with the token of
// c (at most kBlinklyPictureMaxBytes) and written at its own size. An id that is no picture id
// fails "bad id" before any request.
Result<std::string> blPicture(const HubDeps& deps, const std::filesystem::path& folder, std::string_view id,
                              const Config& c);
// Deletes the local pictures of id in folder; an id that is no picture id is passed over.
void blForget(const std::filesystem::path& folder, std::string_view id);

// Where a picture chat request of one identity runs: its folder, whether it is the host's (only
// the host's pictures are fetched and kept), and the reader of the pictures it sends.
struct BlinklyPlace {
  std::filesystem::path folder;
  bool host = false;
  PictureTaker picture;
};

// Serves every kind beginning with "bl" (handled = true; kinds it does not know fail
// "unknown request %q") with the identity's settings ctx.cfg; other kinds are passed back
// untouched (handled = false).
std::pair<bool, Error> handleBlinkly(const HubDeps& deps, const BlinklyPlace& place,
                                     const RequestContext& ctx, const Request& req, Response& res);

// Joins the hub chain with the picture chat kinds. deps must outlive the table.
void registerBlinklyRequests(RequestTable& table, const HubDeps& deps);

}  // namespace tl
