// What the hub subsystem is given when the program builds it: the records it shares with the
// rest of the program, the service addresses and the clock, and the sync steps that later
// subsystems add.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/env.h"
#include "base/error.h"
#include "core/image.h"
#include "core/state.h"
#include "hub/client.h"
#include "hub/picture_cache.h"
#include "hub/pictures.h"
#include "hub/video_queue.h"
#include "hub/records.h"
#include "hub/runs.h"
#include "hub/status.h"
#include "platform/clock.h"

namespace tl {

// Steps of a sync that feed other subsystems; each is skipped while unset.
struct SyncSteps {
  // The dealer refresh of the host (dealer.xml).
  std::function<Error(const Config& c, const std::filesystem::path& dir)> dealer;
  // The host's wallpaper stems (none when the answer had no list).
  std::function<void(const Config& c, const std::filesystem::path& dir,
                     const std::optional<std::vector<std::string>>& stems)>
      wallpapers;
  // The host's call list on every poll (voice calls).
  std::function<void(const Config& c, const std::vector<xCall>& calls)> calls;
};

struct HubDeps {
  State& state;
  HubStatus& status;
  Runs& runs;
  VideoQueue& vids;
  const Services& services;
  const TimeSource& clock;
  SyncSteps steps;
  DecodeSlots* decodes = nullptr;  // the program's decode turns (none: no waiting)
  PictureIndex* pictures = nullptr;  // the program's index of cached pictures (none: scan)

  // The authenticated JSON call of hub/client with the program's certificate setting.
  Error call(const Config& c, std::string_view method, std::string_view path, const HubBody& body = {},
             json* out = nullptr, std::chrono::seconds timeout = kHubAPITimeout) const {
    return hubDo(services.hubCAFile, c, method, path, body, out, timeout);
  }
};

}  // namespace tl
