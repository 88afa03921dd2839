// The social document of one identity (social.xml), built from a resolved sync answer, the shown
// messages and the cached feeds and boards; and the files a document names.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/xml.h"
#include "hub/records.h"
#include "hub/sync_answer.h"

namespace tl {

struct SocialInputs {
  const SyncAnswer& answer;        // pictures already resolved
  const std::vector<xMsg>& msgs;   // the shown messages
  const FeedLists* feeds = nullptr;  // the cached feeds; none: empty lists
  const std::vector<xBoard>& boards;
  int64_t nowMs = 0;     // the document's time, also what mutedMins counts from
  bool pictures = false; // whether pictures are fetched for this identity
};

// The `social` element: its attributes, then every child in the mod's order, each written even
// when empty.
XmlElement socialDocument(const SocialInputs& in);

// Every file a document names inside its folder: the attribute values of the form
// "<sub-folder>/<name>".
std::set<std::string> namedFiles(const XmlElement& doc);

}  // namespace tl
