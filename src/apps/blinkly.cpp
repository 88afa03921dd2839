/*
 * Serves the phone's picture chat by turning each request kind into one hub call, with local
 * picture files kept in step. Requests enter through the hook given to the table, which works out
 * the identity's folder and host flag, and handleBlinkly then picks the hub path by kind. A sync
 * parses the hub's answer into blXDoc, fills in the local picture paths and only then writes the
 * document. One field table per record drives both the JSON reading and the XML writing. The
 * picture folder is what requests share on disk: a sync fills and prunes it, while opening a snap
 * or deleting a story removes files from it.
 */
#include "apps/blinkly.h"

#include <algorithm>
#include <set>

#include "core/own_files.h"
#include "core/text.h"
#include "hub/identity.h"
#include "hub/picture_cache.h"
#include "hub/record_form.h"
#include "social/social.h"
#include "hub/sync.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tl {

namespace fs = std::filesystem;
using rec::field;

namespace {

// Capital A to F are refused, so one id has a single spelling in file names and hub queries.
bool isHexLower(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }

// Each record: JSON member, XML attribute (in attribute order), member. The local picture files
// are XML only and left out when empty; a friend's hub picture stem is JSON only.
constexpr rec::RecordField<blXFriend> kFriendFields[] = {
    field<blXFriend>("id", "id", &blXFriend::id),
    field<blXFriend>("name", "name", &blXFriend::name),
    field<blXFriend>("avatar", "", &blXFriend::avatar),
    field<blXFriend>("", "avatar", &blXFriend::avFile, Omit::WhenUnset),
    field<blXFriend>("streak", "streak", &blXFriend::streak),
    field<blXFriend>("hourglass", "hourglass", &blXFriend::hourglass),
};

// The file member has no JSON name, so nothing the hub sends can set it; blSync fills it once the
// picture is on disk.
constexpr rec::RecordField<blXSnap> kSnapFields[] = {
    field<blXSnap>("id", "id", &blXSnap::id),
    field<blXSnap>("from", "from", &blXSnap::from),
    field<blXSnap>("caption", "caption", &blXSnap::caption),
    field<blXSnap>("timer", "timer", &blXSnap::timer),
    field<blXSnap>("time", "time", &blXSnap::time),
    field<blXSnap>("", "file", &blXSnap::file, Omit::WhenUnset),
};

constexpr rec::RecordField<blXSent> kSentFields[] = {
    field<blXSent>("id", "id", &blXSent::id),
    field<blXSent>("to", "to", &blXSent::to),
    field<blXSent>("time", "time", &blXSent::time),
    field<blXSent>("opened", "opened", &blXSent::opened),
};

constexpr rec::RecordField<blXChat> kChatFields[] = {
    field<blXChat>("id", "id", &blXChat::id),          field<blXChat>("from", "from", &blXChat::from),
    field<blXChat>("to", "to", &blXChat::to),          field<blXChat>("text", "text", &blXChat::text),
    field<blXChat>("time", "time", &blXChat::time),    field<blXChat>("seen", "seen", &blXChat::seen),
    field<blXChat>("saved", "saved", &blXChat::saved), field<blXChat>("mine", "mine", &blXChat::mine),
};

// As with snaps, file comes only from blSync. Moving a line here changes the attribute order in
// blinkly.xml.
constexpr rec::RecordField<blXStory> kStoryFields[] = {
    field<blXStory>("id", "id", &blXStory::id),
    field<blXStory>("author", "author", &blXStory::author),
    field<blXStory>("caption", "caption", &blXStory::caption),
    field<blXStory>("time", "time", &blXStory::time),
    field<blXStory>("seen", "seen", &blXStory::seen),
    field<blXStory>("views", "views", &blXStory::views),
    field<blXStory>("mine", "mine", &blXStory::mine),
    field<blXStory>("", "file", &blXStory::file, Omit::WhenUnset),
};

template <class R, size_t N>
R readRecord(const json& j, const rec::RecordField<R> (&fields)[N]) {
  // Anything but a JSON object yields a record with its default values instead of an error, so one
  // odd entry does not fail a whole sync.
  R r;
  if (j.is_object()) rec::readFields<R>(r, j, fields);
  return r;
}

template <class R, size_t N>
XmlElement writeRecord(const R& r, std::string_view tag, const rec::RecordField<R> (&fields)[N]) {
  // The tag comes from the caller because the field tables name only attributes.
  XmlElement e{std::string(tag)};
  rec::writeFields<R>(r, e, fields);
  return e;
}

template <class T>
void addAll(XmlElement& root, const std::vector<T>& list) {
  // Records go straight under the root with no wrapper element per list, so a reader tells them
  // apart by their tag alone.
  for (const T& r : list) root.add(r.toXML());
}

// The picture folder of an identity's folder.
fs::path pictureDir(const fs::path& folder) { return folder / kBlinklyFolder; }

// Our own picture names in the picture folder: "<id>_<w>x<h>.png" of a picture id.
bool isOwnPicture(std::string_view name) { return isIdPictureName(name); }

// Deletes the own pictures of the picture folder that `keep` (by document path) does not name.
// Only regular files are deleted, never through a link in the folder.
void dropPicturesBut(const fs::path& folder, const std::set<std::string>& keep) {
  const fs::path dir = pictureDir(folder);
  auto files = platform::listOwnFiles(dir);
  // A folder that cannot be listed ends the clean-up quietly; the sync itself still succeeds.
  if (!files) return;
  for (const auto& f : *files) {
    const std::string name = platform::slashPath(f.name);
    // The names in keep carry the folder, as in "blinkly/0a1b2c3d4e5f_640x480.png", while the
    // listing gives bare names, so the folder and a slash are put in front before comparing. Files
    // that do not have the form of a picture name stay, whatever keep holds.
    if (isOwnPicture(name) && !keep.contains(std::string(kBlinklyFolder) + "/" + name))
      (void)platform::removeOwnFile(dir, f.name);
  }
}

// Both early returns come before any file is touched, so a failed hub call or an answer that is
// not an object leaves the last document and its pictures as they were.
Error blSync(const HubDeps& deps, const BlinklyPlace& place, const RequestContext& ctx, Response& res) {
  json raw;
  if (auto err = deps.call(ctx.cfg, "GET", "/api/blinkly/sync", {}, &raw)) return err;
  auto ans = objectAnswer(std::move(raw));
  if (!ans) return ans.error();
  blXDoc doc = blXDoc::fromJSON(*ans);
  // Set from the identity, not from the answer, because fromJSON leaves this member false.
  doc.pictures = place.host;
  // Pictures are fetched for the host only; the picker of another identity gives none.
  Picker pk{ctx.cfg, place.folder, place.host, nullptr, deps.decodes, deps.pictures};
  // The avatar stem from the hub is exchanged for a local file, which is what the XML shows; the
  // stem itself is not written there.
  for (blXFriend& f : doc.friends) f.avFile = pk.get("avatars", f.avatar);
  if (place.host) {
    std::set<std::string> keep;
    // A picture that cannot be had does not stop the sync: file stays empty, the attribute is left
    // out of the XML, and the next sync tries again. Only pictures that were obtained enter keep.
    auto fetch = [&](std::string& file, const std::string& id) {
      if (auto p = blPicture(deps, place.folder, id, ctx.cfg)) {
        file = *p;
        keep.insert(*p);
      }
    };
    for (blXSnap& s : doc.inbox) fetch(s.file, s.id);
    for (blXStory& s : doc.stories) fetch(s.file, s.id);
    // Must come after both loops, since keep has to name the snaps and the stories together; run
    // between them, it would delete every story picture already on disk.
    dropPicturesBut(place.folder, keep);
  }
  return writeDocument(pk, "blinkly.xml", doc.toXML(), res);
}

Error blSnap(const HubDeps& deps, const BlinklyPlace& place, const RequestContext& ctx, const Request& req,
             Response& res) {
  // The picture is taken first, so a request without a usable one ends here and the hub hears
  // nothing.
  auto pic = place.picture("file");
  if (!pic) return pic.error();
  // The four texts are passed on as received; timer is not parsed or range-checked here.
  auto form = uploadForm({{"caption", req.get("caption")},
                          {"timer", req.get("timer")},
                          {"to", req.get("to")},
                          {"story", req.get("story")}},
                         {{"image", {std::move(*pic)}}});
  if (!form) return form.error();
  json ans;
  if (auto err = deps.call(ctx.cfg, "POST", "/api/blinkly/snap",
                           HubBody::multipart(std::move(form->contentType), std::move(form->data)), &ans))
    return err;
  return addAnswerTexts(ans, res, {"id", "story"});
}

}  // namespace

// The length and the alphabet together keep slashes and dots out of an id, which matters because
// ids become part of file names. For example "0a1b2c3d4e5f" passes, while "0A1B2C3D4E5F" and an
// empty id fail.
bool isBlinklyID(std::string_view id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), isHexLower);
}

// Each pair below uses the same table, so a field added there is both read and written. The tag
// given to writeRecord is the element name in blinkly.xml.
blXFriend blXFriend::fromJSON(const json& j) { return readRecord(j, kFriendFields); }
XmlElement blXFriend::toXML() const { return writeRecord(*this, "friend", kFriendFields); }
blXSnap blXSnap::fromJSON(const json& j) { return readRecord(j, kSnapFields); }
XmlElement blXSnap::toXML() const { return writeRecord(*this, "snap", kSnapFields); }
blXSent blXSent::fromJSON(const json& j) { return readRecord(j, kSentFields); }
XmlElement blXSent::toXML() const { return writeRecord(*this, "sent", kSentFields); }
blXChat blXChat::fromJSON(const json& j) { return readRecord(j, kChatFields); }
XmlElement blXChat::toXML() const { return writeRecord(*this, "chat", kChatFields); }
blXStory blXStory::fromJSON(const json& j) { return readRecord(j, kStoryFields); }
XmlElement blXStory::toXML() const { return writeRecord(*this, "story", kStoryFields); }

blXDoc blXDoc::fromJSON(const json& j) {
  blXDoc d;
  // The lists stay empty and the numbers zero for input that is not an object.
  if (!j.is_object()) return d;
  d.me = jstrOr(j, "me");
  d.time = jintOr(j, "time");
  d.friends = recordsFromJSON<blXFriend>(j, "friends");
  d.inbox = recordsFromJSON<blXSnap>(j, "inbox");
  d.sent = recordsFromJSON<blXSent>(j, "sent");
  d.chats = recordsFromJSON<blXChat>(j, "chats");
  d.stories = recordsFromJSON<blXStory>(j, "stories");
  return d;
}

// The order of the calls is the order in the file: friends, received snaps, sent snaps, chats,
// stories.
XmlElement blXDoc::toXML() const {
  XmlElement root("blinkly");
  root.attr("me", me);
  root.attrInt("time", time);
  root.attr("pictures", pictures);
  addAll(root, friends);
  addAll(root, inbox);
  addAll(root, sent);
  addAll(root, chats);
  addAll(root, stories);
  return root;
}

Result<std::string> blPicture(const HubDeps& deps, const fs::path& folder, std::string_view id,
                              const Config& c) {
  // The check comes first because the id goes into both the file name and the hub query below.
  if (!isBlinklyID(id)) return fail("bad id");
  return idPicture(c, folder,
                   {kBlinklyFolder, id, "/api/blinkly/img?id=" + queryEscape(id), kBlinklyPictureMaxBytes,
                    deps.services.hubCAFile},
                   deps.decodes, deps.pictures);
}

// Goes through the folder listing because the file name includes the picture's size, which the
// caller does not know: for id 0a1b2c3d4e5f the file may be 0a1b2c3d4e5f_640x480.png. Files of
// that id in other sizes go too. A failed listing or removal is not reported.
void blForget(const fs::path& folder, std::string_view id) {
  if (!isBlinklyID(id)) return;
  const fs::path dir = pictureDir(folder);
  auto files = platform::listOwnFiles(dir);
  if (!files) return;
  for (const auto& f : *files)
    if (isSizedName(platform::slashPath(f.name), id)) (void)platform::removeOwnFile(dir, f.name);
}

std::pair<bool, Error> handleBlinkly(const HubDeps& deps, const BlinklyPlace& place,
                                     const RequestContext& ctx, const Request& req, Response& res) {
  const std::string& k = req.kind;
  // The only way to hand a request back as not ours; from here on each return says handled.
  if (!startsWith(k, "bl")) return {false, {}};
  auto text = [&req](const char* f) { return req.get(f); };
  // A call whose answer is not read: only its success matters.
  auto post = [&](const char* path, json body) {
    return deps.call(ctx.cfg, "POST", path, HubBody::fromJSON(std::move(body)));
  };
  if (k == "blChat") {
    json ans;
    if (auto err = deps.call(ctx.cfg, "POST", "/api/blinkly/chat",
                             HubBody::fromJSON({{"to", text("to")}, {"text", text("text")}}), &ans))
      return {true, err};
    return {true, addAnswerTexts(ans, res, {"id"})};
  }
  // Only the exact text "true" switches saving on; "1", "True" or a missing field all send false.
  if (k == "blSave")
    return {true, post("/api/blinkly/save", {{"id", text("id")}, {"on", text("on") == "true"}})};
  if (k == "blSeen") return {true, post("/api/blinkly/seen", {{"with", text("with")}})};
  if (k == "blOpen") {
    // The picture of an opened snap goes before the hub hears of it.
    blForget(place.folder, text("id"));
    return {true, post("/api/blinkly/open", {{"id", text("id")}})};
  }
  if (k == "blSnap") return {true, blSnap(deps, place, ctx, req, res)};
  if (k == "blSync") return {true, blSync(deps, place, ctx, res)};
  if (k == "blReport")
    return {true, post("/api/blinkly/report",
                       {{"id", text("id")}, {"kind", text("kind")}, {"reason", text("reason")}})};
  if (k == "blStoryView") return {true, post("/api/blinkly/storyview", {{"id", text("id")}})};
  // As with blOpen, the local picture goes first and stays gone even if the hub call fails. A
  // later sync that still lists the story fetches it again for the host.
  if (k == "blStoryDelete") {
    blForget(place.folder, text("id"));
    return {true, post("/api/blinkly/storydelete", {{"id", text("id")}})};
  }
  // An unknown kind such as "blFoo" still counts as handled and fails here, so it is not offered
  // elsewhere.
  return {true, errUnknown(k)};
}

void registerBlinklyRequests(RequestTable& table, const HubDeps& deps) {
  table.addHubLink(
      {[](std::string_view kind) { return startsWith(kind, "bl"); },
       [&deps](const RequestContext& ctx, const Request& req, Response& res) {
         // The key of the player decides both the folder and the host flag, so the two cannot
         // disagree about whose request this is.
         const std::string key = playerKey(req);
         const BlinklyPlace place{idFolder(ctx.game, key), isHostKey(key), pictureTaker(req, ctx.game)};
         // The handled flag can be dropped: the test above lets in only kinds with the "bl"
         // prefix, for which it is true.
         return handleBlinkly(deps, place, ctx, req, res).second;
       }});
}

}  // namespace tl
