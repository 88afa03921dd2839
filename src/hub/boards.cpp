#include "hub/boards.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "hub/players.h"
#include "hub/record_form.h"

namespace tl {

using namespace rec;  // S, I, F, B, asInt, intIf, floatIf, boolIf

XmlElement xRow::toXML() const {
  XmlElement e("row");
  e.attrInt("rank", rank).attr("id", id).attr("name", name).attr("farm", farm);
  e.attrIf("avatar", avatar);
  e.attr("value", value).attr("me", me).attr("online", online);
  return e;
}

xBoard xBoard::fromJSON(const json& j) {
  xBoard b;
  if (!j.is_object()) return b;
  b.kind = S(j, "kind");
  b.myRank = I(j, "myRank");
  b.total = I(j, "total");
  if (const json* rows = jfind(j, "rows"); rows && rows->is_array()) {
    for (const json& r : *rows) {
      if (!r.is_object()) continue;
      xRow row;
      row.rank = I(r, "rank");
      row.value = F(r, "value");
      row.me = B(r, "me");
      if (const json* p = jfind(r, "player"); p && p->is_object()) {
        xPlayer pl = xPlayer::fromJSON(*p);
        row.id = pl.id;
        row.name = pl.name;
        row.farm = pl.farm;
        row.online = pl.online;
      }
      b.rows.push_back(std::move(row));
    }
  }
  return b;
}

XmlElement xBoard::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  e.attr("kind", kind).attrInt("myRank", myRank).attrInt("total", total);
  for (const xRow& r : rows) e.add(r.toXML());
  return e;
}

}  // namespace tl
