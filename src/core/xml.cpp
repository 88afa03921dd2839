#include "core/xml.h"

#include "core/files.h"
#include "core/numfmt.h"
#include "core/text.h"

namespace tl {

XmlElement& XmlElement::attr(std::string_view k, std::string_view v) {
  attrs.emplace_back(std::string(k), std::string(v));
  return *this;
}
XmlElement& XmlElement::attr(std::string_view k, bool v) { return attr(k, std::string_view(formatBool(v))); }
XmlElement& XmlElement::attr(std::string_view k, double v) { return attr(k, std::string_view(formatNumber(v))); }
XmlElement& XmlElement::attrInt(std::string_view k, int64_t v) { return attr(k, std::string_view(formatInt(v))); }
XmlElement& XmlElement::attrIf(std::string_view k, std::string_view v) {
  if (!v.empty()) attr(k, v);
  return *this;
}
XmlElement& XmlElement::add(std::string n) {
  children.emplace_back(std::move(n));
  return children.back();
}
XmlElement& XmlElement::add(XmlElement e) {
  children.push_back(std::move(e));
  return children.back();
}

namespace {

bool isXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

void escapeInto(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    switch (r) {
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    bool invalidByte = r == 0xFFFD && i - start == 1;
    if (invalidByte || !isXMLChar(r))
      out += "\uFFFD";
    else
      out.append(s.substr(start, i - start));
  }
}

void renderInto(std::string& out, const XmlElement& e, int depth) {
  std::string indent(size_t(depth) * 2, ' ');
  out += indent;
  out += '<';
  out += e.name;
  for (const auto& [k, v] : e.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    escapeInto(out, v);
    out += '"';
  }
  out += '>';
  escapeInto(out, e.text);
  if (!e.children.empty()) {
    for (const auto& c : e.children) {
      out += '\n';
      renderInto(out, c, depth + 1);
    }
    out += '\n';
    out += indent;
  }
  out += "</";
  out += e.name;
  out += '>';
}

}  // namespace

std::string xmlEscape(std::string_view s) {
  std::string out;
  escapeInto(out, s);
  return out;
}

std::string renderXML(const XmlElement& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  renderInto(out, root, 0);
  return out;
}

Error writeXMLFile(const std::filesystem::path& path, const XmlElement& root, WriteKind kind) {
  return writeFileAtomic(path, renderXML(root), kind, fs::perms(0644));
}

}  // namespace tl
