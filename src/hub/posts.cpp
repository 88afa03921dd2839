#include "hub/posts.h"

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // RecordField, field, readFields, writeFields, asInt

// A reaction count: XML only, built from the post's reaction map.
constexpr RecordField<xReact> kReactFields[] = {
    field<xReact>("", "k", &xReact::k),
    field<xReact>("", "n", &xReact::n),
};

XmlElement xReact::toXML() const {
  XmlElement e("react");
  writeFields<xReact>(*this, e, kReactFields);
  return e;
}

// A tagged player: JSON member, XML attribute (in attribute order), member.
constexpr RecordField<xTag> kTagFields[] = {
    field<xTag>("id", "id", &xTag::id),
    field<xTag>("name", "name", &xTag::name),
};

xTag xTag::fromJSON(const json& j) {
  xTag t;
  if (j.is_object()) readFields<xTag>(t, j, kTagFields);
  return t;
}

XmlElement xTag::toXML() const {
  XmlElement e("tag");
  writeFields<xTag>(*this, e, kTagFields);
  return e;
}

// A comment: JSON member, XML attribute (in attribute order), member.
constexpr RecordField<xComment> kCommentFields[] = {
    field<xComment>("id", "id", &xComment::id),
    field<xComment>("author", "author", &xComment::author),
    field<xComment>("name", "name", &xComment::name),
    field<xComment>("text", "text", &xComment::text),
    field<xComment>("time", "time", &xComment::time),
    field<xComment>("mine", "mine", &xComment::mine),
};

xComment xComment::fromJSON(const json& j) {
  xComment c;
  if (j.is_object()) readFields<xComment>(c, j, kCommentFields);
  return c;
}

XmlElement xComment::toXML() const {
  XmlElement e("comment");
  writeFields<xComment>(*this, e, kCommentFields);
  return e;
}

// A photo or video: JSON member, XML attribute (in attribute order), member. The stem is only
// read (the picture fetcher uses it); the still and video files are only written.
constexpr RecordField<xMedia> kMediaFields[] = {
    field<xMedia>("kind", "kind", &xMedia::kind),
    field<xMedia>("stem", "", &xMedia::stem),
    field<xMedia>("", "file", &xMedia::file),
    field<xMedia>("", "video", &xMedia::video, Omit::WhenUnset),
    field<xMedia>("w", "w", &xMedia::w),
    field<xMedia>("h", "h", &xMedia::h),
    field<xMedia>("dur", "dur", &xMedia::dur, Omit::WhenUnset),
    field<xMedia>("ready", "ready", &xMedia::ready),
};

xMedia xMedia::fromJSON(const json& j) {
  xMedia m;
  if (j.is_object()) readFields<xMedia>(m, j, kMediaFields);
  return m;
}

XmlElement xMedia::toXML() const {
  XmlElement e("m");
  writeFields<xMedia>(*this, e, kMediaFields);
  return e;
}

// A post's plain members: JSON member, XML attribute (in attribute order), member. The image
// stem is both read and written (the mod uses it as the picture's key). The reaction map,
// comments, the shared post, media and tags are read and written beside the list.
constexpr RecordField<xPost> kPostFields[] = {
    field<xPost>("id", "id", &xPost::id),
    field<xPost>("kind", "kind", &xPost::kind),
    field<xPost>("author", "author", &xPost::author),
    field<xPost>("name", "name", &xPost::name),
    field<xPost>("farm", "farm", &xPost::farm),
    field<xPost>("avatar", "", &xPost::avatar),
    field<xPost>("", "avatar", &xPost::avFile, Omit::WhenUnset),
    field<xPost>("caption", "caption", &xPost::caption),
    field<xPost>("image", "image", &xPost::image),
    field<xPost>("", "file", &xPost::file),
    field<xPost>("time", "time", &xPost::time),
    field<xPost>("likes", "likes", &xPost::likes),
    field<xPost>("liked", "liked", &xPost::liked),
    field<xPost>("myReact", "myReact", &xPost::myReact, Omit::WhenUnset),
    field<xPost>("audience", "audience", &xPost::audience, Omit::WhenUnset),
    field<xPost>("mine", "mine", &xPost::mine),
    field<xPost>("pending", "pending", &xPost::pending, Omit::WhenUnset),
    field<xPost>("game", "game", &xPost::game, Omit::WhenUnset),
    field<xPost>("gameName", "gameName", &xPost::gameName, Omit::WhenUnset),
    field<xPost>("group", "group", &xPost::group, Omit::WhenUnset),
    field<xPost>("groupName", "groupName", &xPost::groupName, Omit::WhenUnset),
    field<xPost>("page", "page", &xPost::page, Omit::WhenUnset),
    field<xPost>("pageName", "pageName", &xPost::pageName, Omit::WhenUnset),
    field<xPost>("pageAvatar", "", &xPost::pageAv),
    field<xPost>("", "pageAvatar", &xPost::pageAvF, Omit::WhenUnset),
    field<xPost>("credit", "credit", &xPost::credit, Omit::WhenUnset),
    field<xPost>("creditUrl", "creditUrl", &xPost::creditURL, Omit::WhenUnset),
    field<xPost>("clip", "clip", &xPost::clip, Omit::WhenUnset),
    field<xPost>("reel", "reel", &xPost::reel, Omit::WhenUnset),
    field<xPost>("feeling", "feeling", &xPost::feeling, Omit::WhenUnset),
    field<xPost>("place", "place", &xPost::place, Omit::WhenUnset),
};

xPost xPost::fromJSON(const json& j) { return fromJSONDepth(j, 0); }

xPost xPost::fromJSONDepth(const json& j, int depth) {
  xPost p;
  if (!j.is_object()) return p;
  readFields<xPost>(p, j, kPostFields);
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
  p.tags = recordsFromJSON<xTag>(j, "tags");
  return p;
}

void xPost::sortReacts() {
  // std::map keeps its keys in byte order already.
  reacts.clear();
  reacts.reserve(reactions.size());
  for (const auto& [k, n] : reactions) reacts.push_back({k, n});
}

// The attributes, then the children in a fixed order: reactions, comments, the shared post,
// media, tags.
XmlElement xPost::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeFields<xPost>(*this, e, kPostFields);
  for (const xReact& r : reacts) e.add(r.toXML());
  for (const xComment& c : comments) e.add(c.toXML());
  if (!shared.empty()) e.add(shared.front().toXML("shared"));
  for (const xMedia& m : media) e.add(m.toXML());
  for (const xTag& t : tags) e.add(t.toXML());
  return e;
}

// ---- stories ----

// A story: JSON member, XML attribute (in attribute order), member.
constexpr RecordField<xStory> kStoryFields[] = {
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
