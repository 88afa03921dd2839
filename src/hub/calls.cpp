#include "hub/calls.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // S, I, F, B, asInt, intIf, floatIf, boolIf

xCall xCall::fromJSON(const json& j) {
  xCall c;
  if (!j.is_object()) return c;
  c.id = S(j, "id");
  c.with = S(j, "with");
  c.name = S(j, "name");
  c.avatar = S(j, "avatar");
  c.state = S(j, "state");
  c.incoming = B(j, "incoming");
  c.start = I(j, "start");
  c.answer = I(j, "answer");
  return c;
}

XmlElement xCall::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attr("with", with).attr("name", name);
  e.attrIf("avatar", avFile);
  e.attr("state", state).attr("incoming", incoming).attrInt("start", start).attrInt("answer", answer);
  return e;
}

}  // namespace tl
