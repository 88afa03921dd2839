// Feeds arbitrary hub answers to the social record readers and writes the records back out as
// the mod's XML: whatever the shape of the JSON, reading and rendering must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/xml.h"
#include "hub/records.h"

namespace {

// Every record family read from one JSON value.
void readAll(const tl::json& j) {
  tl::XmlElement doc("social");
  doc.add(tl::xMe::fromSync(j).toXML());
  doc.add(tl::xFeatures::fromJSON(j).toXML());
  doc.add(tl::xPlayer::fromJSON(j).toXML());
  doc.add(tl::xPost::fromJSON(j).toXML());
  doc.add(tl::xStory::fromJSON(j).toXML());
  doc.add(tl::xNotif::fromJSON(j).toXML());
  doc.add(tl::xAbout::fromJSON(j).toXML());
  doc.add(tl::xGroup::fromJSON(j).toXML());
  doc.add(tl::xPage::fromJSON(j).toXML());
  doc.add(tl::xBoard::fromJSON(j).toXML());
  doc.add(tl::xCall::fromJSON(j).toXML());
  doc.add(tl::xMsg::fromMessage(tl::hubMessage::fromJSON(j), "me").toXML());
  (void)tl::dumpJSON(tl::hubMessage::fromJSON(j).toJSON());
  doc.add(tl::recordsToXML("games", tl::xGame::listFromJSON(j)));
  doc.add(tl::recordsToXML("feed", tl::recordsFromJSON<tl::xPost>(j, "gram")));
  doc.add(tl::recordsToXML("boards", tl::recordsFromJSON<tl::xBoard>(j, "boards")));
  (void)tl::renderXML(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = tl::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  readAll(*j);
  if (j->is_array())
    for (const tl::json& e : *j) readAll(e);
  return 0;
}
