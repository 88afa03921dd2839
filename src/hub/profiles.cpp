#include "hub/profiles.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // S, I, F, B, asInt, intIf, floatIf, boolIf

xAbout xAbout::fromJSON(const json& j) {
  xAbout a;
  if (!j.is_object()) return a;
  a.rel = S(j, "rel");
  a.relWith = S(j, "relWith");
  a.relWithName = S(j, "relWithName");
  a.age = I(j, "age");
  a.location = S(j, "location");
  a.hometown = S(j, "hometown");
  a.work = S(j, "work");
  a.song = S(j, "song");
  if (const json* t = jfind(j, "traits"); t && t->is_array())
    for (const json& v : *t)
      if (v.is_string()) a.traits.push_back(v.get<std::string>());
  return a;
}

XmlElement xAbout::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attrIf("rel", rel);
  e.attrIf("relWith", relWith);
  e.attrIf("relWithName", relWithName);
  intIf(e, "age", age);
  e.attrIf("location", location);
  e.attrIf("hometown", hometown);
  e.attrIf("work", work);
  e.attrIf("song", song);
  for (const std::string& t : traits) e.add("trait").text = t;
  return e;
}

xGroup xGroup::fromJSON(const json& j) {
  xGroup g;
  if (!j.is_object()) return g;
  g.id = S(j, "id");
  g.name = S(j, "name");
  g.about = S(j, "about");
  g.cover = S(j, "cover");
  g.isPrivate = B(j, "private");
  g.members = I(j, "members");
  g.posts = I(j, "posts");
  g.member = B(j, "member");
  g.admin = B(j, "admin");
  g.owner = B(j, "owner");
  g.requested = B(j, "requested");
  g.requests = I(j, "requests");
  g.ownerName = S(j, "ownerName");
  g.last = I(j, "last");
  return g;
}

void xGroup::writeAttrs(XmlElement& e) const {
  e.attr("id", id).attr("name", name).attr("about", about);
  e.attrIf("cover", coverFile);
  e.attr("private", isPrivate).attrInt("members", members).attrInt("posts", posts);
  e.attr("member", member).attr("admin", admin).attr("owner", owner).attr("requested", requested);
  e.attrInt("requests", requests).attr("ownerName", ownerName).attrInt("last", last);
}

XmlElement xGroup::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeAttrs(e);
  return e;
}

xPage xPage::fromJSON(const json& j) {
  xPage p;
  if (!j.is_object()) return p;
  p.id = S(j, "id");
  p.name = S(j, "name");
  p.category = S(j, "category");
  p.about = S(j, "about");
  p.avatar = S(j, "avatar");
  p.cover = S(j, "cover");
  p.followers = I(j, "followers");
  p.following = B(j, "following");
  p.admin = B(j, "admin");
  p.owner = B(j, "owner");
  p.ownerName = S(j, "ownerName");
  p.posts = I(j, "posts");
  return p;
}

void xPage::writeAttrs(XmlElement& e) const {
  e.attr("id", id).attr("name", name).attr("category", category).attr("about", about);
  e.attrIf("avatar", avFile);
  e.attrIf("cover", coverFile);
  e.attrInt("followers", followers).attr("following", following).attr("admin", admin).attr("owner", owner);
  e.attr("ownerName", ownerName).attrInt("posts", posts);
}

XmlElement xPage::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeAttrs(e);
  return e;
}

XmlElement xMember::toXML(std::string_view tag) const {
  XmlElement e = player.toXML(tag);
  boolIf(e, "admin", admin);
  return e;
}

std::vector<xGame> xGame::listFromJSON(const json& games) {
  std::vector<xGame> out;
  if (!games.is_object()) return out;
  for (const auto& [k, v] : games.items()) {
    if (auto n = asInt(v)) out.push_back({k, *n});
  }
  std::sort(out.begin(), out.end(), [](const xGame& a, const xGame& b) { return a.id < b.id; });
  return out;
}

XmlElement xGame::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attrInt("score", score);
  return e;
}

}  // namespace tl
