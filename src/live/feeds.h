// News headlines from RSS 2.0 and Atom feeds, cleaned into short single-line texts.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl {

struct NewsItem {
  std::string title;   // cleaned, at most 160 characters
  std::string source;  // the feed's title, cleaned
  std::string date;    // "Mar 7" in local time, or empty
  std::string text;    // cleaned, at most 600 characters
  bool operator==(const NewsItem&) const = default;
};

// Fetches and reads one feed: every RSS item of its channel, then every Atom entry.
Result<std::vector<NewsItem>> fetchFeed(const std::string& url);
// Reads a feed document (as fetchFeed does after the download).
Result<std::vector<NewsItem>> parseFeed(std::string_view body);

// Drops markup tags, decodes the ten common HTML entities and joins the words with single blanks.
std::string cleanText(std::string_view s);
// A feed date (RFC 1123 with a numeric or named zone, RFC 3339, or RFC 1123 with a one-digit
// day) as the month abbreviation and day in local time; "" when no form fits.
std::string shortDate(std::string_view s);

}  // namespace tl
