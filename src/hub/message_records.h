// Direct messages as the hub and the message store hold them, and as the mod sees them.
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

// One direct message as the hub and the message store hold it.
struct hubMessage {
  std::string id, from, to, text;
  std::string img;   // not empty when the message carries a picture
  int64_t time = 0;  // Unix ms

  static hubMessage fromJSON(const json& j);
  // {id, from, to, text, img (left out when empty), time}
  ojson toJSON() const;
};

// A direct message as the mod sees it.
struct xMsg {
  std::string id;
  std::string with;  // the other player's id
  bool me = false;   // sent by this identity
  std::string text;
  int64_t time = 0;
  std::string pic;   // "1" when the message has a picture
  std::string file;  // local picture

  // From a stored message, seen by the identity with hub id myID. The picture fields stay empty.
  static xMsg fromMessage(const hubMessage& m, std::string_view myID);
  XmlElement toXML(std::string_view tag = "msg") const;
};

}  // namespace tl
