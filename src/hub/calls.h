// Voice calls.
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

// One voice call.
struct xCall {
  std::string id, with, name;
  std::string avatar, avFile;
  std::string state;
  bool incoming = false;
  int64_t start = 0, answer = 0;

  static xCall fromJSON(const json& j);
  XmlElement toXML(std::string_view tag = "call") const;
};

}  // namespace tl
