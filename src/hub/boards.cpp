#include "hub/boards.h"

#include <utility>

#include "hub/players.h"
#include "hub/record_form.h"

namespace tl {

using namespace rec;  // RecordField, field, readFields, writeFields

// A row: JSON member of the entry, XML attribute (in attribute order), member. The player's
// fields have no JSON name here: they are taken from the entry's nested player.
constexpr RecordField<xRow> kRowFields[] = {
    field<xRow>("rank", "rank", &xRow::rank),
    field<xRow>("", "id", &xRow::id),
    field<xRow>("", "name", &xRow::name),
    field<xRow>("", "farm", &xRow::farm),
    field<xRow>("", "avatar", &xRow::avatar, Omit::WhenUnset),
    field<xRow>("value", "value", &xRow::value),
    field<xRow>("me", "me", &xRow::me),
    field<xRow>("", "online", &xRow::online),
};

xRow xRow::fromJSON(const json& j) {
  xRow row;
  if (!j.is_object()) return row;
  readFields<xRow>(row, j, kRowFields);
  if (const json* p = jfind(j, "player"); p && p->is_object()) {
    xPlayer pl = xPlayer::fromJSON(*p);
    row.id = std::move(pl.id);
    row.name = std::move(pl.name);
    row.farm = std::move(pl.farm);
    row.online = pl.online;
  }
  return row;
}

XmlElement xRow::toXML() const {
  XmlElement e("row");
  writeFields<xRow>(*this, e, kRowFields);
  return e;
}

// A board: JSON member, XML attribute (in attribute order), member; the rows follow as children.
constexpr RecordField<xBoard> kBoardFields[] = {
    field<xBoard>("kind", "kind", &xBoard::kind),
    field<xBoard>("myRank", "myRank", &xBoard::myRank),
    field<xBoard>("total", "total", &xBoard::total),
};

xBoard xBoard::fromJSON(const json& j) {
  xBoard b;
  if (!j.is_object()) return b;
  readFields<xBoard>(b, j, kBoardFields);
  b.rows = recordsFromJSON<xRow>(j, "rows");
  return b;
}

XmlElement xBoard::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  writeFields<xBoard>(*this, e, kBoardFields);
  for (const xRow& r : rows) e.add(r.toXML());
  return e;
}

}  // namespace tl
