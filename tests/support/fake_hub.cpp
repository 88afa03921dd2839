/*
 * Plays a hub over HTTP from state that the test sets and changes while requests arrive. The
 * constructor binds the sign-in paths to one handler and the remaining API paths to another; both
 * run on the server's connection threads and hold mu_ for the whole answer, as the setters do, so
 * a change lands between two answers. Accounts come from registration, Discord finish or the test
 * itself, and the token each one gets is what later calls must send as a Bearer header. The
 * request log lives in the server, under its own lock.
 */
#include "core/png.h"
#include "support/fake_hub.h"

#include <algorithm>

#include "core/image.h"

namespace tl::test {

using nlohmann::json;

namespace {

Reply jsonReply(int status, const json& j) {
  Reply r;
  r.status = status;
  r.body = j.dump();
  return r;
}

Reply unknownPlayer() { return jsonReply(401, json{{"error", "unknown player"}}); }

}  // namespace

std::string tinyPNG(int w, int h) {
  Image img = Image::make(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      // The casts wrap modulo 256: the default 8 by 6 picture peaks at 7 * 20 = 140 and 5 * 30 =
      // 150, while x = 13 would give 260, stored as 4.
      p[0] = uint8_t(x * 20);
      p[1] = uint8_t(y * 30);
      p[2] = 128;
      p[3] = 255;
    }
  auto png = encodePNG(img);
  return png ? *png : std::string();
}

FakeHub::FakeHub(FakeServer::Transport transport) : srv_(transport) {
  // Only the dealer switch starts off. Sync answers copy this features object too, so setInfo
  // changes both.
  info_ = json{{"name", "Test Hub"},
               {"features",
                {{"gram", true},
                 {"messages", true},
                 {"boards", true},
                 {"dealer", false},
                 {"book", true},
                 {"stories", true},
                 {"calls", true},
                 {"games", true},
                 {"ai", true},
                 {"weather", true}}}};
  for (const char* p : {"/api/info", "/api/register", "/api/me", "/api/poll", "/api/sync"}) {
    std::string method = std::string(p) == "/api/info" || std::string(p) == "/api/poll" ||
                                 std::string(p) == "/api/sync"
                             ? "GET"
                             : "POST";
    srv_.on(method, p, [this](const Received& r) { return answer(r); });
  }
  for (const char* p : {"/api/login", "/api/link/start", "/api/discord/start", "/api/discord/finish"})
    srv_.on("POST", p, [this](const Received& r) { return signInAnswer(r); });
  for (const char* p : {"/api/link/poll", "/api/discord/poll"})
    srv_.on("GET", p, [this](const Received& r) { return signInAnswer(r); });
  // Any path below /img/ gives the same picture, with no token asked for.
  srv_.onPrefix("GET", "/img/", [](const Received&) {
    Reply r;
    r.body = tinyPNG();
    r.contentType = "image/png";
    return r;
  });
}

void FakeHub::setInfo(json info) {
  std::lock_guard<std::mutex> l(mu_);
  info_ = std::move(info);
}
void FakeHub::setSync(const std::string& token, json members) {
  std::lock_guard<std::mutex> l(mu_);
  // Replaces the token's whole earlier object; merging happens only when a sync is answered.
  sync_[token] = std::move(members);
}
void FakeHub::queueMessages(const std::string& token, json messages) {
  std::lock_guard<std::mutex> l(mu_);
  // Messages still waiting for this token are replaced, not added to.
  queued_[token] = std::move(messages);
}
void FakeHub::setPoll(int64_t rev, json calls) {
  std::lock_guard<std::mutex> l(mu_);
  rev_ = rev;
  calls_ = std::move(calls);
}
void FakeHub::refuseNames(std::string err) {
  std::lock_guard<std::mutex> l(mu_);
  refuseName_ = std::move(err);
}
void FakeHub::setAiLeft(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  aiLeft_ = n;
}
void FakeHub::forget(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  // Only the account goes: sync members and queued messages stay stored under the token, and the
  // name becomes free for a new Discord sign-in.
  std::erase_if(accounts_, [&](const Account& a) { return a.token == token; });
}

FakeHub::Account FakeHub::addAccount(const std::string& name, const std::string& farm) {
  std::lock_guard<std::mutex> l(mu_);
  // The counter is shared with both sign-up routes, so ids, tokens and codes never repeat within a
  // hub: n = 1 gives id1, tok1 and 5550001.
  int n = next_++;
  Account a{"id" + std::to_string(n), "tok" + std::to_string(n), std::to_string(5550000 + n), name, farm, false, ""};
  accounts_.push_back(a);
  return a;
}

void FakeHub::setPassword(const std::string& name, const std::string& password) {
  std::lock_guard<std::mutex> l(mu_);
  // Login also needs an account of this name; a password alone still answers 401.
  passwords_[name] = password;
}
void FakeHub::setLinkPoll(json answer) {
  std::lock_guard<std::mutex> l(mu_);
  linkPoll_ = std::move(answer);
}
void FakeHub::setDiscordPoll(json answer) {
  std::lock_guard<std::mutex> l(mu_);
  discordPoll_ = std::move(answer);
}

std::vector<FakeHub::Account> FakeHub::accounts() const {
  std::lock_guard<std::mutex> l(mu_);
  return accounts_;
}

std::optional<FakeHub::Account> FakeHub::byToken(const std::string& token) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& a : accounts_)
    if (a.token == token) return a;
  return std::nullopt;
}

std::vector<Received> FakeHub::to(const std::string& path) const {
  std::vector<Received> out;
  // Takes no mu_, since received() hands back a copy made under the server's own lock.
  for (auto& r : srv_.received())
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<std::string> FakeHub::syncQueries() const {
  std::vector<std::string> out;
  for (auto& r : to("/api/sync")) out.push_back(r.query);
  return out;
}

// The caller must hold mu_. It searches the accounts itself because byToken would lock the same
// non-recursive mutex again.
std::optional<FakeHub::Account> FakeHub::authorised(const Received& r) const {
  std::string auth = r.header("authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  std::string token = auth.substr(7);
  for (const auto& a : accounts_)
    if (a.token == token) return a;
  return std::nullopt;
}

Reply FakeHub::signInAnswer(const Received& r) {
  std::lock_guard<std::mutex> l(mu_);
  // With exceptions off, a malformed body parses to a discarded value, which is not an object and
  // so gets the 400 below. A GET has no body to check and passes with an empty object.
  json body = r.method == "POST" ? json::parse(r.body, nullptr, false) : json::object();
  if (!body.is_object()) return jsonReply(400, json{{"error", "bad request"}});
  // A missing member or one that is not a string reads as empty text instead of throwing.
  auto text = [&](const char* k) { return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : ""; };
  if (r.path == "/api/login") {
    auto pw = passwords_.find(text("login"));
    if (pw != passwords_.end() && pw->second == text("password"))
      for (const auto& a : accounts_)
        if (a.name == pw->first)
          return jsonReply(200, json{{"token", a.token}, {"id", a.id}, {"code", a.code}, {"name", a.name}, {"farm", a.farm}});
    return jsonReply(401, json{{"error", kWrongPassword}});
  }
  if (r.path == "/api/link/start")
    return jsonReply(200, json{{"code", "LINK42"}, {"poll", "lp-1"}, {"url", srv_.url() + "/app#/link/LINK42"}});
  // The same object is returned on each poll until the test sets another; the poll id in the query
  // is not checked.
  if (r.path == "/api/link/poll") return jsonReply(200, linkPoll_);
  if (r.path == "/api/discord/start")
    return jsonReply(200, json{{"url", "https://discord.example/oauth2/authorize?state=dp-1"}, {"poll", "dp-1"}, {"code", "DC7"}});
  if (r.path == "/api/discord/poll") return jsonReply(200, discordPoll_);
  // /api/discord/finish
  std::string name = text("name");
  // Names are compared exactly, and the id in the body is not looked at.
  for (const auto& a : accounts_)
    if (a.name == name) return jsonReply(409, json{{"error", kNameTaken}});
  int n = next_++;
  Account a{"id" + std::to_string(n), "tok" + std::to_string(n), std::to_string(5550000 + n), name, text("farm"), false, ""};
  accounts_.push_back(a);
  return jsonReply(200, json{{"id", a.id}, {"token", a.token}, {"code", a.code}, {"name", a.name}});
}

Reply FakeHub::answer(const Received& r) {
  std::lock_guard<std::mutex> l(mu_);
  if (r.path == "/api/info") return jsonReply(200, info_);

  if (r.path == "/api/register") {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return jsonReply(400, json{{"error", "bad request"}});
    int n = next_++;
    // value() falls back only when the member is absent; one of the wrong type throws, which the
    // server turns into a 500 reply.
    Account a{"id" + std::to_string(n), "tok" + std::to_string(n), std::to_string(5550000 + n),
              body.value("name", std::string()), body.value("farm", std::string()), false, ""};
    a.autoReg = body.value("auto", false);
    // Kept so a test can see which credentials, if any, came with the sign-up.
    a.registeredWith = r.header("authorization");
    accounts_.push_back(a);
    return jsonReply(200, json{{"id", a.id}, {"token", a.token}, {"code", a.code}, {"name", a.name}});
  }

  auto who = authorised(r);
  if (!who) return unknownPlayer();
  // authorised() returned a copy, so the stored account is looked up again for edits to last. The
  // search cannot miss, as mu_ has been held since.
  Account& acc = *std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.token == who->token; });

  if (r.path == "/api/me") {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return jsonReply(400, json{{"error", "bad request"}});
    if (body.contains("name")) {
      // Refusing before any change means that a farm sent in the same request is not stored
      // either.
      if (!refuseName_.empty()) return jsonReply(400, json{{"error", refuseName_}});
      acc.name = body["name"].get<std::string>();
    }
    if (body.contains("farm")) acc.farm = body["farm"].get<std::string>();
    return jsonReply(200, json{{"me", {{"code", acc.code}, {"name", acc.name}}}, {"aiLeft", aiLeft_}});
  }

  if (r.path == "/api/poll") return jsonReply(200, json{{"rev", rev_}, {"calls", calls_}});

  // /api/sync
  json ans{{"server", "Test Hub"},
           {"motd", "hello farmers"},
           {"aiLeft", aiLeft_},
           {"me", {{"id", acc.id}, {"name", acc.name}, {"farm", acc.farm}, {"code", acc.code}}},
           {"features", info_.value("features", json::object())},
           {"unread", 0}};
  // The "*" members go in first and the token's own second, so the token's value wins where both
  // set one. Whole top-level members are replaced: setting "me" drops the default id, name, farm
  // and code.
  for (const char* k : {"*", ""}) {
    std::string key = *k ? k : acc.token;
    if (auto it = sync_.find(key); it != sync_.end() && it->second.is_object())
      for (auto& [mk, mv] : it->second.items()) ans[mk] = mv;
  }
  // Queued messages override any "messages" set through setSync, and are erased so that just one
  // sync carries them.
  if (auto it = queued_.find(acc.token); it != queued_.end()) {
    ans["messages"] = it->second;
    queued_.erase(it);
  }
  return jsonReply(200, ans);
}

}  // namespace tl::test
