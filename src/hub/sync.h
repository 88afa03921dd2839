// The hub sync loop: handshake, polls every few seconds, full syncs on change, and the
// identity documents social.xml and calls.xml it writes for the phone.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/timefmt.h"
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
  Picker(Config cfg, std::filesystem::path d, bool o) : c(std::move(cfg)), dir(std::move(d)), on(o) {}
  // The local file of a picture stem in sub-folder sub; "" when off, empty or failed.
  std::string get(const std::string& sub, const std::string& stem) const;
  std::string picture(std::string_view sub, std::string_view stem) const override;
  std::string video(std::string_view stem) const override;
  std::string messagePicture(std::string_view id) const override;
  // Resolves every picture of a post (avatar, picture, page avatar, media, shared post) and
  // sorts its reactions.
  void post(xPost& x) const;
};

// Steps of a sync that feed other subsystems; each is skipped while unset.
struct SyncHooks {
  // The dealer refresh of the host (dealer.xml).
  std::function<Error(const Config& c, const std::filesystem::path& dir)> dealer;
  // The host's wallpaper stems.
  std::function<void(const Config& c, const std::filesystem::path& dir, const std::vector<std::string>& stems)>
      wallpapers;
  // The host's call list on every poll (voice calls).
  std::function<void(const Config& c, const std::vector<xCall>& calls)> calls;
};
extern SyncHooks syncHooks;

// The loop's connection state; one step is one pass of the loop.
struct HubLoop {
  bool connected = false;
  bool attempted = false;
  SteadyTime lastAttempt{};  // steady clock: the 10 s between handshakes
  HandshakeTerms terms;      // what the last handshake attempt was made with
  void step();
};

// The task started at program start; runs until the process ends.
void hubLoop();
// One tick for one identity.
Error tickRun(const Config& c, const std::filesystem::path& game, const std::string& key);
// One full sync of identity record r into folder dir.
Error runSync(const Config& c, const std::filesystem::path& dir, IdRun& r, bool feeds, bool boards, bool pics);
// Writes calls.xml when the call list changed since the last write.
void writeCalls(const Config& c, const std::filesystem::path& dir, std::vector<xCall> calls, IdRun& r, bool pics);

}  // namespace tl
