// The hub's social records. Each is read from the hub's JSON answers (member names matched
// regardless of letter case, an exact match first) and written into the mod's documents as an
// XML element. A picture is two fields: the hub's stem (JSON only) and the local file that the
// picture resolver fills in (XML only, relative to the document's folder, empty when no picture
// was fetched).
//
// XML forms: attributes in a fixed order; "omitted when empty" attributes are left out when the
// value is empty, zero or false; numbers in the documents' number forms.
//
// This header holds what every record unit shares: reading members, writing attributes and lists.
#pragma once
#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/xml.h"

namespace tl {

namespace rec {

inline std::string S(const json& j, std::string_view k) { return jstrOr(j, k); }
inline int64_t I(const json& j, std::string_view k) { return jintOr(j, k); }
inline double F(const json& j, std::string_view k) { return jnumOr(j, k); }
inline bool B(const json& j, std::string_view k) { return jboolOr(j, k); }

// A JSON number as an integer (fractions dropped, out-of-range values clamped); nullopt for any
// other value.
inline std::optional<int64_t> asInt(const json& v) {
  if (v.is_number_integer()) return v.is_number_unsigned() ? int64_t(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                                           : v.get<int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  if (d != d) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return int64_t(d);
}

// Attributes that are left out when their value is zero or false.
inline void intIf(XmlElement& e, std::string_view k, int64_t v) {
  if (v != 0) e.attrInt(k, v);
}
inline void floatIf(XmlElement& e, std::string_view k, double v) {
  if (v != 0) e.attr(k, v);
}
inline void boolIf(XmlElement& e, std::string_view k, bool v) {
  if (v) e.attr(k, true);
}

// ---- one field list per record ----
//
// A record describes its plain members once, in the order of its XML attributes: the JSON member
// each is read from and the XML attribute it is written as. A field with no JSON name is only
// written (a picture's local file, a value worked out by the program); one with no XML name is
// only read (a picture's hub stem) or, for records the program writes back as JSON, only kept
// there. Nested lists, maps and records are not fields: each record reads and writes them beside
// its list, after the attributes.

template <class R>
struct RecordField {
  std::string_view json;
  std::string_view xml;
  Omit omit = Omit::Never;
  std::string R::*text = nullptr;
  int64_t R::*integer = nullptr;
  double R::*number = nullptr;
  bool R::*flag = nullptr;
};

template <class R>
constexpr RecordField<R> field(std::string_view json, std::string_view xml, std::string R::*m, Omit o = Omit::Never) {
  return {json, xml, o, m, nullptr, nullptr, nullptr};
}
template <class R>
constexpr RecordField<R> field(std::string_view json, std::string_view xml, int64_t R::*m, Omit o = Omit::Never) {
  return {json, xml, o, nullptr, m, nullptr, nullptr};
}
template <class R>
constexpr RecordField<R> field(std::string_view json, std::string_view xml, double R::*m, Omit o = Omit::Never) {
  return {json, xml, o, nullptr, nullptr, m, nullptr};
}
template <class R>
constexpr RecordField<R> field(std::string_view json, std::string_view xml, bool R::*m, Omit o = Omit::Never) {
  return {json, xml, o, nullptr, nullptr, nullptr, m};
}

// Reads every field that has a JSON name from the object j.
template <class R>
void readFields(R& r, const json& j, std::span<const RecordField<R>> fields) {
  for (const RecordField<R>& f : fields) {
    if (f.json.empty()) continue;
    if (f.text) r.*f.text = S(j, f.json);
    else if (f.integer) r.*f.integer = I(j, f.json);
    else if (f.number) r.*f.number = F(j, f.json);
    else if (f.flag) r.*f.flag = B(j, f.json);
  }
}

// Writes every field that has an XML name as an attribute of e, in the list's order.
template <class R>
void writeFields(const R& r, XmlElement& e, std::span<const RecordField<R>> fields) {
  for (const RecordField<R>& f : fields) {
    if (f.xml.empty()) continue;
    const bool always = f.omit == Omit::Never;
    if (f.text) always ? (void)e.attr(f.xml, r.*f.text) : (void)e.attrIf(f.xml, r.*f.text);
    else if (f.integer) always ? (void)e.attrInt(f.xml, r.*f.integer) : intIf(e, f.xml, r.*f.integer);
    else if (f.number) always ? (void)e.attr(f.xml, r.*f.number) : floatIf(e, f.xml, r.*f.number);
    else if (f.flag) always ? (void)e.attr(f.xml, r.*f.flag) : boolIf(e, f.xml, r.*f.flag);
  }
}

// Writes every field that has a JSON name as a member of j, in the list's order, with the same
// omission rule as the XML form.
template <class R>
void writeJSONFields(const R& r, ojson& j, std::span<const RecordField<R>> fields) {
  for (const RecordField<R>& f : fields) {
    if (f.json.empty()) continue;
    const bool always = f.omit == Omit::Never;
    const std::string key(f.json);
    if (f.text) {
      if (always || !(r.*f.text).empty()) j[key] = r.*f.text;
    } else if (f.integer) {
      if (always || r.*f.integer != 0) j[key] = r.*f.integer;
    } else if (f.number) {
      if (always || r.*f.number != 0) j[key] = r.*f.number;
    } else if (f.flag) {
      if (always || r.*f.flag) j[key] = r.*f.flag;
    }
  }
}

}  // namespace rec

// Reads the array member `key` of obj (matched regardless of case) as records; members that are
// not objects are skipped, and a missing or non-array member gives an empty list.
template <class T>
std::vector<T> recordsFromJSON(const json& obj, std::string_view key) {
  std::vector<T> out;
  const json* a = obj.is_object() ? jfind(obj, key) : nullptr;
  if (!a || !a->is_array()) return out;
  out.reserve(a->size());
  for (const json& e : *a)
    if (e.is_object()) out.push_back(T::fromJSON(e));
  return out;
}

// A list wrapper element holding one child per record (written even when empty).
template <class T>
XmlElement recordsToXML(std::string_view wrapper, const std::vector<T>& list) {
  XmlElement w{std::string(wrapper)};
  w.children.reserve(list.size());
  for (const T& r : list) w.add(r.toXML());
  return w;
}

}  // namespace tl
