#include "live/feeds.h"

#include <ctime>
#include <optional>

#include "core/text.h"
#include "live/feed_document.h"
#include "live/weather.h"
#include "platform/timeconv.h"

namespace tl {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// ---- dates ----

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  // Between lo and hi decimal digits.
  bool num(int lo, int hi, int& out) {
    size_t n = 0;
    int v = 0;
    while (i + n < s.size() && n < size_t(hi) && s[i + n] >= '0' && s[i + n] <= '9') v = v * 10 + (s[i + n++] - '0');
    if (n < size_t(lo)) return false;
    // A longer run of digits than the field allows does not fit.
    if (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') return false;
    i += n;
    out = v;
    return true;
  }
  // One of a table of three-letter words, compared without regard to case; gives its index.
  bool word(const char* const* table, int count, int& out) {
    if (i + 3 > s.size()) return false;
    for (int k = 0; k < count; ++k)
      if (equalFoldASCII(s.substr(i, 3), table[k])) {
        i += 3;
        out = k;
        return true;
      }
    return false;
  }
  // A fraction of a second after the seconds field.
  void fraction() {
    if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && s[i + 1] >= '0' && s[i + 1] <= '9') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
  }
};

struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int offset = 0;  // seconds east of UTC
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

bool valid(const Stamp& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= daysIn(t.year, t.month) && t.hour <= 23 &&
         t.min <= 59 && t.sec <= 59;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t unixOf(const Stamp& t) {
  return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.min * 60 + t.sec - t.offset;
}

// "+0000" style offset.
bool numericZone(Cursor& c, int& offset) {
  int sign = c.lit('+') ? 1 : c.lit('-') ? -1 : 0;
  int hhmm = 0;
  if (!sign || !c.num(4, 4, hhmm)) return false;
  if (hhmm / 100 > 24 || hhmm % 100 > 59) return false;
  offset = sign * ((hhmm / 100) * 3600 + (hhmm % 100) * 60);
  return true;
}

// "GMT", "EST", "CEST" style names. The North American names of mail and feed dates carry their
// offsets; any other name is read as UTC.
bool namedZone(Cursor& c, int& offset) {
  size_t n = 0;
  while (c.i + n < c.s.size() && ((c.s[c.i + n] >= 'A' && c.s[c.i + n] <= 'Z') || (c.s[c.i + n] >= 'a' && c.s[c.i + n] <= 'z')))
    ++n;
  if (n < 3 || n > 5) return false;
  std::string_view z = c.s.substr(c.i, n);
  c.i += n;
  struct Known {
    const char* name;
    int hours;
  };
  static const Known known[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  offset = 0;
  for (const auto& k : known)
    if (z == k.name) offset = k.hours * 3600;
  return true;
}

// How the zone of an RFC 1123 date is written: "+0100" or "GMT"/"EST".
enum class ZoneForm { Numeric, Named };

// "Tue, 05 Mar 2024 09:00:00 <zone>"; dayDigits is 2 for the fixed form, 1 for one or two.
std::optional<Stamp> rfc1123(std::string_view s, int dayDigits, ZoneForm zone) {
  Cursor c{s};
  Stamp t;
  int ignore = 0;
  if (!c.word(kDays, 7, ignore) || !c.lit(',') || !c.lit(' ')) return std::nullopt;
  if (!c.num(dayDigits, 2, t.day) || !c.lit(' ')) return std::nullopt;
  if (!c.word(kMonths, 12, t.month) || !c.lit(' ')) return std::nullopt;
  t.month += 1;
  if (!c.num(4, 4, t.year) || !c.lit(' ')) return std::nullopt;
  if (!c.num(1, 2, t.hour) || !c.lit(':') || !c.num(2, 2, t.min) || !c.lit(':') || !c.num(2, 2, t.sec))
    return std::nullopt;
  c.fraction();
  if (!c.lit(' ')) return std::nullopt;
  bool zoneRead = zone == ZoneForm::Named ? namedZone(c, t.offset) : numericZone(c, t.offset);
  if (!zoneRead || !c.done()) return std::nullopt;
  if (!valid(t)) return std::nullopt;
  return t;
}

// "2024-03-05T09:00:00.123Z" or with "+01:00".
std::optional<Stamp> rfc3339(std::string_view s) {
  Cursor c{s};
  Stamp t;
  if (!c.num(4, 4, t.year) || !c.lit('-') || !c.num(2, 2, t.month) || !c.lit('-') || !c.num(2, 2, t.day) ||
      !c.lit('T') || !c.num(2, 2, t.hour) || !c.lit(':') || !c.num(2, 2, t.min) || !c.lit(':') ||
      !c.num(2, 2, t.sec))
    return std::nullopt;
  c.fraction();
  if (!c.lit('Z')) {
    int sign = c.lit('+') ? 1 : c.lit('-') ? -1 : 0;
    int hh = 0, mm = 0;
    if (!sign || !c.num(2, 2, hh) || !c.lit(':') || !c.num(2, 2, mm) || hh > 23 || mm > 59) return std::nullopt;
    t.offset = sign * (hh * 3600 + mm * 60);
  }
  if (!c.done() || !valid(t)) return std::nullopt;
  return t;
}

std::optional<std::tm> localTm(int64_t unix) {
  return platform::localTime(std::time_t(unix));
}

// The most headlines read from one feed (the live document shows the first few of each; this
// bounds the records, not what a real feed carries).
constexpr size_t kFeedMaxItems = 500;
// The most markup a feed may hold to be read at all, counted as its '<' and '=' signs (at least
// one per element or attribute): a read element costs about 100 bytes however short its text.
constexpr size_t kFeedMaxMarkup = 1000000;

size_t markupCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (c == '<' || c == '=');
  return n;
}

}  // namespace

std::string cleanText(std::string_view s) {
  // Markup tags: "<" up to the next ">" becomes one blank; a "<" without a ">" stays.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      auto end = s.find('>', i + 1);
      if (end != std::string_view::npos) {
        out += ' ';
        i = end + 1;
        continue;
      }
    }
    out += s[i++];
  }
  static const std::pair<const char*, const char*> entities[] = {
      {"&nbsp;", " "},  {"&amp;", "&"},    {"&quot;", "\""}, {"&#39;", "'"},  {"&rsquo;", "'"},
      {"&lsquo;", "'"}, {"&ldquo;", "\""}, {"&rdquo;", "\""}, {"&mdash;", "-"}, {"&ndash;", "-"},
  };
  for (const auto& [from, to] : entities) replaceAll(out, from, to);
  return oneLine(out);
}

std::string shortDate(std::string_view raw) {
  const std::string s = trimSpace(raw);
  std::optional<Stamp> t = rfc1123(s, 2, ZoneForm::Numeric);
  if (!t) t = rfc1123(s, 2, ZoneForm::Named);
  if (!t) t = rfc3339(s);
  if (!t) t = rfc1123(s, 1, ZoneForm::Numeric);
  if (!t) return "";
  auto tm = localTm(unixOf(*t));
  if (!tm || tm->tm_mon < 0 || tm->tm_mon > 11) return "";
  return std::string(kMonths[tm->tm_mon]) + " " + std::to_string(tm->tm_mday);
}

Result<std::vector<NewsItem>> parseFeed(std::string_view body) {
  if (markupCount(body) > kFeedMaxMarkup) return fail(Error("the feed holds too many elements", ErrKind::TooLarge));
  auto read = readFeedDocument(body, kFeedMaxMarkup);
  if (!read) return fail(read.error());
  const FeedDocument& doc = *read;
  const FeedElement* root = &doc.root();
  auto text = [&](const FeedElement* parent, std::string_view name) { return doc.textOf(doc.child(parent, name)); };

  std::vector<NewsItem> items;
  const FeedElement* channel = doc.child(root, "channel");
  std::string source = cleanText(text(channel, "title"));
  for (const FeedElement* it : doc.children(channel, "item")) {
    if (items.size() >= kFeedMaxItems) break;
    NewsItem n;
    n.title = clip(cleanText(text(it, "title")), 160);
    n.source = source;
    n.date = shortDate(text(it, "pubDate"));
    n.text = clip(cleanText(text(it, "description")), 600);
    items.push_back(std::move(n));
  }
  if (source.empty()) source = cleanText(text(root, "title"));
  for (const FeedElement* e : doc.children(root, "entry")) {
    if (items.size() >= kFeedMaxItems) break;
    NewsItem n;
    n.title = clip(cleanText(text(e, "title")), 160);
    n.source = source;
    n.date = shortDate(text(e, "updated"));
    n.text = clip(cleanText(text(e, "summary")), 600);
    items.push_back(std::move(n));
  }
  return items;
}

Result<std::vector<NewsItem>> fetchFeed(const std::string& url) {
  auto body = get(url, "application/rss+xml, application/xml, text/xml");
  if (!body) return fail(body.error());
  auto items = parseFeed(*body);
  if (!items) return fail(wrap(items.error(), url));
  return items;
}

}  // namespace tl
