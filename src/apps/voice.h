// Voice calls of the host player: the current call as the hub's call list shows it, the call page
// opened in the browser when a call becomes active, and the relay of the page's WebRTC signalling
// to the hub. Audio flows between the two browsers; none of it passes through here.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "base/mutex.h"
#include "core/state.h"
#include "core/timefmt.h"
#include "hub/calls.h"
#include "hub/runs.h"
#include "platform/clock.h"

namespace tl {

// The current call. Lock order: this mutex, then the State mutex.
struct VoiceRecord {
  Mutex mu TL_ACQUIRED_BEFORE(State::mu);
  std::string id TL_GUARDED_BY(mu);      // the current active call; empty when there is none
  std::string name TL_GUARDED_BY(mu);    // the other player's display name
  bool caller TL_GUARDED_BY(mu) = false;  // this PC placed the call
  TimePoint since TL_GUARDED_BY(mu){};   // when this program first saw the call active
  SteadyTime uiSeen TL_GUARDED_BY(mu){};  // when the panel last asked for the status snapshot
  std::string opened TL_GUARDED_BY(mu);  // the call whose page was opened last
  std::optional<SteadyTime> openedAt TL_GUARDED_BY(mu);  // when a call page was opened last
  // Opens the call page in the user's browser without waiting for it; unset: never opened.
  std::function<void()> openPage TL_GUARDED_BY(mu);
};

struct VoiceDeps {
  VoiceRecord& voice;
  State& state;
  Runs& runs;
  const Services& services;
  const TimeSource& clock;
};

// A panel that asked for a snapshot this recently is open and shows the call by itself.
inline constexpr auto kPanelSeenWindow = std::chrono::seconds(8);
// A call page opens at most this often, however many calls the hub reports.
inline constexpr auto kCallPageEvery = std::chrono::seconds(60);
// Largest signal body read; a longer one is cut and fails to decode.
inline constexpr size_t kMaxSignalBody = 32768;

// Sets how the call page is opened (the panel's "#call" page, through a one-time login).
void setCallPage(const VoiceDeps& d, std::function<void()> open);
// Takes the host's call list after a poll: the last active call becomes the current one; a call
// newly current opens the call page once, unless the voiceCalls setting is off, a panel polled
// within kPanelSeenWindow, or a call page opened less than kCallPageEvery ago (then it opens
// when that time is over, if the call is still current and no panel shows it).
void voiceUpdate(const VoiceDeps& d, const std::vector<xCall>& calls);
// The status snapshot's voice member: null without a current call, else {id, name, caller,
// since (Unix ms)}. Notes that the panel is open.
json voiceState(const VoiceDeps& d);

// An answer of a voice route: a status and its body, JSON unless text is set.
struct VoiceAnswer {
  int status = 200;
  std::string body;
  bool text = false;  // a plain-text refusal
};
// /api/voice/signal: a POST relays the page's signal {id, kind, data} (texts only) to the hub; a GET
// passes the hub's signals of call id after sequence after back unchanged.
VoiceAnswer voiceSignal(const VoiceDeps& d, std::string_view method, const std::string& id, const std::string& after,
                        std::string_view body);
// /api/voice/hangup: ends the current call on the hub (its failure ignored) and has the host's
// sync run at once, so the call list shows the end.
void voiceHangup(const VoiceDeps& d);

}  // namespace tl
