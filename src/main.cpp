// Start-up sequence of Tillvale Link.
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "app/program.h"
#include "core/config.h"
#include "core/env.h"
#include "core/files.h"
#include "core/folders.h"
#include "panel/key.h"
#include "panel/server.h"
#include "platform/platform.h"

namespace {

// One line on standard output, at once (a pipe or file would otherwise hold it back).
void tellTerminal(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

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
  // The panel opens only with this user's key: the browser gets it in the address once and keeps
  // it as a cookie. Without a key file this run makes one that lasts until it ends.
  auto savedKey = loadPanelKey(dir);
  const std::string key = savedKey ? *savedKey : randomHex(32);
  auto listener = openListener(listenAddr);
  if (!listener) {
    // The port is taken. When it is this program of this user (it proves the same key), show it
    // to the user; anything else gets nothing of ours. The running instance's log is left alone.
    if (!background) {
      if (panelKnowsKey(listenAddr, key)) {
        tellTerminal(fmt::format("{} is already running: control panel at http://{}/", kProductName,
                                 panelAddress(listenAddr)));
        platform::openBrowser("http://" + panelAddress(listenAddr) + "/?key=" + key);
      } else {
        const std::string taken =
            fmt::format("the control panel's port {} is taken by another program", panelAddress(listenAddr));
        tellTerminal(taken);
        st.file.open(dir / "tillvalelink.log", LogFile::Mode::Append);
        st.logf("{}", taken);
      }
    }
    exitProcess(0);
  }
  setPanelKey(**listener, key);
  program->setCallPage(listenAddress(**listener), key);
  // Emptied only now that this is the one running instance (truncating under a running one
  // would leave it writing after a run of NUL bytes).
  st.file.open(dir / "tillvalelink.log");
  if (!savedKey) st.logf("control panel key: {}", savedKey.error().message());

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

  // Whoever started it from a terminal sees where the panel is and how to end the program.
  tellTerminal(fmt::format("{} {} is running: control panel at http://{}/ - stop it there or with Ctrl+C",
                           kProductName, kVersion, listenAddress(**listener)));

  if (!background) {
    const std::string url = "http://" + listenAddress(**listener) + "/?key=" + key;
    runAfter(**listener, std::chrono::milliseconds(400), [url] { platform::openBrowser(url); });
  }

  if (auto err = serve(**listener, program->panelDeps())) {
    st.file.line("control panel: " + err.message());
    exitProcess(1);
  }
  exitProcess(0);
}
