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
  FakeHub fake;
  std::filesystem::path game;
  ManualTime clock;
  std::unique_ptr<Program> prog;

  HubWorld() {
    prog = std::make_unique<Program>(nowhereServices(), foldersUnder(tmp.path()), &clock);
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
  std::filesystem::path configFolder() const { return prog->folders().settings; }
  // The settings as saved in the settings folder.
  Config savedConfig() const { return loadConfig(configFolder()); }
};

// The value of the answer field `name`, or "<none>" when the answer has no such field.
inline std::string fieldValue(const Response& r, const std::string& name) {
  for (const auto& f : r.fields)
    if (f.name == name) return f.value;
  return "<none>";
}

// The names of the answer's fields, in order.
inline std::vector<std::string> fieldNames(const Response& r) {
  std::vector<std::string> out;
  for (const auto& f : r.fields) out.push_back(f.name);
  return out;
}

// A world for a hub app whose kinds are on the request table: a registered host, and a hub that
// answers every route under the app's prefix with {} unless a test scripts it. Requests go
// through the table as the dispatcher sends them.
// Checks that an app sent exactly one request to the hub: its method, its target, the host's
// token, and its JSON body (an empty body when `body` is null).
inline void expectOneHubCall(const std::vector<Received>& sent, const Config& host, const std::string& method,
                             const std::string& target, const nlohmann::json& body) {
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, method);
  EXPECT_EQ(sent[0].target, target);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + host.hubToken);
  if (body.is_null()) {
    EXPECT_EQ(sent[0].body, "");
  } else {
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), body);
  }
}

struct AppWorld : HubWorld {
  std::string prefix;
  Config host;
  explicit AppWorld(std::string routes) : prefix(std::move(routes)) {
    host = withHost();
    for (const char* method : {"GET", "POST"})
      fake.server().onPrefix(method, prefix, [](const Received&) { return reply(200, "{}"); });
  }
  std::pair<Error, Response> ask(const std::string& kind, std::vector<Field> fields) {
    Request req{"r1", kind, std::move(fields)};
    Response res;
    const auto* entry = prog->table().find(kind);
    if (!entry) return {Error("no handler"), res};
    Error err = entry->handle(RequestContext{link(), game, host, &clock}, req, res);
    return {err, res};
  }
  // The requests the hub received under the app's prefix.
  std::vector<Received> sent() {
    std::vector<Received> out;
    for (auto& r : fake.received())
      if (r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }
};

// A document written by the program, parsed (an empty document when it does not parse).
inline pugi::xml_document loadXML(const std::filesystem::path& p) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_string(slurp(p).c_str())) << p;
  return d;
}

}  // namespace tl::test
