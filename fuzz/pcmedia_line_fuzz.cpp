// Feeds arbitrary bytes to the media helper's status line parser, as a helper that writes garbage
// would: it must refuse or parse, never crash. A parsed line becomes the phone's state, whose
// position stays within the track and whose texts stay within their lengths, and whose document
// parses back; a text taken as a phone button gives a command the helper knows or an error.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "core/xml.h"
#include "media/pcmedia.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto line = tl::parsePCLine(bytes);
  if (line) {
    // Now, and a moment after the line's own time (where a playing position is moved on).
    for (int64_t now : {int64_t(1'700'000'000'000), line->upd > 0 && line->upd < INT64_MAX - 5000 ? line->upd + 5000 : 0}) {
      tl::PCState st = tl::pcStateFrom(now, *line);
      if (st.pos < 0 || st.dur < 0 || st.dur > tl::kPCMaxDurMs || st.pos > st.dur) __builtin_trap();
      if (st.canSeek && st.dur == 0) __builtin_trap();
      if (tl::runeCount(st.title) > 160 || tl::runeCount(st.artist) > 120 || tl::runeCount(st.album) > 120 ||
          tl::runeCount(st.err) > 200)
        __builtin_trap();
      const std::string xml = tl::renderXML(st.toXML(tl::TimePoint{}));
      pugi::xml_document doc;
      if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) __builtin_trap();
    }
    (void)tl::pcAppName(line->app);
  }
  // The same bytes as a phone button with a position.
  const size_t half = size / 2;
  auto cmd = tl::pcMediaCmdLine(bytes.substr(0, half), bytes.substr(half));
  if (cmd && *cmd != "toggle" && *cmd != "play" && *cmd != "pause" && *cmd != "next" && *cmd != "prev" &&
      !cmd->starts_with("seek "))
    __builtin_trap();
  return 0;
}
