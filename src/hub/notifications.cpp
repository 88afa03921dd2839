#include "hub/notifications.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // RecordField, field, readFields, writeFields

// A notification: JSON member, XML attribute (in attribute order), member.
constexpr RecordField<xNotif> kNotifFields[] = {
    field<xNotif>("id", "id", &xNotif::id),
    field<xNotif>("kind", "kind", &xNotif::kind),
    field<xNotif>("from", "from", &xNotif::from),
    field<xNotif>("name", "name", &xNotif::name),
    field<xNotif>("avatar", "", &xNotif::avatar),
    field<xNotif>("", "avatar", &xNotif::avFile, Omit::WhenUnset),
    field<xNotif>("post", "post", &xNotif::post, Omit::WhenUnset),
    field<xNotif>("text", "text", &xNotif::text, Omit::WhenUnset),
    field<xNotif>("time", "time", &xNotif::time),
    field<xNotif>("read", "read", &xNotif::read),
};

xNotif xNotif::fromJSON(const json& j) {
  xNotif n;
  if (j.is_object()) readFields<xNotif>(n, j, kNotifFields);
  return n;
}

XmlElement xNotif::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeFields<xNotif>(*this, e, kNotifFields);
  return e;
}

}  // namespace tl
