// Documents for the mod: a small element tree, its writer and the atomic file write.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/write_kind.h"

namespace tl {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;  // written in this order
  std::string text;                                        // character content
  std::vector<XmlElement> children;

  XmlElement() = default;
  explicit XmlElement(std::string n) : name(std::move(n)) {}

  XmlElement& attr(std::string_view k, std::string_view v);
  XmlElement& attr(std::string_view k, const char* v) { return attr(k, std::string_view(v)); }
  XmlElement& attr(std::string_view k, const std::string& v) { return attr(k, std::string_view(v)); }
  XmlElement& attr(std::string_view k, bool v);
  XmlElement& attr(std::string_view k, double v);  // shortest number form
  XmlElement& attr(std::string_view k, int v) { return attrInt(k, v); }
  XmlElement& attr(std::string_view k, int64_t v) { return attrInt(k, v); }
  XmlElement& attrInt(std::string_view k, int64_t v);
  // Adds the attribute only when v is not empty.
  XmlElement& attrIf(std::string_view k, std::string_view v);
  // Appends a child element and returns it.
  XmlElement& add(std::string n);
  XmlElement& add(XmlElement e);
};

// The document: XML declaration line, then the tree with two blanks of indentation.
// Escapes & < > " ' tab LF CR as references and replaces characters XML cannot carry with U+FFFD.
std::string renderXML(const XmlElement& root);
// Text escaping as used in attribute values and character content.
std::string xmlEscape(std::string_view s);

// Writes the rendered document atomically (unique temporary file beside it, then rename), flushed
// as `kind` says. 0644.
Error writeXMLFile(const std::filesystem::path& path, const XmlElement& root, WriteKind kind);

}  // namespace tl
