#include "live/feed_document.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "core/text.h"

namespace tl {

namespace {

// What libxml2 reads feeds with: recovering from markup faults, never reaching the network, and with
// neither DTD loading, DTD attribute defaults nor entity substitution. The declared encoding is
// ignored (the input is read as UTF-8). OLDSAX: the five XML entities too are asked of getEntity
// (see onGetEntity).
constexpr int kParseOptions = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                              XML_PARSE_IGNORE_ENC | XML_PARSE_OLDSAX;

std::string qualified(const xmlChar* localname, const xmlChar* prefix) {
  std::string n;
  if (prefix) (n += reinterpret_cast<const char*>(prefix)) += ':';
  n += reinterpret_cast<const char*>(localname);
  return n;
}

// Builds the element tree from the parser's events. libxml2's own recovery ends the innermost open
// element at any end tag, whatever its name, which after one bare <br> shifts every later element
// one level down; here each end tag closes the open element of its own name instead.
struct Builder {
  xmlParserCtxtPtr ctxt = nullptr;
  size_t maxElements = 0;
  FeedDocument doc;
  std::vector<size_t> open;          // the open elements, outermost first
  bool rootSeen = false;
  bool tooLarge = false;
  std::optional<std::string> endName;  // the name an end tag was written with, when it differs
  bool inBrokenTag = false;            // the parser gave up on a start tag; its rest came as text
  std::optional<std::string> noElement;  // the parser's word for a body without any element
  std::optional<std::string> unfinished; // the parser's word for a body that ends inside an element

  void append(std::string_view s) {
    if (inBrokenTag) {
      // The rest of a start tag the parser could not read (<a href=x.html>): markup, not text.
      auto gt = s.find('>');
      if (gt == std::string_view::npos) return;
      s.remove_prefix(gt + 1);
      inBrokenTag = false;
    }
    if (!open.empty()) doc.text += s;
  }

  void start(std::string name) {
    inBrokenTag = false;
    if (tooLarge) return;
    // A second root element: the document ended with the first one.
    if (open.empty() && rootSeen) return;
    if (doc.elements.size() >= maxElements) {
      tooLarge = true;
      xmlStopParser(ctxt);
      return;
    }
    size_t index = doc.elements.size();
    if (!open.empty()) doc.text += ' ';
    doc.elements.push_back(FeedElement{std::move(name), doc.text.size(), doc.text.size(), {}});
    if (!open.empty()) doc.elements[open.back()].children.push_back(index);
    open.push_back(index);
    rootSeen = true;
  }

  void end(const std::string& name) {
    inBrokenTag = false;
    for (size_t i = open.size(); i-- > 0;)
      if (doc.elements[open[i]].name == name) {
        for (size_t k = i; k < open.size(); ++k) doc.elements[open[k]].end = doc.text.size();
        open.resize(i);
        if (!open.empty()) doc.text += ' ';
        return;
      }
    // No open element of that name: a stray end tag, passed over.
  }

  // The parser reports each fault before it acts on it.
  void error(const xmlError& e) {
    const bool inText = ctxt->instate == XML_PARSER_CONTENT;
    switch (e.code) {
      case XML_ERR_TAG_NAME_MISMATCH:
        // The parser ends its innermost element next; str2 is the name the end tag was written with.
        if (e.str2) endName = e.str2;
        break;
      case XML_ERR_UNDECLARED_ENTITY:
        // An entity the document does not declare (&nbsp;) stays as written.
        if (inText && e.str1) append(std::string("&") + reinterpret_cast<const char*>(e.str1) + ";");
        break;
      case XML_ERR_NAME_REQUIRED:
      case XML_ERR_ENTITYREF_SEMICOL_MISSING:
        // A bare "&" ("Q&A", "& more"): the parser has read the ampersand and any name after it,
        // and dropped them; they are text.
        if (inText) append(consumedSinceAmpersand());
        break;
      case XML_ERR_GT_REQUIRED:
        // str1 names the element of a start tag (an unquoted attribute value stops it); an end tag's
        // fault ("</rss" without ">") has none.
        if (e.str1) inBrokenTag = true;
        break;
      case XML_ERR_DOCUMENT_EMPTY:
        if (!noElement) noElement = e.message ? trimSpace(e.message) : "no document element";
        break;
      case XML_ERR_TAG_NOT_FINISHED:
        // Said at the end of the input while the parser's own count of open elements, which its
        // recovery can leave higher than the tree's, is above zero: the tree decides.
        if (!unfinished) unfinished = e.message ? trimSpace(e.message) : "the document ends inside an element";
        break;
      default:
        break;
    }
  }

  // The input from the last '&' before the parser's position up to that position.
  std::string consumedSinceAmpersand() const {
    const xmlParserInputPtr in = ctxt->input;
    if (!in || !in->cur || !in->base) return "&";
    const xmlChar* p = in->cur;
    // An entity name is short; look back no further than a name could reach.
    const xmlChar* stop = in->cur - std::min<ptrdiff_t>(in->cur - in->base, 256);
    while (p > stop && *(p - 1) != '&') --p;
    if (p == stop || *(p - 1) != '&') return "&";
    return std::string(reinterpret_cast<const char*>(p - 1), size_t(in->cur - (p - 1)));
  }
};

Builder& builder(void* ctx) { return *static_cast<Builder*>(ctx); }

void onStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*, int, const xmlChar**, int,
             int, const xmlChar**) {
  builder(ctx).start(qualified(localname, prefix));
}

void onEnd(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*) {
  Builder& b = builder(ctx);
  std::string name = b.endName ? std::move(*b.endName) : qualified(localname, prefix);
  b.endName.reset();
  b.end(name);
}

void onText(void* ctx, const xmlChar* ch, int len) {
  builder(ctx).append(std::string_view(reinterpret_cast<const char*>(ch), size_t(len)));
}

// A reference to an entity the parser does not know in a document with a DTD (it is never
// substituted here): kept as written, in text only.
void onReference(void* ctx, const xmlChar* name) {
  Builder& b = builder(ctx);
  if (b.ctxt->instate == XML_PARSER_CONTENT) b.append(std::string("&") + reinterpret_cast<const char*>(name) + ";");
}

// Only the five XML entities are known; declarations in the document are not read. libxml2 2.9
// drops every entity reference, &amp; too, once the document has shown any fault; the faults are
// recorded here and tolerated, so the parser is told the document is still well-formed just before
// it decides.
xmlEntityPtr onGetEntity(void* ctx, const xmlChar* name) {
  xmlEntityPtr e = xmlGetPredefinedEntity(name);
  if (e) builder(ctx).ctxt->wellFormed = 1;
  return e;
}

void onError(void* ctx, xmlErrorPtr e) {
  if (e) builder(ctx).error(*e);
}

struct CtxtFree {
  void operator()(xmlParserCtxtPtr c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

std::string_view FeedDocument::textOf(const FeedElement* e) const {
  if (!e) return {};
  return std::string_view(text).substr(e->begin, e->end - e->begin);
}

const FeedElement* FeedDocument::child(const FeedElement* parent, std::string_view name) const {
  if (!parent) return nullptr;
  for (size_t i : parent->children)
    if (elements[i].name == name) return &elements[i];
  for (size_t i : parent->children) {
    std::string_view n = elements[i].name;
    auto colon = n.find(':');
    if (colon != std::string_view::npos && n.substr(colon + 1) == name) return &elements[i];
  }
  return nullptr;
}

std::vector<const FeedElement*> FeedDocument::children(const FeedElement* parent, std::string_view name) const {
  std::vector<const FeedElement*> out;
  if (!parent) return out;
  for (size_t i : parent->children) {
    std::string_view n = elements[i].name;
    auto colon = n.find(':');
    if ((colon == std::string_view::npos ? n : n.substr(colon + 1)) == name) out.push_back(&elements[i]);
  }
  return out;
}

Result<FeedDocument> readFeedDocument(std::string_view body, size_t maxElements) {
  if (body.size() > size_t(INT_MAX)) return fail(Error("the feed is too large", ErrKind::TooLarge));
  if (body.empty()) return fail(Error("the feed is not readable XML: the document is empty"));
  // Once per process (libxml2 guards it); before the first context, whichever thread reads first.
  xmlInitParser();
  Builder b;
  b.maxElements = maxElements;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlCreateMemoryParserCtxt(body.data(), int(body.size())));
  if (!ctxt) return fail(Error("the feed could not be read: out of memory"));
  b.ctxt = ctxt.get();

  // Only the events the tree needs; the parser's own document tree is never built.
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = onStart;
  sax.endElementNs = onEnd;
  sax.characters = onText;
  sax.cdataBlock = onText;
  sax.reference = onReference;
  sax.getEntity = onGetEntity;
  sax.serror = onError;
  *ctxt->sax = sax;
  ctxt->userData = &b;
  xmlCtxtUseOptions(ctxt.get(), kParseOptions);
  xmlSwitchEncoding(ctxt.get(), XML_CHAR_ENCODING_UTF8);
  xmlParseDocument(ctxt.get());
  // The parser keeps a document of its own for the entity declarations it reads in SAX mode, and
  // frees it only when it reaches the end of the input.
  if (ctxt->myDoc) {
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
  }

  if (b.tooLarge) return fail(Error("the feed holds too many elements", ErrKind::TooLarge));
  if (b.doc.elements.empty())
    return fail(errorf("the feed is not readable XML: {}", asciiLower(b.noElement.value_or("no document element"))));
  // Cut off: the input ended with the root still open. (When the parser stopped early instead,
  // after an end tag its recovery took for the root's, what came before is kept.)
  if (b.unfinished && !b.open.empty())
    return fail(errorf("the feed is not readable XML: {}", asciiLower(*b.unfinished)));
  // Elements the document left open end with it.
  for (size_t i : b.open) b.doc.elements[i].end = b.doc.text.size();
  return std::move(b.doc);
}

}  // namespace tl
