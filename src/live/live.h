// The live document: weather, alerts, radar and news for one place, as written to live.xml for
// the phone and as the JSON form the control panel shows (and the hub sends its weather in).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "base/mutex.h"
#include "core/xml.h"
#include "live/feeds.h"
#include "live/radar.h"
#include "live/weather.h"

namespace tl {

struct Live {
  int version = 1;
  std::string updated;  // start of the run, local "YYYY-MM-DD hh:mm"
  int64_t epoch = 0;    // the same instant in Unix seconds
  int every = 0;        // minutes between runs
  std::string place;
  double lat = 0;
  double lon = 0;
  std::optional<Now> now;
  std::vector<Period> forecast;
  std::vector<Hour> hourly;
  std::vector<Alert> alerts;
  std::optional<Radar> radar;
  std::vector<NewsItem> news;
  std::vector<std::string> errors;  // "<section>: <error>", never written to live.xml
  bool operator==(const Live&) const = default;
};

// The live document of the last refresh, owned by the program and shared by the refresh task
// and the panel. Its lock is taken with no other lock held, only to copy the pointer.
class LiveRecord {
 public:
  std::shared_ptr<const Live> current() TL_EXCLUDES(mu_) {
    Lock l(mu_);
    return doc_;
  }
  void set(std::shared_ptr<const Live> doc) TL_EXCLUDES(mu_) {
    Lock l(mu_);
    doc_ = std::move(doc);
  }

 private:
  Mutex mu_;
  std::shared_ptr<const Live> doc_ TL_GUARDED_BY(mu_);
};

// The live.xml tree (root element "live").
XmlElement liveToXML(const Live& l);
// The JSON form (keys in field order).
ojson liveToJSON(const Live& l);
// Reads the JSON form; members that are missing or of another type are left empty.
Live liveFromJSON(const json& j);

ojson nowToJSON(const Now& n);
ojson radarToJSON(const Radar& r);

}  // namespace tl
