#include "hub/players.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // S, I, F, B, asInt, intIf, floatIf, boolIf

xPlayer xPlayer::fromJSON(const json& j) {
  xPlayer p;
  if (!j.is_object()) return p;
  p.id = S(j, "id");
  p.name = S(j, "name");
  p.farm = S(j, "farm");
  p.code = S(j, "code");
  p.avatar = S(j, "avatar");
  p.money = F(j, "money");
  p.hectares = F(j, "hectares");
  p.munchie = I(j, "munchie");
  p.map = S(j, "map");
  p.posts = I(j, "posts");
  p.online = B(j, "online");
  p.ai = B(j, "ai");
  return p;
}

void xPlayer::writeAttrs(XmlElement& e) const {
  e.attr("id", id).attr("name", name).attr("farm", farm);
  e.attrIf("code", code);
  e.attrIf("avatar", avFile);
  e.attr("money", money).attr("hectares", hectares).attrInt("munchie", munchie);
  e.attr("map", map).attrInt("posts", posts).attr("online", online);
  boolIf(e, "ai", ai);
}

XmlElement xPlayer::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeAttrs(e);
  return e;
}

xMe xMe::fromSync(const json& resp) {
  xMe m;
  if (!resp.is_object()) return m;
  if (const json* p = jfind(resp, "me")) m.player = xPlayer::fromJSON(*p);
  m.mod = S(resp, "mod");
  m.mutedUntil = I(resp, "mutedUntil");
  m.bio = S(resp, "bio");
  m.cover = S(resp, "cover");
  m.followers = I(resp, "followers");
  m.following = I(resp, "following");
  return m;
}

void xMe::setMutedMins(int64_t nowMs) {
  mutedMins = mutedUntil > nowMs ? (mutedUntil - nowMs) / 60000 + 1 : 0;
}

XmlElement xMe::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  player.writeAttrs(e);
  e.attrIf("mod", mod);
  intIf(e, "mutedUntil", mutedUntil);
  intIf(e, "mutedMins", mutedMins);
  e.attr("bio", bio);
  e.attrIf("cover", coverFile);
  e.attrInt("followers", followers).attrInt("following", following);
  return e;
}

xFeatures xFeatures::fromJSON(const json& j) {
  xFeatures f;
  if (!j.is_object()) return f;
  f.gram = B(j, "gram");
  f.book = B(j, "book");
  f.stories = B(j, "stories");
  f.messages = B(j, "messages");
  f.calls = B(j, "calls");
  f.boards = B(j, "boards");
  f.games = B(j, "games");
  f.dealer = B(j, "dealer");
  f.ai = B(j, "ai");
  return f;
}

XmlElement xFeatures::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("gram", gram).attr("book", book).attr("stories", stories).attr("messages", messages);
  e.attr("calls", calls).attr("boards", boards).attr("games", games).attr("dealer", dealer).attr("ai", ai);
  return e;
}

}  // namespace tl
