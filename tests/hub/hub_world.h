// A private world for hub tests: a settings folder, a game folder, a fake hub, and the shared
// State and hub records reset around each test.
#pragma once
#include <filesystem>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/folders.h"
#include "core/state.h"
#include "hub/runs.h"
#include "hub/status.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace tl::test {

inline void resetHubStatus() {
  std::lock_guard<std::mutex> l(hub.mu);
  hub.info = json::object();
  hub.features.clear();
  hub.err = {};
  hub.lastSync = {};
  hub.aiLeft = 0;
  hub.nameErr.clear();
  hub.wake.take();
}

struct HubWorld {
  TempDir tmp;
  EnvGuard env;
  FakeHub fake;
  std::filesystem::path game;

  HubWorld() {
    env.set("APPDATA", (tmp / "appdata").string());
    env.set("HOME", (tmp / "home").string());
    game = tmp / "game";
    std::filesystem::create_directories(game);
    Config c;
    c.hubURL = fake.url();
    setConfig(c);
    {
      std::lock_guard<std::mutex> l(S.mu);
      S.game = game.string();
      S.gameOK = true;
    }
    resetRuns();
    resetHubStatus();
  }
  ~HubWorld() {
    resetRuns();
    resetHubStatus();
    std::lock_guard<std::mutex> l(S.mu);
    S.cfg = Config{};
    S.game.clear();
    S.gameOK = false;
  }

  void setConfig(const Config& c) {
    std::lock_guard<std::mutex> l(S.mu);
    S.cfg = c;
  }
  Config config() { return S.config(); }
  // A host already registered on the fake hub.
  Config withHost(const std::string& name = "Ann") {
    auto a = fake.addAccount(name, "Ann's Farm");
    Config c = config();
    c.hubToken = a.token;
    c.hubID = a.id;
    c.hubCode = a.code;
    c.hubFor = fake.url();
    c.hubName = name;
    c.playerName = name;
    setConfig(c);
    return c;
  }
  std::filesystem::path link() const { return linkFolder(game); }
  std::filesystem::path configFolder() const { return configDir(); }
};

}  // namespace tl::test
