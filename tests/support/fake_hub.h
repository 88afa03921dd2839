// A scripted hub server for tests, on top of FakeServer: accounts with tokens, the handshake
// routes, poll and sync answers, picture downloads, and a log of what it received.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace tl::test {

class FakeHub {
 public:
  struct Account {
    std::string id, token, code, name, farm;
    bool autoReg = false;
    std::string registeredWith;  // Authorization header of the register call
  };

  explicit FakeHub(FakeServer::Transport transport = FakeServer::Plain);
  std::string url() const { return srv_.url(); }
  FakeServer& server() { return srv_; }

  // The /api/info answer (default: name "Test Hub", every switch on).
  void setInfo(nlohmann::json info);
  // Members merged into every sync answer of this token ("*": of every token).
  void setSync(const std::string& token, nlohmann::json members);
  // Messages the next sync of this token returns (once).
  void queueMessages(const std::string& token, nlohmann::json messages);
  void setPoll(int64_t rev, nlohmann::json calls = nlohmann::json::array());
  // /api/me answers this error whenever a name is sent.
  void refuseNames(std::string err);
  void setAiLeft(int64_t n);
  // A token the hub no longer knows: its calls answer 401 {"error": "unknown player"}.
  void forget(const std::string& token);
  // Adds an account directly and returns it.
  Account addAccount(const std::string& name, const std::string& farm = "");

  // Sign-in: POST /api/login takes {login: an account's name, password: its password} and answers
  // {token, id, code, name, farm}; anything else 401 {"error": kWrongPassword}.
  static constexpr const char* kWrongPassword = "wrong user name or password";
  void setPassword(const std::string& name, const std::string& password);
  // POST /api/link/start answers {code, poll, url}; GET /api/link/poll answers this object
  // (default {"state": "waiting"}).
  void setLinkPoll(nlohmann::json answer);
  // POST /api/discord/start answers {url, poll, code}; GET /api/discord/poll answers this object
  // (default {"state": "waiting"}). POST /api/discord/finish {id, name, farm} makes an account,
  // or answers 409 {"error": kNameTaken} when an account has that name.
  static constexpr const char* kNameTaken = "that name is taken";
  void setDiscordPoll(nlohmann::json answer);

  std::vector<Account> accounts() const;
  std::optional<Account> byToken(const std::string& token) const;
  std::vector<Received> received() const { return srv_.received(); }
  // Requests to a path (query ignored).
  std::vector<Received> to(const std::string& path) const;
  // The sync requests' queries, in order.
  std::vector<std::string> syncQueries() const;

 private:
  Reply answer(const Received& r);
  Reply signInAnswer(const Received& r);
  std::optional<Account> authorised(const Received& r) const;

  mutable std::mutex mu_;
  nlohmann::json info_;
  std::map<std::string, nlohmann::json> sync_;
  std::map<std::string, nlohmann::json> queued_;
  int64_t rev_ = 1;
  nlohmann::json calls_ = nlohmann::json::array();
  std::string refuseName_;
  int64_t aiLeft_ = 7;
  std::vector<Account> accounts_;
  std::map<std::string, std::string> passwords_;
  nlohmann::json linkPoll_ = {{"state", "waiting"}};
  nlohmann::json discordPoll_ = {{"state", "waiting"}};
  int next_ = 1;
  FakeServer srv_;  // last: its handlers use the members above
};

// A reply with a status and a body (JSON unless said otherwise).
inline Reply reply(int status, std::string body, std::string contentType = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// A small PNG picture for picture routes.
std::string tinyPNG(int w = 8, int h = 6);

}  // namespace tl::test
