#include "social/listings.h"

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // RecordField, field, readFields, writeFields, asInt

// A listing: JSON member, XML attribute (in attribute order), member. Photos, fetched files and
// configurations are lists, read and written beside the fields.
constexpr RecordField<xListing> kListingFields[] = {
    field<xListing>("id", "id", &xListing::id),
    field<xListing>("seller", "seller", &xListing::seller),
    field<xListing>("sellerName", "sellerName", &xListing::sellerName),
    field<xListing>("sellerFarm", "sellerFarm", &xListing::sellerFarm),
    field<xListing>("buyerName", "buyerName", &xListing::buyerName, Omit::WhenUnset),
    field<xListing>("title", "title", &xListing::title),
    field<xListing>("brand", "brand", &xListing::brand),
    field<xListing>("category", "category", &xListing::category),
    field<xListing>("storeKey", "storeKey", &xListing::storeKey),
    field<xListing>("modName", "modName", &xListing::modName),
    field<xListing>("hours", "hours", &xListing::hours),
    field<xListing>("damage", "damage", &xListing::damage),
    field<xListing>("wear", "wear", &xListing::wear),
    field<xListing>("price", "price", &xListing::price),
    field<xListing>("note", "note", &xListing::note),
    field<xListing>("location", "location", &xListing::location),
    field<xListing>("time", "time", &xListing::time),
    field<xListing>("state", "state", &xListing::state),
    field<xListing>("mine", "mine", &xListing::mine),
};

XmlElement xCfg::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("name", name);
  e.attrInt("index", index);
  return e;
}

xListing xListing::fromJSON(const json& j) {
  xListing l;
  if (!j.is_object()) return l;
  readFields<xListing>(l, j, kListingFields);
  if (const json* p = jfind(j, "photos"); p && p->is_array())
    for (const json& s : *p)
      if (s.is_string()) l.photos.push_back(s.get<std::string>());
  // Configurations: option name to index; values that are not numbers are skipped.
  if (const json* m = jfind(j, "configs"); m && m->is_object())
    for (const auto& [name, v] : m->items())
      if (auto i = asInt(v)) l.configsMap[name] = *i;
  return l;
}

XmlElement xListing::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeFields<xListing>(*this, e, kListingFields);
  for (const std::string& f : files) e.add("photo").text = f;
  for (const xCfg& c : configs) e.add(c.toXML());
  return e;
}

}  // namespace tl
