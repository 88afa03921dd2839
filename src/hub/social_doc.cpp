/*
 * Builds a player's social document as an XML tree and lists the files such a tree names. The
 * builder leaves its inputs unchanged: it writes the attributes, then adds one child per section.
 * The listing walks a finished tree and goes by the form of the attribute values, not by their
 * names.
 */
#include "hub/social_doc.h"

namespace tl {

namespace {

const std::vector<xPost> kNoPosts;

// A relative file in one sub-folder: "<sub>/<name>", neither part empty, no further separator.
bool isFolderFile(std::string_view v) {
  // "pics/a.png" passes; "a.png", "/a.png", "pics/" and "pics/x/a.png" do not.
  auto slash = v.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < v.size() &&
         v.find_first_of("/\\", slash + 1) == std::string_view::npos && v.find('\\') == std::string_view::npos;
}

// Visits the whole tree but tests attribute values only, so element text, such as a trait, is not
// looked at.
void collectFiles(const XmlElement& e, std::set<std::string>& out) {
  for (const auto& [k, v] : e.attrs)
    if (isFolderFile(v)) out.insert(v);
  for (const auto& c : e.children) collectFiles(c, out);
}

}  // namespace

XmlElement socialDocument(const SocialInputs& in) {
  const SyncAnswer& a = in.answer;
  XmlElement doc("social");
  doc.attr("time", in.nowMs);
  doc.attr("server", a.server);
  doc.attr("motd", a.motd);
  doc.attr("aiLeft", a.aiLeft);
  doc.attr("unread", a.unread);
  doc.attr("pictures", in.pictures);

  // A copy, because the answer is const and mutedMins must be worked out from nowMs before the
  // element is written.
  xMe me = a.me;
  me.setMutedMins(in.nowMs);
  doc.add(me.toXML("me"));
  doc.add(a.features.toXML("features"));
  doc.add(recordsToXML("friends", a.friends));
  doc.add(recordsToXML("incoming", a.incoming));
  doc.add(recordsToXML("outgoing", a.outgoing));
  doc.add(recordsToXML("messages", in.msgs));
  doc.add(recordsToXML("feed", in.feeds ? in.feeds->gram : kNoPosts));
  doc.add(recordsToXML("following", in.feeds ? in.feeds->following : kNoPosts));
  doc.add(recordsToXML("book", in.feeds ? in.feeds->book : kNoPosts));
  doc.add(recordsToXML("reels", in.feeds ? in.feeds->reels : kNoPosts));
  doc.add(recordsToXML("stories", a.stories));
  doc.add(recordsToXML("notifs", a.notifications));
  doc.add(recordsToXML("boards", in.boards));
  doc.add(a.about.toXML("about"));
  doc.add(recordsToXML("groups", a.groups));
  doc.add(recordsToXML("pages", a.pages));
  doc.add(recordsToXML("pokes", a.pokes));
  return doc;
}

std::set<std::string> namedFiles(const XmlElement& doc) {
  std::set<std::string> out;
  collectFiles(doc, out);
  return out;
}

}  // namespace tl
