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
#include "panel/opener.h"
#include "panel/server.h"
#include "platform/platform.h"

namespace {

// Opens the user's browser on the panel at panelURL ("http://host:port/") through the one-time
// login, showing page ("" or "call"). Without a login, or when its forwarding page cannot be
// written, the panel's plain address opens, where the page says how to get in.
tl::Error openPanel(const std::filesystem::path& dir, const std::string& panelURL, const std::string& login,
                    std::string_view page, const tl::TimeSource& clock) {
  tl::Error err;
  if (!login.empty()) {
    auto file = tl::writeLoginPage(dir, panelURL, login, page, clock);
    if (file) {
      tl::platform::openBrowser(tl::pathToUTF8(*file));
      return {};
    }
    err = file.error();
  }
  // Appended in place: GCC 12 for Windows gives a false -Wrestrict alarm for "#" + page.
  std::string url = panelURL;
  if (!page.empty()) url.append("#").append(page);
  tl::platform::openBrowser(url);
  return err;
}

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
  auto* program = new Program(servicesFromEnv(), foldersFromEnv());
  State& st = program->state();
  const std::filesystem::path dir = program->folders().settings;
  ignore(makeDirs(dir));  // for the panel key; a failure shows in open() below

  const std::string listenAddr = program->services().listenAddr;
  // The panel opens only for this user: tools send the key of panel.key in a header, and the
  // browser is opened through a one-time login (panel/opener.h); the key itself never appears in
  // a command line, an address or a cookie. Without a key file this run makes a key that lasts
  // until it ends.
  auto savedKey = loadPanelKey(dir);
  const std::string key = savedKey ? *savedKey : randomHex(32);
  auto listener = openListener(listenAddr);
  if (!listener) {
    // The port is taken. When it is this program of this user (it proves the same key), show it
    // to the user through a login it makes; anything else gets nothing of ours. The running
    // instance's log is left alone.
    if (!background) {
      if (panelKnowsKey(listenAddr, key)) {
        tellTerminal(fmt::format("{} is already running: control panel at http://{}/", kProductName,
                                 panelAddress(listenAddr)));
        auto login = askPanelLogin(listenAddr, key);
        ignore(openPanel(dir, "http://" + panelAddress(listenAddr) + "/", login ? *login : std::string(), "",
                         program->clock()));
      } else {
        const std::string taken =
            fmt::format("the control panel's port {} is taken by another program", panelAddress(listenAddr));
        tellTerminal(taken);
        program->noteInLog(taken);
      }
    }
    exitProcess(0);
  }
  setPanelKey(**listener, key);
  const std::string panelURL = "http://" + listenAddress(**listener) + "/";
  // Opens the panel's page in the browser with a fresh login (on the caller's thread).
  auto openWithLogin = [dir, panelURL, &srv = **listener, &st, clock = &program->clock()](std::string_view page) {
    if (auto err = openPanel(dir, panelURL, panelAccess(srv).newLogin(), page, *clock))
      st.logf("control panel: {}", err.message());
  };
  program->setCallPage([openWithLogin] { openWithLogin("call"); });
  if (auto err = program->open()) st.logf("log file: {}", err.message());
  if (!savedKey) st.logf("control panel key: {}", savedKey.error().message());

  // Long-lived loops, in start-up order; the picture import loop and the updater join them.
  program->start();

  // Whoever started it from a terminal sees where the panel is and how to end the program.
  tellTerminal(fmt::format("{} {} is running: control panel at http://{}/ - stop it there or with Ctrl+C",
                           kProductName, kVersion, listenAddress(**listener)));

  if (!background) runAfter(**listener, std::chrono::milliseconds(400), [openWithLogin] { openWithLogin(""); });

  if (auto err = serve(**listener, program->panelDeps())) {
    st.file.line("control panel: " + err.message());
    exitProcess(1);
  }
  exitProcess(0);
}
