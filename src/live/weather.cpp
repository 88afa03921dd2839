#include "live/weather.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/env.h"
#include "core/http.h"
#include "core/text.h"
#include "live/live.h"

namespace tl {

namespace {

// Reads the fields of a service answer. A field that is absent or null gives its empty value;
// a field of another type than expected marks the whole answer as unreadable, naming the field.
class Shape {
 public:
  explicit Shape(std::string url) : url_(std::move(url)) {}

  // The answer itself: an object, or null for an empty one.
  const json* root(const json& j) {
    if (j.is_object()) return &j;
    if (!j.is_null()) bad("the answer", "an object", j);
    return nullptr;
  }
  const json* obj(const json* o, std::string_view k) { return typed(o, k, json::value_t::object, "an object"); }
  const json* arr(const json* o, std::string_view k) { return typed(o, k, json::value_t::array, "a list"); }
  std::string str(const json* o, std::string_view k) {
    const json* v = typed(o, k, json::value_t::string, "a text");
    return v ? v->get<std::string>() : std::string();
  }
  std::optional<double> num(const json* o, std::string_view k) {
    const json* v = member(o, k);
    if (!v) return std::nullopt;
    if (!v->is_number()) {
      bad(k, "a number", *v);
      return std::nullopt;
    }
    return v->get<double>();
  }
  bool boolean(const json* o, std::string_view k) {
    const json* v = typed(o, k, json::value_t::boolean, "true or false");
    return v && v->get<bool>();
  }
  // An element of a list, which must be an object (null counts as an empty one).
  const json* item(const json& e) {
    if (e.is_object()) return &e;
    if (!e.is_null()) bad("a list entry", "an object", e);
    return nullptr;
  }

  Error err;

 private:
  const json* member(const json* o, std::string_view k) {
    if (!o || !o->is_object()) return nullptr;
    const json* v = jfind(*o, k);
    if (!v || v->is_null()) return nullptr;
    return v;
  }
  const json* typed(const json* o, std::string_view k, json::value_t t, const char* want) {
    const json* v = member(o, k);
    if (!v) return nullptr;
    // Integers and floats are one JSON type here.
    if (v->type() != t) {
      bad(k, want, *v);
      return nullptr;
    }
    return v;
  }
  void bad(std::string_view what, const char* want, const json& got) {
    if (!err) err = errorf("{}: unreadable answer ({} is {}, not {})", url_, what, got.type_name(), want);
  }
  std::string url_;
};

// A quantity: optional value and its unit code.
struct Qv {
  std::optional<double> value;
  std::string unit;
};

Qv readQv(Shape& sh, const json* o, std::string_view k) {
  const json* q = sh.obj(o, k);
  return {sh.num(q, "value"), sh.str(q, "unitCode")};
}

std::string coords(double lat, double lon) { return fmt::format("{:.4f},{:.4f}", lat, lon); }

int truncInt(std::optional<double> v) {
  if (!v || std::isnan(*v)) return 0;
  double t = std::trunc(*v);
  if (t >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (t <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return int(t);
}

// The fields one forecast period shares with one hourly period.
struct PeriodCore {
  double tempC = 0;
  bool isDay = false;
  std::string text;
  int pop = 0;
  std::string wind;
  std::string kind;
};

PeriodCore readPeriodCore(Shape& sh, const json* p) {
  PeriodCore c;
  double t = sh.num(p, "temperature").value_or(0);
  if (sh.str(p, "temperatureUnit") == "F") t = (t - 32) * 5 / 9;
  c.tempC = round1(t);
  c.isDay = sh.boolean(p, "isDaytime");
  c.text = sh.str(p, "shortForecast");
  c.pop = truncInt(readQv(sh, p, "probabilityOfPrecipitation").value);
  c.wind = trimSpace(sh.str(p, "windDirection") + " " + sh.str(p, "windSpeed"));
  c.kind = kindOf(c.text);
  return c;
}

// The periods list of a forecast answer.
Result<std::vector<const json*>> forecastPeriods(const std::string& url, Shape& sh, const json& body) {
  const json* props = sh.obj(sh.root(body), "properties");
  const json* list = sh.arr(props, "periods");
  std::vector<const json*> out;
  if (list)
    for (const json& e : *list) out.push_back(sh.item(e));
  if (sh.err) return fail(sh.err);
  return out;
}

}  // namespace

Result<json> getJSON(const std::string& url) {
  auto body = get(url, "application/geo+json");
  if (!body) return fail(body.error());
  auto j = parseJSON(*body);
  if (!j) return fail(wrap(j.error(), url));
  return std::move(*j);
}

Result<PointsResp> WeatherSource::points(double lat, double lon) {
  const std::string key = coords(lat, lon);
  {
    Lock l(mu_);
    if (!key_.empty() && key_ == key) return cached_;
  }
  const std::string url = nwsBase_ + "/points/" + key;
  auto j = getJSON(url);
  if (!j) return fail(j.error());
  Shape sh(url);
  const json* props = sh.obj(sh.root(*j), "properties");
  PointsResp p;
  p.forecast = sh.str(props, "forecast");
  p.forecastHourly = sh.str(props, "forecastHourly");
  p.observationStations = sh.str(props, "observationStations");
  p.radarStation = sh.str(props, "radarStation");
  const json* loc = sh.obj(sh.obj(props, "relativeLocation"), "properties");
  p.city = sh.str(loc, "city");
  p.state = sh.str(loc, "state");
  if (sh.err) return fail(sh.err);
  Lock l(mu_);
  key_ = key;
  cached_ = p;
  return p;
}

void WeatherSource::resetPointsCache() {
  Lock l(mu_);
  key_.clear();
}

std::string compass(std::optional<double> deg) {
  if (!deg || !std::isfinite(*deg)) return "";
  static const char* const names[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
  double m = std::fmod(*deg + 22.5 + 360, 360);
  if (m < 0) m += 360;
  int i = int(std::floor(m / 45));
  if (i < 0 || i > 7) i = 0;  // m == 360 after rounding of a tiny negative remainder
  return names[i];
}

std::string kindOf(std::string_view text) {
  struct Row {
    std::initializer_list<const char*> words;
    const char* kind;
  };
  static const Row rows[] = {
      {{"tornado", "funnel"}, "TWISTER"},
      {{"thunder", "t-storm", "tstorm"}, "THUNDER"},
      {{"hail"}, "HAIL"},
      {{"snow", "sleet", "ice", "flurr"}, "SNOW"},
      {{"rain", "shower", "drizzle"}, "RAIN"},
      {{"fog", "haze", "smoke", "mist"}, "FOG"},
      {{"partly", "mostly sunny", "mostly clear", "few clouds", "scattered"}, "PARTIALLY_CLOUDY"},
      {{"cloud", "overcast"}, "CLOUDY"},
  };
  const std::string t = asciiLower(text);
  for (const Row& r : rows)
    for (const char* w : r.words)
      if (t.find(w) != std::string::npos) return r.kind;
  return "SUN";
}

std::optional<double> toC(std::optional<double> v, std::string_view unit) {
  if (!v) return v;
  if (endsWith(unit, "degF")) return (*v - 32) * 5 / 9;
  return v;
}

std::optional<double> toKmh(std::optional<double> v, std::string_view unit) {
  if (!v) return v;
  if (endsWith(unit, "m_s-1")) return *v * 3.6;
  return v;
}

std::optional<double> obsHpa(std::optional<double> v, std::string_view unit) {
  if (!v) return v;
  double x = *v;
  if (endsWith(unit, ":Pa")) x /= 100;
  return round1(x);
}

std::optional<double> obsKm(std::optional<double> v, std::string_view unit) {
  if (!v) return v;
  double x = *v;
  if (endsWith(unit, ":m")) x /= 1000;
  return round1(x);
}

double round1(double v) { return std::round(v * 10) / 10; }

namespace {

struct StationRef {
  std::string id, name;
};

// The stations near the place, in the service's order; empty when the list cannot be read.
std::vector<StationRef> stationList(const std::string& url) {
  std::vector<StationRef> out;
  if (url.empty()) return out;
  auto j = getJSON(url);
  if (!j) return out;
  Shape sh(url);
  const json* feats = sh.arr(sh.root(*j), "features");
  if (feats)
    for (const json& f : *feats) {
      const json* props = sh.obj(sh.item(f), "properties");
      out.push_back({sh.str(props, "stationIdentifier"), sh.str(props, "name")});
    }
  if (sh.err) out.clear();
  return out;
}

// The latest observation of a station, when it was read and carries a temperature or a text.
std::optional<Now> observation(const WeatherSource& ws, const StationRef& st) {
  const std::string url = ws.nwsBase() + "/stations/" + st.id + "/observations/latest";
  auto j = getJSON(url);
  if (!j) return std::nullopt;
  Shape sh(url);
  const json* p = sh.obj(sh.root(*j), "properties");
  std::string timestamp = sh.str(p, "timestamp");
  std::string text = sh.str(p, "textDescription");
  Qv temp = readQv(sh, p, "temperature");
  Qv wind = readQv(sh, p, "windSpeed");
  Qv dir = readQv(sh, p, "windDirection");
  Qv hum = readQv(sh, p, "relativeHumidity");
  Qv pres = readQv(sh, p, "barometricPressure");
  Qv vis = readQv(sh, p, "visibility");
  Qv gust = readQv(sh, p, "windGust");
  Qv dew = readQv(sh, p, "dewpoint");
  if (sh.err) return std::nullopt;
  if (!temp.value && text.empty()) return std::nullopt;
  Now n;
  n.tempC = toC(temp.value, temp.unit);
  n.text = text;
  n.windKmh = toKmh(wind.value, wind.unit);
  n.windDir = compass(dir.value);
  n.humidity = hum.value;
  n.kind = kindOf(text);
  n.station = st.name;
  n.observed = timestamp;
  n.pressureHpa = obsHpa(pres.value, pres.unit);
  n.visibilityKm = obsKm(vis.value, vis.unit);
  n.gustKmh = toKmh(gust.value, gust.unit);
  n.dewC = toC(dew.value, dew.unit);
  return n;
}

}  // namespace

Error fetchWeather(WeatherSource& ws, Live& live, const Config& cfg) {
  auto pts = ws.points(cfg.lat, cfg.lon);
  if (!pts) return pts.error();
  if (live.place.empty() && !pts->city.empty()) live.place = pts->city + ", " + pts->state;

  // The observation is best-effort: the first of the three nearest stations that reports.
  auto stations = stationList(pts->observationStations);
  for (size_t i = 0; i < stations.size() && i < 3; ++i) {
    if (auto n = observation(ws, stations[i])) {
      live.now = std::move(*n);
      break;
    }
  }

  auto j = getJSON(pts->forecast);
  if (!j) return j.error();
  Shape sh(pts->forecast);
  auto periods = forecastPeriods(pts->forecast, sh, *j);
  if (!periods) return periods.error();
  std::vector<Period> out;
  for (size_t i = 0; i < periods->size() && i < 8; ++i) {
    const json* p = (*periods)[i];
    Period d;
    d.name = sh.str(p, "name");
    PeriodCore c = readPeriodCore(sh, p);
    d.tempC = c.tempC;
    d.isDay = c.isDay;
    d.text = c.text;
    d.detail = clip(sh.str(p, "detailedForecast"), 400);
    d.pop = c.pop;
    d.wind = c.wind;
    d.kind = c.kind;
    out.push_back(std::move(d));
  }
  if (sh.err) return sh.err;
  live.forecast.insert(live.forecast.end(), out.begin(), out.end());

  fetchHourly(pts->forecastHourly, live);
  return {};
}

void fetchHourly(const std::string& url, Live& live) {
  if (url.empty()) return;
  auto j = getJSON(url);
  if (!j) return;
  Shape sh(url);
  auto periods = forecastPeriods(url, sh, *j);
  if (!periods) return;
  std::vector<Hour> out;
  for (size_t i = 0; i < periods->size() && i < 24; ++i) {
    const json* p = (*periods)[i];
    Hour h;
    h.start = sh.str(p, "startTime");
    PeriodCore c = readPeriodCore(sh, p);
    h.tempC = c.tempC;
    h.isDay = c.isDay;
    h.text = c.text;
    h.pop = c.pop;
    h.wind = c.wind;
    h.kind = c.kind;
    out.push_back(std::move(h));
  }
  if (sh.err) return;
  live.hourly.insert(live.hourly.end(), out.begin(), out.end());
}

Error fetchAlerts(WeatherSource& ws, Live& live, const Config& cfg) {
  const std::string url = ws.nwsBase() + "/alerts/active?point=" + coords(cfg.lat, cfg.lon);
  auto j = getJSON(url);
  if (!j) return j.error();
  Shape sh(url);
  const json* feats = sh.arr(sh.root(*j), "features");
  std::vector<Alert> out;
  if (feats)
    for (const json& f : *feats) {
      const json* p = sh.obj(sh.item(f), "properties");
      Alert a;
      a.id = sh.str(p, "id");
      a.event = sh.str(p, "event");
      a.headline = sh.str(p, "headline");
      a.severity = sh.str(p, "severity");
      a.expires = sh.str(p, "expires");
      a.text = clip(oneLine(sh.str(p, "description")), 500);
      out.push_back(std::move(a));
    }
  if (sh.err) return sh.err;
  live.alerts.insert(live.alerts.end(), out.begin(), out.end());
  return {};
}

}  // namespace tl
