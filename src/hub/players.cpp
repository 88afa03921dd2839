#include "hub/players.h"

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // RecordField, field, readFields, writeFields

// A player: JSON member, XML attribute (in attribute order), member.
constexpr RecordField<xPlayer> kPlayerFields[] = {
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

// The account details of the sync answer, written after the player's attributes: top-level
// JSON member, XML attribute (in attribute order), member. mutedMins is worked out from
// mutedUntil and the clock, so it is only written; the cover stem is only read.
constexpr RecordField<xMe> kMeFields[] = {
    field<xMe>("mod", "mod", &xMe::mod, Omit::WhenUnset),
    field<xMe>("mutedUntil", "mutedUntil", &xMe::mutedUntil, Omit::WhenUnset),
    field<xMe>("", "mutedMins", &xMe::mutedMins, Omit::WhenUnset),
    field<xMe>("bio", "bio", &xMe::bio),
    field<xMe>("cover", "", &xMe::cover),
    field<xMe>("", "cover", &xMe::coverFile, Omit::WhenUnset),
    field<xMe>("followers", "followers", &xMe::followers),
    field<xMe>("following", "following", &xMe::following),
};

xMe xMe::fromSync(const json& resp) {
  xMe m;
  if (!resp.is_object()) return m;
  if (const json* p = jfind(resp, "me")) m.player = xPlayer::fromJSON(*p);
  readFields<xMe>(m, resp, kMeFields);
  return m;
}

void xMe::setMutedMins(int64_t nowMs) {
  mutedMins = mutedUntil > nowMs ? (mutedUntil - nowMs) / 60000 + 1 : 0;
}

XmlElement xMe::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  player.writeAttrs(e);
  writeFields<xMe>(*this, e, kMeFields);
  return e;
}

// The feature switches: JSON member, XML attribute (in attribute order), member.
constexpr RecordField<xFeatures> kFeaturesFields[] = {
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
