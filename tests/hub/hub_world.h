// A private world for hub tests: a settings folder, a game folder, a fake hub, a manual clock
// and a program of its own whose records the hub functions work on.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "app/program.h"
#include "core/config.h"
#include "core/folders.h"
#include "core/state.h"
#include "hub/deps.h"
#include "hub/runs.h"
#include "hub/status.h"
#include "platform/clock.h"
#include "request/documents.h"
#include "request/table.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace tl::test {

// Service addresses that reach nothing: a test that needs one points it at its fake.
inline Services nowhereServices() {
  Services s;
  s.archiveBase = s.claudeBase = s.openaiBase = s.nwsBase = "http://127.0.0.1:1";
  s.radarBase = "http://127.0.0.1:1/";
  s.listenAddr = "127.0.0.1:0";
  return s;
}

struct HubWorld {
  TempDir tmp;
  EnvGuard env;
  FakeHub fake;
  std::filesystem::path game;
  ManualTime clock;
  std::unique_ptr<Program> prog;

  HubWorld() {
    env.set("APPDATA", (tmp / "appdata").string());
    env.set("HOME", (tmp / "home").string());
    prog = std::make_unique<Program>(nowhereServices(), &clock);
    game = tmp / "game";
    std::filesystem::create_directories(game);
    Config c;
    c.hubURL = fake.url();
    setConfig(c);
    Lock l(state().mu);
    state().game = game.string();
    state().gameOK = true;
  }

  State& state() { return prog->state(); }
  HubStatus& hub() { return prog->hub(); }
  Runs& runs() { return prog->runs(); }
  const HubDeps& deps() { return prog->hubDeps(); }

  void setConfig(const Config& c) {
    Lock l(state().mu);
    state().cfg = c;
  }
  Config config() { return state().config(); }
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
  // Runs a request through the hub chain as the dispatcher does (identity step, then the link
  // that takes the kind) with settings c.
  std::pair<Error, Response> ask(const Config& c, const std::string& kind, std::vector<Field> fields) {
    Request req{"r1", kind, std::move(fields)};
    Response res;
    Error err = prog->table().runHubChain(RequestContext{link(), game, c, &clock}, req, res);
    return {err, res};
  }
  std::filesystem::path configFolder() const { return configDir(); }
};

// A document written by the program, parsed (an empty document when it does not parse).
inline pugi::xml_document loadXML(const std::filesystem::path& p) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_string(slurp(p).c_str())) << p;
  return d;
}

}  // namespace tl::test
