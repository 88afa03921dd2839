#include "hub/posts.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // S, I, F, B, asInt, intIf, floatIf, boolIf

XmlElement xReact::toXML() const {
  XmlElement e("react");
  e.attr("k", k).attrInt("n", n);
  return e;
}

xTag xTag::fromJSON(const json& j) {
  xTag t;
  if (!j.is_object()) return t;
  t.id = S(j, "id");
  t.name = S(j, "name");
  return t;
}

XmlElement xTag::toXML() const {
  XmlElement e("tag");
  e.attr("id", id).attr("name", name);
  return e;
}

xComment xComment::fromJSON(const json& j) {
  xComment c;
  if (!j.is_object()) return c;
  c.id = S(j, "id");
  c.author = S(j, "author");
  c.name = S(j, "name");
  c.text = S(j, "text");
  c.time = I(j, "time");
  c.mine = B(j, "mine");
  return c;
}

XmlElement xComment::toXML() const {
  XmlElement e("comment");
  e.attr("id", id).attr("author", author).attr("name", name).attr("text", text);
  e.attrInt("time", time).attr("mine", mine);
  return e;
}

xMedia xMedia::fromJSON(const json& j) {
  xMedia m;
  if (!j.is_object()) return m;
  m.kind = S(j, "kind");
  m.stem = S(j, "stem");
  m.w = I(j, "w");
  m.h = I(j, "h");
  m.dur = F(j, "dur");
  m.ready = B(j, "ready");
  return m;
}

XmlElement xMedia::toXML() const {
  XmlElement e("m");
  e.attr("kind", kind).attr("file", file);
  e.attrIf("video", video);
  e.attrInt("w", w).attrInt("h", h);
  floatIf(e, "dur", dur);
  e.attr("ready", ready);
  return e;
}

xPost xPost::fromJSON(const json& j) { return fromJSONDepth(j, 0); }

xPost xPost::fromJSONDepth(const json& j, int depth) {
  xPost p;
  if (!j.is_object()) return p;
  p.id = S(j, "id");
  p.kind = S(j, "kind");
  p.author = S(j, "author");
  p.name = S(j, "name");
  p.farm = S(j, "farm");
  p.avatar = S(j, "avatar");
  p.caption = S(j, "caption");
  p.image = S(j, "image");
  p.time = I(j, "time");
  p.likes = I(j, "likes");
  p.liked = B(j, "liked");
  p.myReact = S(j, "myReact");
  p.audience = S(j, "audience");
  p.mine = B(j, "mine");
  if (const json* r = jfind(j, "reactions"); r && r->is_object()) {
    for (const auto& [k, v] : r->items())
      if (auto n = asInt(v)) p.reactions[k] = *n;
  }
  p.sortReacts();
  p.comments = recordsFromJSON<xComment>(j, "comments");
  // A shared post is a whole post; its own share chain is cut off past a fixed depth so that a
  // hostile answer cannot nest posts until the stack runs out.
  if (const json* s = jfind(j, "shared"); s && s->is_object() && depth < kMaxShareDepth)
    p.shared.push_back(fromJSONDepth(*s, depth + 1));
  p.media = recordsFromJSON<xMedia>(j, "media");
  p.pending = B(j, "pending");
  p.game = S(j, "game");
  p.gameName = S(j, "gameName");
  p.group = S(j, "group");
  p.groupName = S(j, "groupName");
  p.page = S(j, "page");
  p.pageName = S(j, "pageName");
  p.pageAv = S(j, "pageAvatar");
  p.credit = S(j, "credit");
  p.creditURL = S(j, "creditUrl");
  p.clip = B(j, "clip");
  p.reel = B(j, "reel");
  p.feeling = S(j, "feeling");
  p.place = S(j, "place");
  p.tags = recordsFromJSON<xTag>(j, "tags");
  return p;
}

void xPost::sortReacts() {
  // std::map keeps its keys in byte order already.
  reacts.clear();
  reacts.reserve(reactions.size());
  for (const auto& [k, n] : reactions) reacts.push_back({k, n});
}

XmlElement xPost::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attr("kind", kind).attr("author", author).attr("name", name).attr("farm", farm);
  e.attrIf("avatar", avFile);
  e.attr("caption", caption).attr("image", image).attr("file", file);
  e.attrInt("time", time).attrInt("likes", likes).attr("liked", liked);
  e.attrIf("myReact", myReact);
  e.attrIf("audience", audience);
  e.attr("mine", mine);
  boolIf(e, "pending", pending);
  e.attrIf("game", game);
  e.attrIf("gameName", gameName);
  e.attrIf("group", group);
  e.attrIf("groupName", groupName);
  e.attrIf("page", page);
  e.attrIf("pageName", pageName);
  e.attrIf("pageAvatar", pageAvF);
  e.attrIf("credit", credit);
  e.attrIf("creditUrl", creditURL);
  boolIf(e, "clip", clip);
  boolIf(e, "reel", reel);
  e.attrIf("feeling", feeling);
  e.attrIf("place", place);
  for (const xReact& r : reacts) e.add(r.toXML());
  for (const xComment& c : comments) e.add(c.toXML());
  if (!shared.empty()) e.add(shared.front().toXML("shared"));
  for (const xMedia& m : media) e.add(m.toXML());
  for (const xTag& t : tags) e.add(t.toXML());
  return e;
}

// ---- stories ----

// A story: JSON member, XML attribute (in attribute order), member.
constexpr Field<xStory> kStoryFields[] = {
    field<xStory>("id", "id", &xStory::id),
    field<xStory>("author", "author", &xStory::author),
    field<xStory>("name", "name", &xStory::name),
    field<xStory>("avatar", "", &xStory::avatar),
    field<xStory>("", "avatar", &xStory::avFile, Omit::WhenUnset),
    field<xStory>("image", "", &xStory::image),
    field<xStory>("", "file", &xStory::file),
    field<xStory>("text", "text", &xStory::text),
    field<xStory>("time", "time", &xStory::time),
    field<xStory>("seen", "seen", &xStory::seen),
    field<xStory>("views", "views", &xStory::views),
    field<xStory>("mine", "mine", &xStory::mine),
    field<xStory>("song", "song", &xStory::song, Omit::WhenUnset),
    field<xStory>("studio", "studio", &xStory::studio, Omit::WhenUnset),
};

xStory xStory::fromJSON(const json& j) {
  xStory s;
  if (j.is_object()) readFields<xStory>(s, j, kStoryFields);
  return s;
}

XmlElement xStory::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeFields<xStory>(*this, e, kStoryFields);
  return e;
}

}  // namespace tl
