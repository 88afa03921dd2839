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

// One line on standard output, at once (a pipe or file would otherwise hold it back).
void tellTerminal(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The way in that needs no browser to be started: a person at a terminal gets the login itself
// to paste into the panel's page (shown only on a terminal, never written to a file or the log).
void tellLoginCode(const std::string& panelURL, const std::string& login) {
  if (login.empty() || !tl::platform::stdoutIsTerminal()) return;
  tellTerminal(fmt::format("If no browser window shows the control panel, open {} and paste this one-time code "
                           "there within two minutes: {}",
                           panelURL, login));
}

// Opens the user's browser on the panel at panelURL ("http://host:port/") through a one-time
// login and its forwarding page, showing page ("" or "call"). Without a page, the panel's plain
// address opens, where the page says how to get in. Returns what went wrong, for the log.
tl::Error openPanel(const std::string& panelURL, const std::string& login, const std::filesystem::path& file,
                    tl::Error fileError, std::string_view page) {
  tl::Error err = std::move(fileError);
  if (!file.empty()) {
    err = tl::platform::openBrowser(tl::pathToUTF8(file));
  } else {
    // Appended in place: GCC 12 for Windows gives a false -Wrestrict alarm for "#" + page.
    std::string url = panelURL;
    if (!page.empty()) url.append("#").append(page);
    if (auto e = tl::platform::openBrowser(url); e && !err) err = e;
  }
  tellLoginCode(panelURL, login);
  if (err)
    err = tl::errorf("{}: open {} and paste the one-time code that tillvalelink prints when started in a terminal",
                     err.message(), panelURL);
  return err;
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
        const std::string url = "http://" + panelAddress(listenAddr) + "/";
        auto login = askPanelLogin(listenAddr, key);
        if (auto err = openPanel(url, login ? login->login : std::string(), login ? login->file : std::filesystem::path(),
                                 login ? Error() : login.error(), ""))
          tellTerminal("control panel: " + err.message());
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
  // Where a browser can read the forwarding pages, also one confined by its package; what earlier
  // runs left there (and in the settings folder, where older versions wrote them) has lapsed.
  const std::filesystem::path pageDir = platform::browserPageDir(dir);
  sweepLoginPages(pageDir, program->clock());
  if (pageDir != dir) sweepLoginPages(dir, program->clock());
  setLoginPageDir(**listener, pageDir);
  const std::string panelURL = "http://" + listenAddress(**listener) + "/";
  // Opens the panel's page in the browser with a fresh login (on the caller's thread).
  auto openWithLogin = [panelURL, &srv = **listener, &st](std::string_view page) {
    auto login = newPanelLogin(srv, page);
    Error err = login ? openPanel(panelURL, login->login, login->file, login->fileError, page)
                      : openPanel(panelURL, "", {}, login.error(), page);
    if (err) st.logf("control panel: {}", err.message());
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
