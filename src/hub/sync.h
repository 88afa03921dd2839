// The hub sync loop: handshake, polls every few seconds, full syncs on change, and the
// identity documents social.xml and calls.xml it writes for the phone.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "base/error.h"
#include "core/timefmt.h"
#include "hub/deps.h"
#include "hub/records.h"
#include "hub/sync_messages.h"
#include "hub/sync_pictures.h"
#include "hub/sync_plan.h"
#include "platform/clock.h"

namespace tl {

struct IdRun;

// The picture resolver of one identity's documents: only the host's pictures are fetched.
struct Picker : PictureSource {
  Config c;
  std::filesystem::path dir;
  bool on = false;
  VideoQueue* vids = nullptr;  // where videos are queued; none: videos are not fetched
  DecodeSlots* decodes = nullptr;  // the program's decode turns
  PictureIndex* index = nullptr;   // the program's index of cached pictures
  Picker(Config cfg, std::filesystem::path d, bool o, VideoQueue* v = nullptr, DecodeSlots* dec = nullptr,
         PictureIndex* idx = nullptr)
      : c(std::move(cfg)), dir(std::move(d)), on(o), vids(v), decodes(dec), index(idx) {}
  // The local file of a picture stem in sub-folder sub; "" when off, empty or failed.
  std::string get(const std::string& sub, const std::string& stem) const;
  std::string picture(std::string_view sub, std::string_view stem) const override;
  std::string video(std::string_view stem) const override;
  std::string messagePicture(std::string_view id) const override;
  // Resolves every picture of a post (avatar, picture, page avatar, media, shared post) and
  // sorts its reactions.
  void post(xPost& x) const;
};

// The loop's connection state; one step is one pass of the loop.
struct HubLoop {
  const HubDeps& deps;
  bool connected = false;
  bool attempted = false;
  SteadyTime lastAttempt{};  // steady clock: the 10 s between handshakes
  HandshakeTerms terms;      // what the last handshake attempt was made with
  void step();
};

// The sync task: a step, then a wait of a second or until the hub status's wake-up is posted;
// returns once stop is true.
void hubLoop(const HubDeps& deps, const std::atomic<bool>& stop);
// One tick for one identity. *polled (when given) is set when the tick asked the hub for its
// poll; most ticks make no call at all.
Error tickRun(const HubDeps& deps, const Config& c, const std::filesystem::path& game, const std::string& key,
              bool* polled = nullptr);
// What a full sync asks for beyond the profile, messages and calls.
struct SyncParts {
  bool feeds = false;     // the four post lists
  bool boards = false;    // the leaderboards
  bool pictures = false;  // fetch the pictures the records name (the host's only)
};
// One full sync of identity record r into folder dir.
Error runSync(const HubDeps& deps, const Config& c, const std::filesystem::path& dir, IdRun& r, const SyncParts& parts);
// Writes calls.xml when the call list changed since the last write.
void writeCalls(const HubDeps& deps, const Config& c, const std::filesystem::path& dir, std::vector<xCall> calls, IdRun& r, bool pics);

}  // namespace tl
