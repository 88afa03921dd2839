// A news feed read leniently (libxml2's recovering parser) into the few things a feed reader needs:
// each element's name and its text, nested as the end tags say.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl {

struct FeedElement {
  std::string name;              // as written, prefix included ("atom:title")
  size_t begin = 0, end = 0;     // its text: FeedDocument::text from begin to end
  std::vector<size_t> children;  // indices into FeedDocument::elements, in document order
};

struct FeedDocument {
  std::vector<FeedElement> elements;  // elements[0] is the root
  // The document's character data and CDATA in order, entity references not decoded as written,
  // and one blank for each tag.
  std::string text;

  const FeedElement& root() const { return elements.front(); }
  // The element's text, that of the elements inside it included (markup in a description that
  // was not escaped, such as <p> or a bare <br>, still gives its words); "" for no element.
  std::string_view textOf(const FeedElement* e) const;
  // The first child named name; a prefixed name (atom:title) counts when no plain one exists.
  const FeedElement* child(const FeedElement* parent, std::string_view name) const;
  // Every child whose name, without its prefix, is name.
  std::vector<const FeedElement*> children(const FeedElement* parent, std::string_view name) const;
};

// Reads the body as UTF-8 whatever its declaration says (bytes that are not UTF-8 pass unconverted),
// with no network, no DTD loading and no entity substitution: the five XML entities and character
// references are decoded, any other entity reference stays as written. Markup faults are tolerated:
// an end tag closes the open element of its name and those inside it, an end tag without an open
// element is passed over, an element left open (a bare <br>) ends with its parent. An error when
// the body holds no element or ends inside one. At most maxElements are kept (TooLarge beyond).
Result<FeedDocument> readFeedDocument(std::string_view body, size_t maxElements);

}  // namespace tl
