#include "hub/message_records.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // S, I, F, B, asInt, intIf, floatIf, boolIf

hubMessage hubMessage::fromJSON(const json& j) {
  hubMessage m;
  if (!j.is_object()) return m;
  m.id = S(j, "id");
  m.from = S(j, "from");
  m.to = S(j, "to");
  m.text = S(j, "text");
  m.img = S(j, "img");
  m.time = I(j, "time");
  return m;
}

ojson hubMessage::toJSON() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["from"] = from;
  j["to"] = to;
  j["text"] = text;
  if (!img.empty()) j["img"] = img;
  j["time"] = time;
  return j;
}

xMsg xMsg::fromMessage(const hubMessage& m, std::string_view myID) {
  xMsg x;
  x.id = m.id;
  x.me = m.from == myID;
  x.with = x.me ? m.to : m.from;
  x.text = m.text;
  x.time = m.time;
  return x;
}

XmlElement xMsg::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attr("with", with).attr("me", me).attr("text", text).attrInt("time", time);
  e.attrIf("pic", pic);
  e.attrIf("file", file);
  return e;
}

}  // namespace tl
