// Listings of the online dealer as the hub sends them and as dealer.xml shows them.
// Read from the hub's JSON answers and written as XML elements of the documents (see
// hub/record_form.h for the shared rules).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/xml.h"

namespace tl {

// The chosen configuration of one option of a machine.
struct xCfg {
  std::string name;
  int64_t index = 0;
  XmlElement toXML(std::string_view tag = "config") const;
};

struct xListing {
  std::string id, seller, sellerName, sellerFarm, buyerName, title, brand, category, storeKey, modName;
  double hours = 0, damage = 0, wear = 0;
  int64_t price = 0;
  std::string note, location;
  int64_t time = 0;
  std::string state;
  bool mine = false;
  std::vector<std::string> photos;            // photo stems (JSON only)
  std::vector<std::string> files;             // fetched photos, one <photo> child each
  std::vector<xCfg> configs;                  // <config> children, sorted by name
  std::map<std::string, int64_t> configsMap;  // `configs` as the hub sends it

  static xListing fromJSON(const json& j);
  XmlElement toXML(std::string_view tag = "listing") const;
};

}  // namespace tl
