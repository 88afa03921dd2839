// Feeds arbitrary bytes to the live-data readers of outside input: news feeds (and their text and
// date helpers), radar GIFs and the JSON form of the live document. Each must refuse or read, never
// crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/gif.h"
#include "core/json.h"
#include "live/feeds.h"
#include "live/live.h"
#include "live/radar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto items = tl::parseFeed(bytes))
    for (const auto& n : *items) (void)(n.title.size() + n.text.size());
  (void)tl::cleanText(bytes);
  (void)tl::shortDate(bytes.substr(0, 64));
  if (auto frames = tl::gifFrames(bytes, tl::kRadarFrames))
    for (const auto& f : *frames) {
      // Every output frame is a whole opaque canvas.
      if (f.empty() || f.at(f.maxX - 1, f.maxY - 1)[3] != 255) __builtin_trap();
    }
  if (auto j = tl::parseJSON(bytes)) (void)tl::liveToJSON(tl::liveFromJSON(*j));
  return 0;
}
