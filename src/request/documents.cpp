#include "request/documents.h"

#include <pugixml.hpp>

namespace tl {

std::string Request::get(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return {};
}

bool Request::has(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return true;
  return false;
}

std::vector<std::string> Request::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields)
    if (f.name == name) out.push_back(f.value);
  return out;
}

namespace {

// The element's whole text: its text and CDATA pieces joined in order (a writer may split a value
// around comments, or split a CDATA section to carry "]]>").
std::string textContent(pugi::xml_node e) {
  std::string out;
  for (pugi::xml_node c : e.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

}  // namespace

size_t Request::heldBytes() const {
  size_t n = sizeof(Request) + id.size() + kind.size();
  for (const auto& f : fields) n += sizeof(Field) + f.name.size() + f.value.size();
  return n;
}

std::optional<Request> parseRequest(std::string_view text, size_t maxFields) {
  pugi::xml_document doc;
  // Blank text is kept: a value may be blanks only, or blanks between two CDATA sections.
  auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                             pugi::encoding_utf8);
  if (!res) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "req") return std::nullopt;
  Request r;
  r.id = root.attribute("id").value();
  r.kind = root.attribute("kind").value();
  for (pugi::xml_node f : root.children("f")) {
    if (r.fields.size() >= maxFields) {
      r.tooManyFields = true;
      break;
    }
    r.fields.push_back({f.attribute("name").value(), textContent(f)});
  }
  return r;
}

std::optional<Request> parseRequestHead(std::string_view head) {
  // A document cut short fails to parse, but pugixml keeps what it read before the cut.
  pugi::xml_document doc;
  doc.load_buffer(head.data(), head.size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "req") return std::nullopt;
  Request r;
  r.id = root.attribute("id").value();
  r.kind = root.attribute("kind").value();
  return r;
}

XmlElement Response::toXML() const {
  XmlElement e("res");
  e.attr("id", id).attr("kind", kind).attr("ok", ok).attrIf("error", error);
  for (const auto& f : fields) e.add("f").attr("name", f.name).text = f.value;
  for (const auto& it : items)
    e.add("item")
        .attr("id", it.id)
        .attr("title", it.title)
        .attr("year", it.year)
        .attrInt("minutes", it.minutes)
        .attr("thumb", it.thumb)
        .attrInt("size", it.size);
  return e;
}

XmlElement Download::toXML() const {
  XmlElement e("download");
  e.attr("id", id).attr("title", title).attr("progress", progress).attr("state", state).attr("file", file);
  e.attrIf("error", error);
  return e;
}

}  // namespace tl
