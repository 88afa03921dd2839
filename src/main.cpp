// Start-up sequence of Tillvale Link.
#include <chrono>
#include <cstring>
#include <thread>

#include "app/program.h"
#include "core/config.h"
#include "core/env.h"
#include "core/files.h"
#include "core/folders.h"
#include "panel/server.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace tl;
  bool background = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--background") == 0 || std::strcmp(argv[i], "-b") == 0) background = true;

  // Lives until the process leaves through exitProcess; never destroyed while loops run.
  auto* program = new Program(servicesFromEnv());
  State& st = program->state();

  auto dir = configDir();
  ignore(makeDirs(dir));  // a missing folder shows as failed writes, each reported where it happens

  const std::string listenAddr = program->services().listenAddr;
  const std::string panelURL = "http://" + listenAddr + "/";
  auto listener = openListener(listenAddr);
  if (!listener) {
    // Another instance holds the port: show it to the user and leave. Its log is left alone.
    if (!background) platform::openBrowser(panelURL);
    exitProcess(0);
  }
  // Emptied only now that this is the one running instance (truncating under a running one
  // would leave it writing after a run of NUL bytes).
  st.file.open(dir / "tillvalelink.log");

  std::string settingsNote;
  {
    Config cfg = loadConfig(&settingsNote);
    Lock l(st.mu);
    st.cfg = std::move(cfg);
  }
  st.logf("{} {} started", kProductName, kVersion);
  if (!settingsNote.empty()) st.logLine(settingsNote);

  // Long-lived loops, in start-up order; the picture import loop and the updater join them.
  program->start();

  if (!background) {
    std::thread([panelURL] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      platform::openBrowser(panelURL);
    }).detach();
  }

  if (auto err = serve(**listener, program->panelDeps())) {
    st.file.line("control panel: " + err.message());
    exitProcess(1);
  }
  exitProcess(0);
}
