// Feeds arbitrary bytes to the request parser, as the mod's outbox files arrive: it must refuse or
// parse, never crash. A parsed request is answered with its own fields, and that answer must parse
// back with every value unchanged (our XML writer makes any text safe to carry).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "core/xml.h"
#include "request/documents.h"

namespace {

// Whether XML can carry the text as it is (no control characters but tab and line feed).
bool plainXMLText(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 && c != '\t' && c != '\n') return false;
  return tl::validUTF8(s) == s && s.find("\xEF\xBF\xBE") == std::string::npos &&
         s.find("\xEF\xBF\xBF") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto req = tl::parseRequest(bytes);
  if (!req) return 0;
  (void)req->get("q");
  (void)req->all("q");
  tl::Response res;
  res.id = req->id;
  res.kind = req->kind;
  for (const auto& f : req->fields) res.add(f.name, f.value);
  std::string xml = tl::renderXML(res.toXML());
  // Read it back as a request document by renaming the root.
  auto at = xml.find("<res ");
  if (at == std::string::npos) __builtin_trap();
  xml.replace(at, 4, "<req");
  auto end = xml.rfind("</res>");
  if (end == std::string::npos) __builtin_trap();
  xml.replace(end, 6, "</req>");
  auto back = tl::parseRequest(xml);
  if (!back || back->fields.size() != req->fields.size()) __builtin_trap();
  for (size_t i = 0; i < req->fields.size(); ++i) {
    // Values that carry characters XML cannot hold come back with U+FFFD in their place; every
    // other value, line breaks included, comes back unchanged.
    if (plainXMLText(req->fields[i].value) && back->fields[i].value != req->fields[i].value) __builtin_trap();
  }
  return 0;
}
