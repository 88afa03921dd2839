// The control panel served in-process on a free loopback port, and a raw HTTP/1.1 client that
// can send any Host, Origin or method the guards must judge.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "panel/api.h"
#include "panel/server.h"
#include "panel/signin.h"
#include "support/temp_dir.h"

namespace tl::test {

struct RawReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  std::string header(const std::string& lowerName) const;
};

// Sends one request on a fresh connection ("Connection: close") and reads the whole answer.
// hostHeader "-" leaves the Host header out.
RawReply rawRequest(int port, const std::string& method, const std::string& target, const std::string& hostHeader,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {});

// Panel actions a test scripts; an unset one keeps the harmless default, and the process is
// never left.
struct FakePanelActions final : PanelActions {
  std::function<json(const Live&)> liveJSONFn;
  std::function<void()> resetPointsFn;
  std::function<void(Config&)> switchHubAccountFn;
  std::function<void()> hostAccountChangedFn;
  std::function<TimePoint(const std::string&)> playerLastUseFn;
  std::function<json()> voiceStateFn;
  std::function<void(const std::string&)> openBrowserFn;
  std::function<void(int)> exitProcessFn = [](int) {};

  json liveJSON(const Live& l) override { return liveJSONFn ? liveJSONFn(l) : PanelActions::liveJSON(l); }
  void resetPoints() override {
    if (resetPointsFn) resetPointsFn();
  }
  void switchHubAccount(Config& c) override {
    if (switchHubAccountFn) switchHubAccountFn(c);
  }
  void hostAccountChanged() override {
    if (hostAccountChangedFn) hostAccountChangedFn();
  }
  TimePoint playerLastUse(const std::string& key) override {
    return playerLastUseFn ? playerLastUseFn(key) : TimePoint{};
  }
  json voiceState() override { return voiceStateFn ? voiceStateFn() : PanelActions::voiceState(); }
  void openBrowser(const std::string& url) override {
    if (openBrowserFn) openBrowserFn(url);
  }
  void exitProcess(int status) override {
    if (exitProcessFn) exitProcessFn(status);
  }
};

// The panel served on a free loopback port over a program of its own, with a settings folder of
// its own and scripted actions.
class PanelHarness {
 public:
  PanelHarness();
  ~PanelHarness();
  PanelHarness(const PanelHarness&) = delete;
  PanelHarness& operator=(const PanelHarness&) = delete;
  Program& program() { return *prog_; }
  State& state() { return prog_->state(); }
  HubStatus& hub() { return prog_->hub(); }
  BusRecord& bus() { return prog_->bus(); }
  FakePanelActions& actions() { return actions_; }
  const PanelDeps& deps() const { return *deps_; }
  int port() const;
  std::string host() const;  // "127.0.0.1:<port>"
  // The panel key the harness serves with, and the Authorization header that carries it. get()
  // and post() send it unless the headers given hold an Authorization of their own.
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  static std::pair<std::string, std::string> auth() { return {"Authorization", std::string("Bearer ") + kKey}; }
  PanelServer& server() { return *srv_; }
  RawReply get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {});
  RawReply post(const std::string& target, const std::string& body = {},
                const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The program's folders, all under a private temporary folder (see foldersUnder).
  const Folders& folders() const { return prog_->folders(); }
  const TempDir& world() const { return world_; }

 private:
  TempDir world_;
  std::unique_ptr<Program> prog_;
  FakePanelActions actions_;
  SignInFlows signin_;
  std::unique_ptr<PanelDeps> deps_;
  std::shared_ptr<PanelServer> srv_;
  std::thread th_;
};

}  // namespace tl::test
