#include "hub/message_records.h"

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // RecordField, field, readFields, writeFields, writeJSONFields

// A stored message: JSON member, in the order it is written back. It has no XML form; the mod
// sees it as an xMsg.
constexpr RecordField<hubMessage> kHubMessageFields[] = {
    field<hubMessage>("id", "", &hubMessage::id),
    field<hubMessage>("from", "", &hubMessage::from),
    field<hubMessage>("to", "", &hubMessage::to),
    field<hubMessage>("text", "", &hubMessage::text),
    field<hubMessage>("img", "", &hubMessage::img, Omit::WhenUnset),
    field<hubMessage>("time", "", &hubMessage::time),
};

hubMessage hubMessage::fromJSON(const json& j) {
  hubMessage m;
  if (j.is_object()) readFields<hubMessage>(m, j, kHubMessageFields);
  return m;
}

ojson hubMessage::toJSON() const {
  ojson j = ojson::object();
  writeJSONFields<hubMessage>(*this, j, kHubMessageFields);
  return j;
}

// A message as the mod sees it: XML only, worked out from a stored message (and the picture
// fields from the message's picture).
constexpr RecordField<xMsg> kMsgFields[] = {
    field<xMsg>("", "id", &xMsg::id),
    field<xMsg>("", "with", &xMsg::with),
    field<xMsg>("", "me", &xMsg::me),
    field<xMsg>("", "text", &xMsg::text),
    field<xMsg>("", "time", &xMsg::time),
    field<xMsg>("", "pic", &xMsg::pic, Omit::WhenUnset),
    field<xMsg>("", "file", &xMsg::file, Omit::WhenUnset),
};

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
  writeFields<xMsg>(*this, e, kMsgFields);
  return e;
}

}  // namespace tl
