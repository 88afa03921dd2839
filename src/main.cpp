// Start-up sequence of Tillvale Link.
#include <chrono>
#include <cstring>
#include <thread>

#include "core/config.h"
#include "core/env.h"
#include "core/files.h"
#include "core/state.h"
#include "hub/identity.h"
#include "hub/pictures.h"
#include "hub/runs.h"
#include "hub/sync.h"
#include "link/bus.h"
#include "live/live.h"
#include "live/refresh.h"
#include "live/weather.h"
#include "panel/api.h"
#include "panel/server.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace tl;
  loadEnv();
  // Workers that run whatever happens next.
  startVideoWorker();

  bool background = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--background") == 0 || std::strcmp(argv[i], "-b") == 0) background = true;

  auto dir = configDir();
  ignore(makeDirs(dir));  // a missing folder shows as failed writes, each reported where it happens

  const std::string panelURL = "http://" + listenAddr + "/";
  auto listener = openListener(listenAddr);
  if (!listener) {
    // Another instance holds the port: show it to the user and leave. Its log is left alone.
    if (!background) platform::openBrowser(panelURL);
    exitProcess(0);
  }
  // Emptied only now that this is the one running instance (truncating under a running one
  // would leave it writing after a run of NUL bytes).
  openLogFile(dir / "tillvalelink.log");

  {
    Config cfg = loadConfig();
    std::lock_guard<std::mutex> l(S.mu);
    S.cfg = std::move(cfg);
  }
  S.logf("{} {} started", kProductName, kVersion);

  // What the control panel asks of the live cycle.
  panelHooks().liveJSON = [](const Live& l) { return json(liveToJSON(l)); };
  panelHooks().resetPoints = resetPointsCache;
  panelHooks().switchHubAccount = switchHubAccount;
  panelHooks().playerLastUse = lastUseOf;

  // Long-lived loops, in start-up order.
  std::thread(loop).detach();  // live refresh
  std::thread(busLoop).detach();
  std::thread(hubLoop).detach();
  // Then the picture import loop and the updater, in that order.

  if (!background) {
    std::thread([panelURL] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      platform::openBrowser(panelURL);
    }).detach();
  }

  if (auto err = serve(**listener)) {
    logFileLine("control panel: " + err.message());
    exitProcess(1);
  }
  exitProcess(0);
}
