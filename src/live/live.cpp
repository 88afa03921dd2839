#include "live/live.h"

#include <span>
#include <variant>

namespace tl {

namespace {

// ---- one field list per section ----
//
// Each section's plain members are listed once, in the order both forms write them; the XML
// attribute and the JSON member have the same name. A missing optional number is left out of the
// XML; in the JSON it is null or left out, as the field says. A list of texts is written as child
// elements named `item` after the attributes in the XML, and as an array in its place in the JSON.

enum class Absent { Null, Omit };

template <class R>
using DocMember = std::variant<std::string R::*, double R::*, bool R::*, int R::*, int64_t R::*,
                               std::optional<double> R::*, std::vector<std::string> R::*>;

template <class R>
struct DocField {
  std::string_view name;
  DocMember<R> member;
  Absent absent = Absent::Null;
  std::string_view item = {};
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 16 does not deduce it for aggregates

constexpr DocField<Live> kLiveFields[] = {
    {"version", &Live::version}, {"updated", &Live::updated}, {"epoch", &Live::epoch}, {"every", &Live::every},
    {"place", &Live::place},     {"lat", &Live::lat},         {"lon", &Live::lon},
};

constexpr DocField<Now> kNowFields[] = {
    {"tempC", &Now::tempC},
    {"text", &Now::text},
    {"windKmh", &Now::windKmh},
    {"windDir", &Now::windDir},
    {"humidity", &Now::humidity},
    {"kind", &Now::kind},
    {"station", &Now::station},
    {"observed", &Now::observed},
    {"pressureHpa", &Now::pressureHpa, Absent::Omit},
    {"visibilityKm", &Now::visibilityKm, Absent::Omit},
    {"gustKmh", &Now::gustKmh, Absent::Omit},
    {"dewC", &Now::dewC, Absent::Omit},
};

constexpr DocField<Period> kPeriodFields[] = {
    {"name", &Period::name}, {"tempC", &Period::tempC}, {"isDay", &Period::isDay}, {"text", &Period::text},
    {"detail", &Period::detail}, {"pop", &Period::pop}, {"wind", &Period::wind}, {"kind", &Period::kind},
};

constexpr DocField<Hour> kHourFields[] = {
    {"start", &Hour::start}, {"tempC", &Hour::tempC}, {"isDay", &Hour::isDay}, {"text", &Hour::text},
    {"pop", &Hour::pop},     {"wind", &Hour::wind},   {"kind", &Hour::kind},
};

constexpr DocField<Alert> kAlertFields[] = {
    {"id", &Alert::id},       {"event", &Alert::event},     {"headline", &Alert::headline},
    {"severity", &Alert::severity}, {"expires", &Alert::expires}, {"text", &Alert::text},
};

constexpr DocField<Radar> kRadarFields[] = {
    {"station", &Radar::station},
    {"file", &Radar::file},
    {"frames", &Radar::frames, Absent::Null, "frame"},
    {"time", &Radar::time},
};

constexpr DocField<NewsItem> kNewsFields[] = {
    {"title", &NewsItem::title},
    {"source", &NewsItem::source},
    {"date", &NewsItem::date},
    {"text", &NewsItem::text},
};

template <class R>
void writeXMLFields(const R& r, XmlElement& e, std::span<const DocField<R>> fields) {
  for (const auto& f : fields)
    std::visit(Overloaded{
                   [&](std::optional<double> R::*m) {
                     if (r.*m) e.attr(f.name, *(r.*m));
                   },
                   [&](std::vector<std::string> R::*) {},
                   [&](auto m) { e.attr(f.name, r.*m); },
               },
               f.member);
  for (const auto& f : fields)
    if (auto m = std::get_if<std::vector<std::string> R::*>(&f.member))
      for (const auto& text : r.**m) e.add(std::string(f.item)).text = text;
}

template <class R>
ojson fieldsToJSON(const R& r, std::span<const DocField<R>> fields) {
  ojson j = ojson::object();
  for (const auto& f : fields) {
    const std::string key(f.name);
    std::visit(Overloaded{
                   [&](std::optional<double> R::*m) {
                     if (r.*m) j[key] = *(r.*m);
                     else if (f.absent == Absent::Null) j[key] = nullptr;
                   },
                   [&](auto m) { j[key] = r.*m; },
               },
               f.member);
  }
  return j;
}

// A number as an int; 0 when missing, of another type or out of range (fractions dropped).
int intOr0(const json& o, std::string_view k) {
  auto v = jnum(o, k);
  if (!v || !(*v > -2147483648.0 && *v < 2147483648.0)) return 0;
  return int(*v);
}

// Members that are missing or of another type are left empty.
template <class R>
R fieldsFromJSON(const json& j, std::span<const DocField<R>> fields) {
  R r{};
  for (const auto& f : fields)
    std::visit(Overloaded{
                   [&](std::string R::*m) { r.*m = jstrOr(j, f.name); },
                   [&](double R::*m) { r.*m = jnumOr(j, f.name); },
                   [&](bool R::*m) { r.*m = jboolOr(j, f.name); },
                   [&](int R::*m) { r.*m = intOr0(j, f.name); },
                   [&](int64_t R::*m) { r.*m = jintOr(j, f.name); },
                   [&](std::optional<double> R::*m) { r.*m = jnum(j, f.name); },
                   [&](std::vector<std::string> R::*m) {
                     (r.*m).clear();
                     if (const json* a = jfind(j, f.name); a && a->is_array())
                       for (const json& e : *a)
                         if (e.is_string()) (r.*m).push_back(e.get<std::string>());
                   },
               },
               f.member);
  return r;
}

// A section list: in the XML a wrapper element with one child per entry (written even when
// empty), in the JSON an array of objects.
template <class R>
void listToXML(XmlElement& root, std::string_view wrapper, std::string_view entry, const std::vector<R>& list,
               std::span<const DocField<R>> fields) {
  XmlElement& w = root.add(std::string(wrapper));
  for (const R& r : list) writeXMLFields(r, w.add(std::string(entry)), fields);
}

template <class R>
ojson listToJSON(const std::vector<R>& list, std::span<const DocField<R>> fields) {
  ojson a = ojson::array();
  for (const R& r : list) a.push_back(fieldsToJSON(r, fields));
  return a;
}

template <class R>
std::vector<R> listFromJSON(const json& o, std::string_view k, std::span<const DocField<R>> fields) {
  std::vector<R> out;
  const json* a = jfind(o, k);
  if (!a || !a->is_array()) return out;
  for (const json& e : *a)
    if (e.is_object()) out.push_back(fieldsFromJSON<R>(e, fields));
  return out;
}

}  // namespace

ojson nowToJSON(const Now& n) { return fieldsToJSON<Now>(n, kNowFields); }

ojson radarToJSON(const Radar& r) { return fieldsToJSON<Radar>(r, kRadarFields); }

XmlElement liveToXML(const Live& l) {
  XmlElement root("live");
  writeXMLFields<Live>(l, root, kLiveFields);
  if (l.now) writeXMLFields<Now>(*l.now, root.add("now"), kNowFields);
  listToXML<Period>(root, "forecast", "period", l.forecast, kPeriodFields);
  listToXML<Hour>(root, "hourly", "hour", l.hourly, kHourFields);
  listToXML<Alert>(root, "alerts", "alert", l.alerts, kAlertFields);
  if (l.radar) writeXMLFields<Radar>(*l.radar, root.add("radar"), kRadarFields);
  listToXML<NewsItem>(root, "news", "item", l.news, kNewsFields);
  return root;
}

ojson liveToJSON(const Live& l) {
  ojson j = fieldsToJSON<Live>(l, kLiveFields);
  j["now"] = l.now ? nowToJSON(*l.now) : ojson(nullptr);
  j["forecast"] = listToJSON<Period>(l.forecast, kPeriodFields);
  if (!l.hourly.empty()) j["hourly"] = listToJSON<Hour>(l.hourly, kHourFields);
  j["alerts"] = listToJSON<Alert>(l.alerts, kAlertFields);
  j["radar"] = l.radar ? radarToJSON(*l.radar) : ojson(nullptr);
  j["news"] = listToJSON<NewsItem>(l.news, kNewsFields);
  j["errors"] = l.errors;  // the JSON form only
  return j;
}

Live liveFromJSON(const json& j) {
  if (!j.is_object()) return Live{};
  Live l = fieldsFromJSON<Live>(j, kLiveFields);
  if (const json* n = jfind(j, "now"); n && n->is_object()) l.now = fieldsFromJSON<Now>(*n, kNowFields);
  l.forecast = listFromJSON<Period>(j, "forecast", kPeriodFields);
  l.hourly = listFromJSON<Hour>(j, "hourly", kHourFields);
  l.alerts = listFromJSON<Alert>(j, "alerts", kAlertFields);
  if (const json* r = jfind(j, "radar"); r && r->is_object()) l.radar = fieldsFromJSON<Radar>(*r, kRadarFields);
  l.news = listFromJSON<NewsItem>(j, "news", kNewsFields);
  if (const json* e = jfind(j, "errors"); e && e->is_array())
    for (const json& x : *e)
      if (x.is_string()) l.errors.push_back(x.get<std::string>());
  return l;
}

}  // namespace tl
