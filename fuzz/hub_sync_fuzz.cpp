// Feeds arbitrary bytes as the hub's sync answer and decodes it the way a sync does: the player,
// the switches, every record list, the messages merged, sorted and shown; then the social
// document is rendered, and it must parse as XML whatever the answer held.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <pugixml.hpp>

#include "core/json.h"
#include "core/xml.h"
#include "hub/message_records.h"
#include "hub/messages.h"
#include "hub/players.h"
#include "hub/posts.h"
#include "hub/profiles.h"
#include "hub/record_form.h"
#include "hub/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = tl::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed || !parsed->is_object()) return 0;
  const tl::json& ans = *parsed;
  tl::XmlElement doc("social");
  doc.attr("server", tl::jstrOr(ans, "server"));
  doc.attr("motd", tl::jstrOr(ans, "motd"));
  doc.attr("aiLeft", tl::jintOr(ans, "aiLeft"));
  doc.attr("unread", tl::jintOr(ans, "unread"));
  tl::xMe me = tl::xMe::fromSync(ans);
  me.setMutedMins(1700000000000);
  doc.add(me.toXML());
  if (auto f = ans.find("features"); f != ans.end()) doc.add(tl::xFeatures::fromJSON(*f).toXML());
  if (auto a = ans.find("about"); a != ans.end()) doc.add(tl::xAbout::fromJSON(*a).toXML());
  for (const char* k : {"pokes", "friends", "incoming", "outgoing"})
    doc.add(tl::recordsToXML(k, tl::recordsFromJSON<tl::xPlayer>(ans, k)));
  doc.add(tl::recordsToXML("pages", tl::recordsFromJSON<tl::xPage>(ans, "pages")));
  doc.add(tl::recordsToXML("notifications", tl::recordsFromJSON<tl::xNotif>(ans, "notifications")));
  doc.add(tl::recordsToXML("stories", tl::recordsFromJSON<tl::xStory>(ans, "stories")));
  doc.add(tl::recordsToXML("groups", tl::recordsFromJSON<tl::xGroup>(ans, "groups")));
  for (const char* k : {"gram", "gramFollowing", "book", "reels"})
    doc.add(tl::recordsToXML(k, tl::recordsFromJSON<tl::xPost>(ans, k)));
  doc.add(tl::recordsToXML("boards", tl::recordsFromJSON<tl::xBoard>(ans, "boards")));
  auto msgs = tl::recordsFromJSON<tl::hubMessage>(ans, "messages");
  tl::sortMessages(msgs);
  std::vector<tl::xMsg> shown;
  for (const auto& m : msgs) shown.push_back(tl::xMsg::fromMessage(m, "me"));
  doc.add(tl::recordsToXML("messages", shown));
  std::string xml = tl::renderXML(doc);
  pugi::xml_document back;
  if (!back.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) __builtin_trap();
  return 0;
}
