#include "hub/calls.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // RecordField, field, readFields, writeFields

// A call: JSON member, XML attribute (in attribute order), member.
constexpr RecordField<xCall> kCallFields[] = {
    field<xCall>("id", "id", &xCall::id),
    field<xCall>("with", "with", &xCall::with),
    field<xCall>("name", "name", &xCall::name),
    field<xCall>("avatar", "", &xCall::avatar),
    field<xCall>("", "avatar", &xCall::avFile, Omit::WhenUnset),
    field<xCall>("state", "state", &xCall::state),
    field<xCall>("incoming", "incoming", &xCall::incoming),
    field<xCall>("start", "start", &xCall::start),
    field<xCall>("answer", "answer", &xCall::answer),
};

xCall xCall::fromJSON(const json& j) {
  xCall c;
  if (j.is_object()) readFields<xCall>(c, j, kCallFields);
  return c;
}

XmlElement xCall::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeFields<xCall>(*this, e, kCallFields);
  return e;
}

}  // namespace tl
