// Notifications of the hub.
// Read from the hub's JSON answers and written as XML elements of the documents (see
// hub/record_form.h for the shared rules).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/xml.h"

namespace tl {

// One notification.
struct xNotif {
  std::string id, kind, from, name;
  std::string avatar, avFile;
  std::string post, text;
  int64_t time = 0;
  bool read = false;

  static xNotif fromJSON(const json& j);
  XmlElement toXML(std::string_view tag = "n") const;
};

}  // namespace tl
