#include "hub/players.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // S, I, F, B, asInt, intIf, floatIf, boolIf

// A player: JSON member, XML attribute (in attribute order), member.
constexpr Field<xPlayer> kPlayerFields[] = {
    field<xPlayer>("id", "id", &xPlayer::id),
    field<xPlayer>("name", "name", &xPlayer::name),
    field<xPlayer>("farm", "farm", &xPlayer::farm),
    field<xPlayer>("code", "code", &xPlayer::code, Omit::WhenUnset),
    field<xPlayer>("avatar", "", &xPlayer::avatar),
    field<xPlayer>("", "avatar", &xPlayer::avFile, Omit::WhenUnset),
    field<xPlayer>("money", "money", &xPlayer::money),
    field<xPlayer>("hectares", "hectares", &xPlayer::hectares),
    field<xPlayer>("munchie", "munchie", &xPlayer::munchie),
    field<xPlayer>("map", "map", &xPlayer::map),
    field<xPlayer>("posts", "posts", &xPlayer::posts),
    field<xPlayer>("online", "online", &xPlayer::online),
    field<xPlayer>("ai", "ai", &xPlayer::ai, Omit::WhenUnset),
};

xPlayer xPlayer::fromJSON(const json& j) {
  xPlayer p;
  if (j.is_object()) readFields<xPlayer>(p, j, kPlayerFields);
  return p;
}

void xPlayer::writeAttrs(XmlElement& e) const {
  writeFields<xPlayer>(*this, e, kPlayerFields);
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

// The feature switches: JSON member, XML attribute (in attribute order), member.
constexpr Field<xFeatures> kFeaturesFields[] = {
    field<xFeatures>("gram", "gram", &xFeatures::gram),
    field<xFeatures>("book", "book", &xFeatures::book),
    field<xFeatures>("stories", "stories", &xFeatures::stories),
    field<xFeatures>("messages", "messages", &xFeatures::messages),
    field<xFeatures>("calls", "calls", &xFeatures::calls),
    field<xFeatures>("boards", "boards", &xFeatures::boards),
    field<xFeatures>("games", "games", &xFeatures::games),
    field<xFeatures>("dealer", "dealer", &xFeatures::dealer),
    field<xFeatures>("ai", "ai", &xFeatures::ai),
};

xFeatures xFeatures::fromJSON(const json& j) {
  xFeatures f;
  if (j.is_object()) readFields<xFeatures>(f, j, kFeaturesFields);
  return f;
}

XmlElement xFeatures::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeFields<xFeatures>(*this, e, kFeaturesFields);
  return e;
}

}  // namespace tl
