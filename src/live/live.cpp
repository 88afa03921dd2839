#include "live/live.h"

namespace tl {

namespace {

void optAttr(XmlElement& e, const char* k, const std::optional<double>& v) {
  if (v) e.attr(k, *v);
}

ojson optNum(const std::optional<double>& v) { return v ? ojson(*v) : ojson(nullptr); }

ojson periodToJSON(const Period& p) {
  ojson j = ojson::object();
  j["name"] = p.name;
  j["tempC"] = p.tempC;
  j["isDay"] = p.isDay;
  j["text"] = p.text;
  j["detail"] = p.detail;
  j["pop"] = p.pop;
  j["wind"] = p.wind;
  j["kind"] = p.kind;
  return j;
}

ojson hourToJSON(const Hour& h) {
  ojson j = ojson::object();
  j["start"] = h.start;
  j["tempC"] = h.tempC;
  j["isDay"] = h.isDay;
  j["text"] = h.text;
  j["pop"] = h.pop;
  j["wind"] = h.wind;
  j["kind"] = h.kind;
  return j;
}

ojson alertToJSON(const Alert& a) {
  ojson j = ojson::object();
  j["id"] = a.id;
  j["event"] = a.event;
  j["headline"] = a.headline;
  j["severity"] = a.severity;
  j["expires"] = a.expires;
  j["text"] = a.text;
  return j;
}

ojson newsToJSON(const NewsItem& n) {
  ojson j = ojson::object();
  j["title"] = n.title;
  j["source"] = n.source;
  j["date"] = n.date;
  j["text"] = n.text;
  return j;
}

template <class T, class F>
ojson listToJSON(const std::vector<T>& v, F f) {
  ojson a = ojson::array();
  for (const auto& x : v) a.push_back(f(x));
  return a;
}

// ---- reading the JSON form ----

int intOr0(const json& o, std::string_view k) {
  auto v = jnum(o, k);
  if (!v || !(*v > -2147483648.0 && *v < 2147483648.0)) return 0;
  return int(*v);
}

template <class T, class F>
std::vector<T> listFromJSON(const json& o, std::string_view k, F f) {
  std::vector<T> out;
  const json* a = jfind(o, k);
  if (!a || !a->is_array()) return out;
  for (const json& e : *a)
    if (e.is_object()) out.push_back(f(e));
  return out;
}

Now nowFromJSON(const json& j) {
  Now n;
  n.tempC = jnum(j, "tempC");
  n.text = jstrOr(j, "text");
  n.windKmh = jnum(j, "windKmh");
  n.windDir = jstrOr(j, "windDir");
  n.humidity = jnum(j, "humidity");
  n.kind = jstrOr(j, "kind");
  n.station = jstrOr(j, "station");
  n.observed = jstrOr(j, "observed");
  n.pressureHpa = jnum(j, "pressureHpa");
  n.visibilityKm = jnum(j, "visibilityKm");
  n.gustKmh = jnum(j, "gustKmh");
  n.dewC = jnum(j, "dewC");
  return n;
}

Period periodFromJSON(const json& j) {
  Period p;
  p.name = jstrOr(j, "name");
  p.tempC = jnumOr(j, "tempC");
  p.isDay = jboolOr(j, "isDay");
  p.text = jstrOr(j, "text");
  p.detail = jstrOr(j, "detail");
  p.pop = intOr0(j, "pop");
  p.wind = jstrOr(j, "wind");
  p.kind = jstrOr(j, "kind");
  return p;
}

Hour hourFromJSON(const json& j) {
  Hour h;
  h.start = jstrOr(j, "start");
  h.tempC = jnumOr(j, "tempC");
  h.isDay = jboolOr(j, "isDay");
  h.text = jstrOr(j, "text");
  h.pop = intOr0(j, "pop");
  h.wind = jstrOr(j, "wind");
  h.kind = jstrOr(j, "kind");
  return h;
}

Alert alertFromJSON(const json& j) {
  return {jstrOr(j, "id"),       jstrOr(j, "event"),   jstrOr(j, "headline"),
          jstrOr(j, "severity"), jstrOr(j, "expires"), jstrOr(j, "text")};
}

NewsItem newsFromJSON(const json& j) {
  return {jstrOr(j, "title"), jstrOr(j, "source"), jstrOr(j, "date"), jstrOr(j, "text")};
}

Radar radarFromJSON(const json& j) {
  Radar r;
  r.station = jstrOr(j, "station");
  r.file = jstrOr(j, "file");
  if (const json* a = jfind(j, "frames"); a && a->is_array())
    for (const json& f : *a)
      if (f.is_string()) r.frames.push_back(f.get<std::string>());
  r.time = jstrOr(j, "time");
  return r;
}

}  // namespace

ojson nowToJSON(const Now& n) {
  ojson j = ojson::object();
  j["tempC"] = optNum(n.tempC);
  j["text"] = n.text;
  j["windKmh"] = optNum(n.windKmh);
  j["windDir"] = n.windDir;
  j["humidity"] = optNum(n.humidity);
  j["kind"] = n.kind;
  j["station"] = n.station;
  j["observed"] = n.observed;
  if (n.pressureHpa) j["pressureHpa"] = *n.pressureHpa;
  if (n.visibilityKm) j["visibilityKm"] = *n.visibilityKm;
  if (n.gustKmh) j["gustKmh"] = *n.gustKmh;
  if (n.dewC) j["dewC"] = *n.dewC;
  return j;
}

ojson radarToJSON(const Radar& r) {
  ojson j = ojson::object();
  j["station"] = r.station;
  j["file"] = r.file;
  j["frames"] = r.frames;
  j["time"] = r.time;
  return j;
}

XmlElement liveToXML(const Live& l) {
  XmlElement root("live");
  root.attr("version", l.version)
      .attr("updated", l.updated)
      .attr("epoch", l.epoch)
      .attr("every", l.every)
      .attr("place", l.place)
      .attr("lat", l.lat)
      .attr("lon", l.lon);
  if (l.now) {
    const Now& n = *l.now;
    XmlElement& e = root.add("now");
    optAttr(e, "tempC", n.tempC);
    e.attr("text", n.text);
    optAttr(e, "windKmh", n.windKmh);
    e.attr("windDir", n.windDir);
    optAttr(e, "humidity", n.humidity);
    e.attr("kind", n.kind).attr("station", n.station).attr("observed", n.observed);
    optAttr(e, "pressureHpa", n.pressureHpa);
    optAttr(e, "visibilityKm", n.visibilityKm);
    optAttr(e, "gustKmh", n.gustKmh);
    optAttr(e, "dewC", n.dewC);
  }
  XmlElement& fc = root.add("forecast");
  for (const Period& p : l.forecast)
    fc.add("period")
        .attr("name", p.name)
        .attr("tempC", p.tempC)
        .attr("isDay", p.isDay)
        .attr("text", p.text)
        .attr("detail", p.detail)
        .attr("pop", p.pop)
        .attr("wind", p.wind)
        .attr("kind", p.kind);
  XmlElement& hr = root.add("hourly");
  for (const Hour& h : l.hourly)
    hr.add("hour")
        .attr("start", h.start)
        .attr("tempC", h.tempC)
        .attr("isDay", h.isDay)
        .attr("text", h.text)
        .attr("pop", h.pop)
        .attr("wind", h.wind)
        .attr("kind", h.kind);
  XmlElement& al = root.add("alerts");
  for (const Alert& a : l.alerts)
    al.add("alert")
        .attr("id", a.id)
        .attr("event", a.event)
        .attr("headline", a.headline)
        .attr("severity", a.severity)
        .attr("expires", a.expires)
        .attr("text", a.text);
  if (l.radar) {
    XmlElement& r = root.add("radar");
    r.attr("station", l.radar->station).attr("file", l.radar->file).attr("time", l.radar->time);
    for (const auto& f : l.radar->frames) r.add("frame").text = f;
  }
  XmlElement& nw = root.add("news");
  for (const NewsItem& n : l.news)
    nw.add("item").attr("title", n.title).attr("source", n.source).attr("date", n.date).attr("text", n.text);
  return root;
}

ojson liveToJSON(const Live& l) {
  ojson j = ojson::object();
  j["version"] = l.version;
  j["updated"] = l.updated;
  j["epoch"] = l.epoch;
  j["every"] = l.every;
  j["place"] = l.place;
  j["lat"] = l.lat;
  j["lon"] = l.lon;
  j["now"] = l.now ? nowToJSON(*l.now) : ojson(nullptr);
  j["forecast"] = listToJSON(l.forecast, periodToJSON);
  if (!l.hourly.empty()) j["hourly"] = listToJSON(l.hourly, hourToJSON);
  j["alerts"] = listToJSON(l.alerts, alertToJSON);
  j["radar"] = l.radar ? radarToJSON(*l.radar) : ojson(nullptr);
  j["news"] = listToJSON(l.news, newsToJSON);
  j["errors"] = l.errors;
  return j;
}

Live liveFromJSON(const json& j) {
  Live l;
  if (!j.is_object()) return l;
  l.version = intOr0(j, "version");
  l.updated = jstrOr(j, "updated");
  l.epoch = jintOr(j, "epoch");
  l.every = intOr0(j, "every");
  l.place = jstrOr(j, "place");
  l.lat = jnumOr(j, "lat");
  l.lon = jnumOr(j, "lon");
  if (const json* n = jfind(j, "now"); n && n->is_object()) l.now = nowFromJSON(*n);
  l.forecast = listFromJSON<Period>(j, "forecast", periodFromJSON);
  l.hourly = listFromJSON<Hour>(j, "hourly", hourFromJSON);
  l.alerts = listFromJSON<Alert>(j, "alerts", alertFromJSON);
  if (const json* r = jfind(j, "radar"); r && r->is_object()) l.radar = radarFromJSON(*r);
  l.news = listFromJSON<NewsItem>(j, "news", newsFromJSON);
  if (const json* e = jfind(j, "errors"); e && e->is_array())
    for (const json& x : *e)
      if (x.is_string()) l.errors.push_back(x.get<std::string>());
  return l;
}

}  // namespace tl
