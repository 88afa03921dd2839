// The program object: owns every shared record, the service addresses, the clock, the request
// table and the workers, and hands each subsystem the part it needs when it is built.
#pragma once
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ai/assistant.h"
#include "apps/voice.h"
#include "core/env.h"
#include "core/state.h"
#include "core/workers.h"
#include "hub/deps.h"
#include "link/bus.h"
#include "link/dispatch.h"
#include "live/refresh.h"
#include "live/weather.h"
#include "media/channel.h"
#include "media/films.h"
#include "media/import.h"
#include "media/pcmedia.h"
#include "panel/api.h"
#include "panel/signin.h"
#include "platform/clock.h"
#include "request/table.h"
#include "store/modstore.h"
#include "updater/deps.h"
#include "updater/trust.h"

namespace tl {

// How many workers each request lane may run at once (see Lane). A lane starts workers as requests
// arrive and lets idle ones go, so an idle program runs none. The lanes that wait on a peer are
// sized for waiting, not for cores: a hub call can take 45 s, and every request of a full game's
// phones waiting on a stalled hub is still answered as soon as the hub answers.
struct LaneSizes {
  size_t local = 8;    // kinds that call no outside service
  size_t hub = 64;
  size_t archive = 16;  // film searches
  size_t queue = kWorkQueueCap;  // requests that may wait in a lane beyond its workers
};
// The AI lane runs as many workers as AI questions may be in flight, so a question waiting for
// its turn holds no worker. The long lane (film and mod downloads): this many at once, the rest
// queued.
inline constexpr size_t kLongLaneThreads = 3;
inline constexpr size_t kLongLaneQueue = 32;
// The activity log's file in the settings folder.
inline constexpr const char* kLogFileName = "tillvalelink.log";

class Program {
 public:
  // folders: the user's folders (main reads them from the environment; tests give their own).
  // clock: the real clocks unless a test gives its own (which must outlive the program).
  Program(Services services, Folders folders, const TimeSource* clock = nullptr, LaneSizes lanes = {});
  // Stops the loops, lets the workers finish what they hold, and joins every thread.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The run's first step, once this is the one running instance: makes the settings folder,
  // opens the log file there (emptied), reads the settings and logs the start-up line (and a note
  // when the settings file could not be read). Returns why the folder or the log file could not
  // be made; the program runs on without them (log lines then go to standard error, and each
  // failed write is reported where it happens).
  Error open();
  // For a start that does not run: appends a line to the log file of the settings folder.
  void noteInLog(const std::string& line);

  // Starts the long-lived loops in start-up order: the video downloads, the wardrobe TV, the live
  // refresh, the bus, the hub sync, the picture import and the updater.
  void start();

  // Hands an accepted request to the workers of its lane; a full lane answers it at once with
  // kErrBusy.
  void runRequest(const RequestContext& ctx, const Request& req);

  State& state() { return state_; }
  LiveRecord& live() { return live_; }
  HubStatus& hub() { return hub_; }
  BusRecord& bus() { return bus_; }
  Runs& runs() { return runs_; }
  VideoQueue& videos() { return vids_; }
  WeatherSource& weather() { return weather_; }
  UpdRecord& updater() { return upd_; }
  PCMedia& pcMedia() { return pcm_; }
  TrustStore& trust() { return trust_; }
  const Services& services() const { return services_; }
  const Folders& folders() const { return state_.folders; }
  const TimeSource& clock() const { return clock_; }
  RequestTable& table() { return table_; }
  WorkerPool& lane(Lane l) { return *lanes_[size_t(l)]; }
  const HubDeps& hubDeps() const { return hubDeps_; }
  const LiveDeps& liveDeps() const { return liveDeps_; }
  const BusDeps& busDeps() const { return busDeps_; }
  const PanelDeps& panelDeps() const { return panelDeps_; }
  const DispatchDeps& dispatchDeps() const { return dispatchDeps_; }
  const UpdaterDeps& updaterDeps() const { return updDeps_; }
  ModStoreRecord& modStore() { return modStore_; }
  const ModStoreDeps& modStoreDeps() const { return modStoreDeps_; }
  const FilmDeps& filmDeps() const { return filmDeps_; }
  const ChannelDeps& channelDeps() const { return channelDeps_; }
  TvState& tv() { return tv_; }
  VoiceRecord& voice() { return voice_; }
  const VoiceDeps& voiceDeps() const { return voiceDeps_; }
  // How the call page is opened (the panel's own, through a one-time login). Set before start();
  // until then no call page opens.
  void setCallPage(std::function<void()> open);
  const PCMediaDeps& pcMediaDeps() const { return pcmDeps_; }
  const ImportDeps& importDeps() const { return importDeps_; }

 private:
  // The panel's actions, served by the program's own units.
  class Actions final : public PanelActions {
   public:
    explicit Actions(Program& p) : p_(p) {}
    json liveJSON(const Live& l) override;
    void resetPoints() override;
    void switchHubAccount(Config& c) override;
    void hostAccountChanged() override;
    TimePoint playerLastUse(const std::string& key) override;
    json updateState() override;
    json modStoreState() override;
    json voiceState() override;
    void openBrowser(const std::string& url) override;

   private:
    Program& p_;
  };

  Services services_;
  SystemTime systemTime_;
  const TimeSource& clock_;
  State state_;
  LiveRecord live_;
  HubStatus hub_;
  BusRecord bus_;
  Runs runs_;
  VideoQueue vids_;
  WeatherSource weather_;
  DecodeSlots decodes_;
  PictureIndex pictures_;
  UpdRecord upd_;
  TrustStore trust_;
  FilmTargets filmTargets_;
  TvState tv_;
  VoiceRecord voice_;
  VoiceDeps voiceDeps_;
  AIDeps aiDeps_;
  HubDeps hubDeps_;
  LiveDeps liveDeps_;
  UpdaterDeps updDeps_;
  ModStoreRecord modStore_;
  ModStoreDeps modStoreDeps_;
  FilmDeps filmDeps_;
  ChannelDeps channelDeps_;
  PCMedia pcm_;
  PCMediaDeps pcmDeps_;
  ImportRecord imports_;
  ImportDeps importDeps_;
  Actions actions_;
  SignInFlows signin_;
  PanelDeps panelDeps_;
  RequestTable table_;
  AIGate aiGate_{kMaxAICalls};
  DispatchDeps dispatchDeps_;
  BusDeps busDeps_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
  // Last, so they are destroyed first: their jobs use everything above. A stopping program
  // cancels the long lane's downloads (through stop_).
  std::array<std::unique_ptr<WorkerPool>, kLaneCount> lanes_;
};

}  // namespace tl
