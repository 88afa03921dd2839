#include "app/program.h"

#include "apps/blinkly.h"
#include "apps/books.h"
#include "apps/clips.h"
#include "apps/mail.h"
#include "apps/pages.h"
#include "social/chain.h"
#include "social/dealer.h"
#include "social/extras.h"
#include "hub/identity.h"
#include "hub/messages.h"
#include "hub/sync.h"
#include "live/hub_weather.h"
#include "live/live.h"
#include "core/files.h"
#include "platform/platform.h"
#include "store/appstore.h"
#include "updater/apply.h"
#include "updater/check.h"

namespace tl {

namespace {

std::array<std::unique_ptr<WorkerPool>, kLaneCount> makeLanes(const LaneSizes& n, const EscapeReport& report) {
  std::array<std::unique_ptr<WorkerPool>, kLaneCount> lanes;
  auto make = [&](Lane l, size_t threads, size_t queue) {
    lanes[size_t(l)] = std::make_unique<WorkerPool>(threads, queue, report);
  };
  make(Lane::Local, n.local, n.queue);
  make(Lane::Hub, n.hub, n.queue);
  make(Lane::AI, size_t(kMaxAICalls), n.queue);
  make(Lane::Archive, n.archive, n.queue);
  make(Lane::Long, kLongLaneThreads, kLongLaneQueue);
  return lanes;
}

}  // namespace

json Program::Actions::liveJSON(const Live& l) { return json(tl::liveToJSON(l)); }

void Program::Actions::resetPoints() { p_.weather_.resetPointsCache(); }

void Program::Actions::switchHubAccount(Config& c) { tl::switchHubAccount(c); }

void Program::Actions::hostAccountChanged() { resetMessages(*p_.runs_.runFor("host")); }

TimePoint Program::Actions::playerLastUse(const std::string& key) { return p_.runs_.lastUseOf(key); }

void Program::Actions::openBrowser(const std::string& url) { ignore(platform::openBrowser(url)); }

json Program::Actions::voiceState() { return tl::voiceState(p_.voiceDeps_); }

void Program::setCallPage(std::function<void()> open) { tl::setCallPage(voiceDeps_, std::move(open)); }

json Program::Actions::updateState() {
  UpdStatus st = updStatus(p_.upd_);
  return {{"state", updStateText(st.state)},
          {"installed", st.installed}, {"kind", st.kind},
          {"latest", st.latest},     {"size", st.size},           {"done", st.done},
          {"progress", st.progress}, {"error", st.error},         {"checked", st.checked},
          {"applied", st.applied}};
}

json Program::Actions::modStoreState() {
  json list = json::array();
  for (const MsProgress& p : msDownloads(p_.modStore_))
    list.push_back({{"name", p.name},
                    {"done", p.done},
                    {"size", p.size},
                    {"progress", double(p.done) / double(p.size < 1 ? 1 : p.size)}});
  return list;
}

Program::Program(Services services, Folders folders, const TimeSource* clock, LaneSizes lanes)
    : services_(std::move(services)),
      clock_(clock ? *clock : systemTime_),
      state_(std::move(folders)),
      runs_(hub_.wake, clock_, state_.folders.settings),
      vids_(clock_),
      weather_(services_.nwsBase, services_.radarBase),
      trust_(state_.folders.settings / "release_trust.json", state_, clock_),
      voiceDeps_{voice_, state_, runs_, services_, clock_},
      aiDeps_{services_.claudeBase, services_.openaiBase,
              [this] {
                Lock l(bus_.mu);
                ++bus_.aiCount;
              },
              &hubDeps_},
      hubDeps_{state_, hub_, runs_, vids_, services_, clock_, {}, &decodes_, &pictures_},
      liveDeps_{state_, live_, weather_, clock_,
                [this](Live& live, const std::filesystem::path& dir, const Config& c) {
                  return hubWeather(services_.hubCAFile, live, dir, c, &decodes_);
                },
                [this] { return hub_.feature("weather"); }, &decodes_},
      updDeps_{state_, upd_, trust_, clock_, UpdHTTP{services_.hubCAFile}, builtInPinnedKeys(),
               [](std::string_view u) { return isDefaultHub(u); }, gameRunning},
      modStoreDeps_{hubDeps_, updDeps_, modStore_},
      filmDeps_{services_.archiveBase, state_, filmTargets_, [this](const Download& d) { putDownload(bus_, d); },
                &decodes_, &stop_},
      channelDeps_{state_, tv_, clock_, services_.hubCAFile},
      pcmDeps_{state_, pcm_, clock_, pcMediaRunPlatform, &decodes_},
      importDeps_{state_, imports_, clock_, &decodes_},
      actions_(*this),
      panelDeps_{state_, live_, hub_, bus_, services_, clock_, actions_, signin_, &voiceDeps_},
      dispatchDeps_{table_, state_, aiGate_},
      busDeps_{state_, bus_, [this] { return hub_.summary(); }, clock_,
                [this](const RequestContext& ctx, const Request& req) { runRequest(ctx, req); },
                [this](const std::filesystem::path& dir) { pcMediaTick(pcmDeps_, dir); }},
      lanes_(makeLanes(lanes, [this](const std::string& what) { state_.logf("request: {}", what); })) {
  // The updater settles the mod store's installs cut short too, at start-up and before each check,
  // with its apply lock held.
  updDeps_.recoverOtherInstalls =
      [this](const std::filesystem::path& mods)
          TL_REQUIRES(modStoreDeps_.upd.upd.applyMu) { msRecoverInstalls(modStoreDeps_, mods); };
  // The host's sync keeps dealer.xml current.
  hubDeps_.steps.dealer = [this](const Config& c, const std::filesystem::path& dir) {
    return dealerSync(hubDeps_, c, dir);
  };
  // The host's sync mirrors the hub's wallpapers beside the link folder.
  hubDeps_.steps.wallpapers = [this](const Config& c, const std::filesystem::path& dir,
                                     const std::optional<std::vector<std::string>>& stems) {
    syncWallpapers(hubDeps_, dir, stems, c);
  };
  // The host's call list makes the current voice call, which opens the call page.
  hubDeps_.steps.calls = [this](const Config&, const std::vector<xCall>& calls) { voiceUpdate(voiceDeps_, calls); };
  // Every subsystem joins the request table; later ones add their kinds and hub links here.
  registerAIRequests(table_, aiDeps_);
  registerHubRequests(table_, hubDeps_);
  registerBookRequests(table_, hubDeps_);
  registerStoreRequests(table_, hubDeps_);
  registerModStoreRequests(table_, modStoreDeps_);
  // The phone apps' links, in the chain's order: pages and groups, mail, picture chat, then clip
  // posts.
  registerPagesRequests(table_, hubDeps_);
  registerMailRequests(table_, hubDeps_);
  registerBlinklyRequests(table_, hubDeps_);
  registerClipRequests(table_, hubDeps_);
  registerUpdaterRequests(table_, updDeps_);
  registerFilmRequests(table_, filmDeps_);
  registerPCMediaRequests(table_, pcmDeps_);
}

Program::~Program() {
  stop_ = true;
  state_.wake.post();
  hub_.wake.post();
  vids_.stop();
  upd_.stop.stop();
  tv_.wake.post();
  imports_.wake.post();
  for (auto& t : loops_) t.join();
  // The bus has stopped, so nothing starts the supervisor again.
  pcMediaShutdown(pcmDeps_);
  upd_.task.join();
}

Error Program::open() {
  const std::filesystem::path& dir = state_.folders.settings;
  Error err = makeDirs(dir);
  // Emptied only now that this is the one running instance (truncating under a running one
  // would leave it writing after a run of NUL bytes).
  if (!state_.file.open(dir / kLogFileName) && !err) err = Error("cannot open " + pathToUTF8(dir / kLogFileName));
  std::string settingsNote;
  {
    Config cfg = loadConfig(dir, &settingsNote);
    Lock l(state_.mu);
    state_.cfg = std::move(cfg);
  }
  state_.logf("{} {} started", kProductName, kVersion);
  if (!settingsNote.empty()) state_.logLine(settingsNote);
  return err;
}

void Program::noteInLog(const std::string& line) {
  const std::filesystem::path& dir = state_.folders.settings;
  ignore(makeDirs(dir));  // a missing folder leaves the line on standard error
  state_.file.open(dir / kLogFileName, LogFile::Mode::Append);
  state_.logLine(line);
}

void Program::start() {
  loops_.emplace_back([this] {
    while (!stop_ && !vids_.stopped())
      runGuarded([this] { vids_.runOne(std::chrono::hours(1), state_); },
                 [this](const std::string& what) { state_.logf("video: {}", what); });
  });
  loops_.emplace_back([this] { channelLoop(channelDeps_, stop_); });
  loops_.emplace_back([this] { loopUntil(liveDeps_, stop_); });
  loops_.emplace_back([this] { busLoop(busDeps_, stop_); });
  loops_.emplace_back([this] { hubLoop(hubDeps_, stop_); });
  loops_.emplace_back([this] { importLoop(importDeps_, stop_); });
  loops_.emplace_back([this] { updaterLoop(updDeps_); });
}

void Program::runRequest(const RequestContext& ctx, const Request& req) {
  const DispatchDeps& d = dispatchDeps_;
  if (lane(laneFor(table_, ctx, req)).trySubmit([&d, ctx, req] { handle(d, ctx, req); })) return;
  Error busy(kErrBusy, ErrKind::Busy);
  state_.logf("{} failed: {}", req.kind, busy.message());
  answerWith(ctx, req, busy);
}

}  // namespace tl
