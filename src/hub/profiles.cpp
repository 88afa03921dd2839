/*
 * Turns the hub's JSON for profiles into records and the records into XML elements, with one
 * constexpr field table per record deciding which members are read, which are written and in what
 * attribute order. Reading fills only the picture stems (cover, avatar); the matching local files
 * (coverFile, avFile) have to be set between reading and writing, or their attributes are left
 * out. Group members and game scores have write-only tables: a member is assembled by its caller,
 * while scores come from a map that is walked by hand.
 */
#include "hub/profiles.h"

#include <algorithm>

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // RecordField, field, readFields, writeFields, asInt

// The about section: JSON member, XML attribute (in attribute order), member; every attribute is
// left out when unset. The traits follow as <trait> children.
constexpr RecordField<xAbout> kAboutFields[] = {
    field<xAbout>("rel", "rel", &xAbout::rel, Omit::WhenUnset),
    field<xAbout>("relWith", "relWith", &xAbout::relWith, Omit::WhenUnset),
    field<xAbout>("relWithName", "relWithName", &xAbout::relWithName, Omit::WhenUnset),
    field<xAbout>("age", "age", &xAbout::age, Omit::WhenUnset),
    field<xAbout>("location", "location", &xAbout::location, Omit::WhenUnset),
    field<xAbout>("hometown", "hometown", &xAbout::hometown, Omit::WhenUnset),
    field<xAbout>("work", "work", &xAbout::work, Omit::WhenUnset),
    field<xAbout>("song", "song", &xAbout::song, Omit::WhenUnset),
};

// Anything but a JSON object gives a default record: empty texts, age 0 and no traits. Traits are
// a list, which the field table cannot describe, so they are read separately and keep their JSON
// order.
xAbout xAbout::fromJSON(const json& j) {
  xAbout a;
  if (!j.is_object()) return a;
  readFields<xAbout>(a, j, kAboutFields);
  // Traits are texts; anything else in the list is skipped.
  if (const json* t = jfind(j, "traits"); t && t->is_array())
    for (const json& v : *t)
      if (v.is_string()) a.traits.push_back(v.get<std::string>());
  return a;
}

XmlElement xAbout::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeFields<xAbout>(*this, e, kAboutFields);
  // One child per trait, repeats and empty texts included. A record with nothing set therefore
  // still yields an element, only without attributes or children.
  for (const std::string& t : traits) e.add("trait").text = t;
  return e;
}

// A group: JSON member, XML attribute (in attribute order), member.
constexpr RecordField<xGroup> kGroupFields[] = {
    field<xGroup>("id", "id", &xGroup::id),
    field<xGroup>("name", "name", &xGroup::name),
    field<xGroup>("about", "about", &xGroup::about),
    field<xGroup>("cover", "", &xGroup::cover),
    field<xGroup>("", "cover", &xGroup::coverFile, Omit::WhenUnset),
    field<xGroup>("private", "private", &xGroup::isPrivate),
    field<xGroup>("members", "members", &xGroup::members),
    field<xGroup>("posts", "posts", &xGroup::posts),
    field<xGroup>("member", "member", &xGroup::member),
    field<xGroup>("admin", "admin", &xGroup::admin),
    field<xGroup>("owner", "owner", &xGroup::owner),
    field<xGroup>("requested", "requested", &xGroup::requested),
    field<xGroup>("requests", "requests", &xGroup::requests),
    field<xGroup>("ownerName", "ownerName", &xGroup::ownerName),
    field<xGroup>("last", "last", &xGroup::last),
};

// The result's coverFile is still empty here, since its table entry has no JSON name.
xGroup xGroup::fromJSON(const json& j) {
  xGroup g;
  if (j.is_object()) readFields<xGroup>(g, j, kGroupFields);
  return g;
}

// Adds to an element the caller owns. False flags and zero counts are written too; only an empty
// coverFile drops its attribute, and the stem in cover is not written at all.
void xGroup::writeAttrs(XmlElement& e) const {
  writeFields<xGroup>(*this, e, kGroupFields);
}

XmlElement xGroup::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeAttrs(e);
  return e;
}

// A page: JSON member, XML attribute (in attribute order), member.
constexpr RecordField<xPage> kPageFields[] = {
    field<xPage>("id", "id", &xPage::id),
    field<xPage>("name", "name", &xPage::name),
    field<xPage>("category", "category", &xPage::category),
    field<xPage>("about", "about", &xPage::about),
    field<xPage>("avatar", "", &xPage::avatar),
    field<xPage>("", "avatar", &xPage::avFile, Omit::WhenUnset),
    field<xPage>("cover", "", &xPage::cover),
    field<xPage>("", "cover", &xPage::coverFile, Omit::WhenUnset),
    field<xPage>("followers", "followers", &xPage::followers),
    field<xPage>("following", "following", &xPage::following),
    field<xPage>("admin", "admin", &xPage::admin),
    field<xPage>("owner", "owner", &xPage::owner),
    field<xPage>("ownerName", "ownerName", &xPage::ownerName),
    field<xPage>("posts", "posts", &xPage::posts),
};

// As with groups, a non-object gives a default page, and both avFile and coverFile stay empty
// after reading.
xPage xPage::fromJSON(const json& j) {
  xPage p;
  if (j.is_object()) readFields<xPage>(p, j, kPageFields);
  return p;
}

void xPage::writeAttrs(XmlElement& e) const {
  writeFields<xPage>(*this, e, kPageFields);
}

// Goes through writeAttrs, so a page has the same attributes in the same order whether it gets its
// own element or is written onto another.
XmlElement xPage::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeAttrs(e);
  return e;
}

// A group member: the player's attributes, then these.
constexpr RecordField<xMember> kMemberFields[] = {
    field<xMember>("", "admin", &xMember::admin, Omit::WhenUnset),
};

// The player creates the element under the given tag and writes its attributes first; admin is
// then appended to that same element, and only when true.
XmlElement xMember::toXML(std::string_view tag) const {
  XmlElement e = player.toXML(tag);
  writeFields<xMember>(*this, e, kMemberFields);
  return e;
}

// A game score: XML only, built from the profile's map of game id to score.
constexpr RecordField<xGame> kGameFields[] = {
    field<xGame>("", "id", &xGame::id),
    field<xGame>("", "score", &xGame::score),
};

// Expects the id-to-score map itself, not the profile around it; a null or any other non-object
// gives an empty list.
std::vector<xGame> xGame::listFromJSON(const json& games) {
  std::vector<xGame> out;
  if (!games.is_object()) return out;
  for (const auto& [k, v] : games.items()) {
    // Entries whose value is not a number are skipped rather than counted as 0. Fractions are
    // dropped: {"a": 12.9, "b": "7"} gives only a with 12.
    if (auto n = asInt(v)) out.push_back({k, *n});
  }
  // Orders ids by byte value, so "Zoo" comes before "ant", and the output does not depend on the
  // order in which the JSON was walked.
  std::sort(out.begin(), out.end(), [](const xGame& a, const xGame& b) { return a.id < b.id; });
  return out;
}

// Both attributes are written even for a score of 0, so a game with no points still shows up.
XmlElement xGame::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeFields<xGame>(*this, e, kGameFields);
  return e;
}

}  // namespace tl
