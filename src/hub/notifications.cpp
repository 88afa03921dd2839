#include "hub/notifications.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "hub/record_form.h"

namespace tl {

using namespace rec;  // S, I, F, B, asInt, intIf, floatIf, boolIf

xNotif xNotif::fromJSON(const json& j) {
  xNotif n;
  if (!j.is_object()) return n;
  n.id = S(j, "id");
  n.kind = S(j, "kind");
  n.from = S(j, "from");
  n.name = S(j, "name");
  n.avatar = S(j, "avatar");
  n.post = S(j, "post");
  n.text = S(j, "text");
  n.time = I(j, "time");
  n.read = B(j, "read");
  return n;
}

XmlElement xNotif::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("id", id).attr("kind", kind).attr("from", from).attr("name", name);
  e.attrIf("avatar", avFile);
  e.attrIf("post", post);
  e.attrIf("text", text);
  e.attrInt("time", time).attr("read", read);
  return e;
}

}  // namespace tl
